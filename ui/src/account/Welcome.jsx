// The first start: sign in (or make an account) before anything else, or skip to the store.
import { useRef, useState } from "react";
import aurora from "../assets/hero-aurora-wing-2400.webp";
import { shopHost } from "../format/index.js";
import { useFrame } from "../frame/context.js";
import { firstOf, nearestControl, useFocusFallback } from "../frame/focus.js";
import Icon from "../frame/icons.jsx";
import StoryPanel from "../frame/StoryPanel.jsx";
import SignInPanel from "./SignInPanel.jsx";
import "./account.css";

// Where the focus goes as the step changes under the control that changed it: into the sign-in once
// a way is chosen (its code, or the line that says the browser opens), to the first way again after
// Back, and to "Open your library" once this PC is signed in.
const WELCOME_FOCUS_ORDER = [
  ".signin-code",
  ".signin-opening",
  ".welcome-step .btn-primary",
  ".welcome-foot .btn-primary",
];
const welcomeFocusTarget = (root, parts) => firstOf(root, WELCOME_FOCUS_ORDER) ?? nearestControl(parts);

export default function Welcome() {
  const { appInfo, session, setView, signIn, refreshSession } = useFrame();
  const host = shopHost(appInfo);
  const [step, setStep] = useState("choose");
  const [way, setWay] = useState("signin");
  const screenRef = useRef(null);
  useFocusFallback(screenRef, welcomeFocusTarget);
  const done = session?.signed_in === true && !session?.pending;
  const name = session?.name || session?.email || "";

  const choose = (chosen) => {
    setWay(chosen);
    setStep("signin");
  };

  // Back is the user leaving the sign-in, so it ends it: the one the panel began (a start still on
  // its way is ended once it answers) or took over from the session. Nothing else on this screen
  // ends a sign-in: the migration card or the store taking over leave it to the view that shows it
  // next, and a finished one needs nothing.
  const back = () => {
    setStep("choose");
    signIn
      .cancel(session?.pending ?? null)
      .catch(() => {})
      .finally(() => refreshSession());
  };

  let area;
  if (step === "choose" && !done) {
    area = (
      <StoryPanel
        className="welcome-story"
        photo={aurora}
        position="50% 36%"
        kicker={`I bought on ${host}`}
        title="Sign in to "
        emphasis="your account."
        text="Through your browser, the same way you sign in to the shop; the Manager never sees your password. No account yet? Make one there in a minute, and this PC is signed in as you come back."
      >
        <button type="button" className="btn btn-primary" onClick={() => choose("signin")}>
          Sign in on {host}
          <Icon name="arrow" />
        </button>
        <button type="button" className="btn btn-ghost" onClick={() => choose("join")}>
          Make an account
        </button>
      </StoryPanel>
    );
  } else if (done) {
    area = (
      <section className="panel welcome-done">
        <h2 className="welcome-done-title">This PC is signed in</h2>
        <p>
          The shop gave it a key of its own, which your account page on the shop can revoke at any time. Your library is
          next.
        </p>
      </section>
    );
  } else {
    area = <SignInPanel autoStart={way} />;
  }

  let foot;
  if (done) {
    foot = (
      <>
        <button type="button" className="btn btn-primary" onClick={() => setView("library")}>
          Open your library
          <Icon name="arrow" />
        </button>
        <button type="button" className="btn btn-ghost" onClick={() => setView("store")}>
          Browse the store
        </button>
      </>
    );
  } else if (step === "choose") {
    foot = (
      <>
        <span className="welcome-quiet">Just looking?</span>
        <button type="button" className="link" onClick={() => setView("store")}>
          Skip this and browse the store
        </button>
      </>
    );
  } else {
    foot = (
      <button type="button" className="link" onClick={back}>
        Back
      </button>
    );
  }

  return (
    <div className="welcome" ref={screenRef}>
      <header className="screen-head">
        <p className="eyebrow">First start</p>
        <h1 className="screen-title" tabIndex={-1}>
          {done ? "You are " : "Welcome. First, "}
          <span className="accent-text">{done ? "all set." : "your account."}</span>
        </h1>
        <p className="screen-lead">
          {done
            ? `Signed in as ${name}. Everything you own on ${host} is in your library, ready to install.`
            : `The Manager installs what your account owns on ${host}. Signing in takes a minute, in your browser.`}
        </p>
      </header>
      <div className="welcome-step" key={step}>
        {area}
      </div>
      <footer className="welcome-foot">{foot}</footer>
    </div>
  );
}
