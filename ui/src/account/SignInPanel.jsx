// The sign-in panel: signs this computer in through the browser with a device code, then polls the
// native side until the shop approves, declines or lets the code expire.
//
// Props (all optional; the session and its refresh default to the app shell's):
//   session, onSessionRefresh   the SessionView and the shell's session refresh
//   intent                      null, or "migration" for the migration view (its own texts)
//   inset                       drawn as a plain block inside another card instead of a card
//   autoStart                   null, "signin" or "join": start at once with that way
//   email                       the e-mail hint sent with the start (migration only)
//   accountState                the shop's account answer for the migration texts: "signin",
//                               "setup" or another step (an account still to be made)
//
// A panel that goes away ends nothing: another view may be taking the sign-in over (the migration
// card, the account view after "Shop the sale"), and a finished sign-in has nothing left to end. Only
// the user ends one: Cancel here, or leaving the welcome screen's sign-in step (Back).
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { shopHost } from "../format/index.js";
import { useAnnounced } from "../frame/announce.js";
import { useFrame } from "../frame/context.js";
import ErrorNote from "../frame/ErrorNote.jsx";
import { firstOf, nearestControl, pressProps, useFocusFallback } from "../frame/focus.js";
import Icon from "../frame/icons.jsx";
import { FIRST_POLL_MS, pollOutcome, samePrompt } from "./signin.js";
import "./account.css";

const attempt = (fn) => Promise.resolve().then(fn);

// Where the focus goes as the panel's part changes under it: to the code once the browser waits for
// the user (the code is what they compare there; Tab goes on to "Open the page again" and "Cancel"),
// to the line that says the browser opens while the panel starts by itself, and back to the start
// button when a sign-in ends without signing in (cancelled, declined, expired, failed). The code and
// the line take the focus from script only.
const SIGNIN_FOCUS_ORDER = [".signin-code", ".signin-opening", ".signin-actions .btn-primary"];
const signInFocusTarget = (root, parts) => firstOf(root, SIGNIN_FOCUS_ORDER) ?? nearestControl(parts);

// The texts of the migration intent, by the shop's account answer.
const MIGRATION = {
  signin: {
    heading: "Sign in to your shop account",
    lead: (email) => (
      <>
        A shop account is already set up for <b>{email}</b>. Sign in with your usual password, Google or Apple.
      </>
    ),
    button: "Sign in to continue",
    via: "signin",
  },
  setup: {
    heading: "Let’s finish setting up your shop account",
    lead: (email) => (
      <>
        There’s already a shop account for <b>{email}</b>, but it still needs a sign-in method. Complete your
        account details in your browser.
      </>
    ),
    button: "Finish account setup",
    via: "join",
  },
  join: {
    heading: "Let’s create your shop account",
    lead: (email) => (
      <>
        There isn’t a shop account for <b>{email}</b> yet. Create one in your browser to bring your purchases with
        you. No new purchase is needed.
      </>
    ),
    button: "Create my shop account",
    via: "join",
  },
};

function CodeBlock({ prompt, api, host, onCancel }) {
  return (
    <div className="signin-waiting">
      {/* A label on a paragraph is not announced: the code is read after a label that only
          assistive technology gets, and which a selection of the code leaves out. */}
      <p className="signin-code" tabIndex={-1}>
        <span className="visually-hidden signin-code-label">Sign-in code </span>
        <span className="signin-code-value selectable">{prompt.user_code}</span>
      </p>
      <p className="signin-hint">If the shop asks for a code, this is it. Otherwise just approve the PC on the page that opened.</p>
      <p className="signin-pulse">Waiting for {host}</p>
      <div className="signin-actions">
        <button
          type="button"
          className="btn btn-ghost"
          onClick={() => attempt(() => api.openInBrowser(prompt.verify_url)).catch(() => {})}
        >
          Open the page again
        </button>
        <button type="button" className="btn btn-quiet" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

export default function SignInPanel({
  session: sessionGiven,
  onSessionRefresh,
  intent = null,
  inset = false,
  autoStart = null,
  email = null,
  accountState = null,
}) {
  const frame = useFrame();
  const host = shopHost(frame.appInfo);
  const api = frame.api;
  const line = frame.signIn;
  const session = sessionGiven !== undefined ? sessionGiven : frame.session;
  // A sign-in the user left is not shown, even from a session read before its cancel answered.
  const given = session?.pending ?? null;
  const pending = given && !line.left(given) ? given : null;

  const [prompt, setPrompt] = useState(pending);
  const [error, setError] = useState(null);
  const [message, setMessage] = useState(null);
  const [starting, setStarting] = useState(Boolean(autoStart) && !pending);
  const autoStarted = useRef(false);
  const panelRef = useRef(null);
  useFocusFallback(panelRef, signInFocusTarget);
  // A poll's outcome is told at once: the sign-in the user waited for did not happen.
  useAnnounced(useId(), message ? [{ text: message, urgent: true }] : [], { leaveWithPart: true });

  // The refresh is read through a ref, so a caller's new function never restarts the polling.
  const refresh = useRef(null);
  refresh.current = onSessionRefresh ?? frame.refreshSession;

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // The prompt follows the session's pending sign-in whenever the session is read again.
  const sessionSeen = useRef(session);
  useEffect(() => {
    if (sessionSeen.current === session) return;
    sessionSeen.current = session;
    setPrompt((held) => (samePrompt(held, pending) ? held : pending));
  }, [session, pending]);

  const start = useCallback(
    (via) => {
      setStarting(true);
      setError(null);
      setMessage(null);
      attempt(() => line.start({ intent, via, email }))
        .then(
          (answer) => {
            // No answer: the user left this sign-in, or began another, before it answered (the line
            // ends it).
            if (!answer) return;
            if (alive.current) setPrompt(answer);
            // The shell learns of the pending sign-in, so other screens show the same code: also the
            // view that took over from a panel gone meanwhile.
            refresh.current?.();
          },
          (failure) => {
            // Nothing was stored; an older sign-in the native side holds is still the session's.
            if (alive.current) setError(failure);
          },
        )
        .finally(() => alive.current && setStarting(false));
    },
    [line, intent, email],
  );

  useEffect(() => {
    if (!autoStart || autoStarted.current || pending) return;
    autoStarted.current = true;
    start(autoStart);
  }, [autoStart, pending, start]);

  // One poll at a time while a prompt is held; a new prompt or the panel going away stops it and
  // makes an answer on its way count for nothing, except an approval: by then the native side has
  // saved the session and switched to it, so the shell reads it again wherever the user has gone
  // (the refresh is the shell's, which outlives the panel).
  useEffect(() => {
    if (!prompt) return undefined;
    let live = true;
    let timer = null;
    const poll = () => {
      attempt(() => api.signInPoll()).then(
        (answer) => {
          const outcome = pollOutcome(answer);
          if (!live) {
            if (outcome.signedIn) {
              line.ended(prompt);
              refresh.current?.();
            }
            return;
          }
          if (outcome.waiting) {
            timer = setTimeout(poll, outcome.delayMs);
            return;
          }
          // The native side has ended the pending sign-in (and saved the session on "ok").
          line.ended(prompt);
          setPrompt(null);
          if (outcome.message) setMessage(outcome.message);
          refresh.current?.();
        },
        (failure) => {
          if (!live) return;
          setPrompt(null);
          setError(failure);
        },
      );
    };
    timer = setTimeout(poll, FIRST_POLL_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [prompt, api, line]);

  // Ends the sign-in on the native side, then lets the shell read the session again, whether the
  // cancel went through or not.
  const cancel = () => {
    const shown = prompt;
    setPrompt(null);
    line
      .cancel(shown)
      .catch(() => {})
      .finally(() => refresh.current?.());
  };

  const migration = intent === "migration" ? MIGRATION[accountState] ?? MIGRATION.join : null;
  const className = `signin${inset ? " signin-inset" : " signin-card"}`;

  let heading;
  let lead;
  if (migration) {
    heading = prompt ? "Continue in your browser" : migration.heading;
    lead = prompt ? null : (
      <>
        <p className="signin-text">{migration.lead(email ?? "")}</p>
        <p className="signin-text">Follow the steps in your browser, then approve this PC. Return here to confirm the move.</p>
      </>
    );
  } else {
    heading = "Sign in with your browser";
    lead = (
      <p className="signin-text">
        The Manager opens {host} in your browser, you sign in there as you always do (Google, Apple, or your email
        with two-step), and approve this PC. The shop then gives this PC its own key, which you can revoke from your
        account at any time.
      </p>
    );
  }

  let body;
  if (prompt) {
    body = <CodeBlock prompt={prompt} api={api} host={host} onCancel={cancel} />;
  } else if (migration) {
    body = (
      <div className="signin-actions">
        <button
          type="button"
          className="btn btn-primary"
          {...pressProps({ busy: starting, onPress: () => start(migration.via) })}
        >
          {starting ? "Opening your browser…" : migration.button}
          <Icon name="arrow" />
        </button>
      </div>
    );
  } else if (starting && autoStart) {
    body = (
      <p className="signin-pulse signin-opening" tabIndex={-1}>
        Opening {host} in your browser
      </p>
    );
  } else {
    body = (
      <div className="signin-actions">
        <button
          type="button"
          className="btn btn-primary"
          {...pressProps({ busy: starting, onPress: () => start(null) })}
        >
          Sign in on {host}
          <Icon name="arrow" />
        </button>
        <button
          type="button"
          className="btn btn-ghost"
          onClick={() => attempt(() => api.openInBrowser("/auth/join")).catch(() => {})}
        >
          Make an account
        </button>
      </div>
    );
  }

  return (
    <section className={className} aria-label="Sign in" ref={panelRef}>
      <h2 className="signin-heading">{heading}</h2>
      {lead}
      {error ? <ErrorNote error={error} /> : null}
      {message ? <p className="signin-message">{message}</p> : null}
      {body}
    </section>
  );
}
