// The account view: who this PC is signed in as, signing out, and the shop's account pages; or,
// signed out, the sign-in panel.
import { useRef } from "react";
import aurora from "../assets/hero-aurora-wing-2400.webp";
import { longDate, shopHost } from "../format/index.js";
import Avatar from "../frame/Avatar.jsx";
import { useFrame } from "../frame/context.js";
import { firstOf, nearestControl, useFocusFallback } from "../frame/focus.js";
import Icon from "../frame/icons.jsx";
import StoryPanel from "../frame/StoryPanel.jsx";
import SignInPanel from "./SignInPanel.jsx";
import "./account.css";

const SHOP_LINKS = [
  ["Your account", "/account"],
  ["Orders and receipts", "/account/orders"],
  ["License keys", "/account/keys"],
  ["Gifts", "/account/gifts"],
  ["Account settings", "/account/settings"],
  ["Support", "/account/support"],
];

// Where the focus goes as the screen turns between its two forms under the control that turned it:
// signed in, to the line that says so (it takes the focus from script only); signed out, to the
// sign-in's start button.
const ACCOUNT_FOCUS_ORDER = [".identity-heading", ".signin-actions .btn-primary"];
const accountFocusTarget = (root, parts) => firstOf(root, ACCOUNT_FOCUS_ORDER) ?? nearestControl(parts);

function SignedIn({ session, api, signOut, host }) {
  const shown = session.name || session.email;
  const open = (path) => Promise.resolve().then(() => api.openInBrowser(path)).catch(() => {});
  return (
    <div className="account-grid">
      <div className="account-main">
        <section className="panel identity">
          <div className="identity-head">
            <Avatar src={session.avatar} initial={(shown || "").charAt(0).toUpperCase()} size={46} />
            <div>
              <p className="identity-name">{shown}</p>
              <p className="identity-email selectable">{session.email}</p>
            </div>
          </div>
          <div className="identity-row">
            <div>
              <h2 className="identity-heading" tabIndex={-1}>
                Signed in on this PC
              </h2>
              <p className="identity-line">
                Since {longDate(session.since)}. The shop gave this PC its own key; signing out here revokes it, and so
                does your account page on the shop.
              </p>
            </div>
            <button type="button" className="btn btn-ghost btn-small" onClick={() => signOut()}>
              Sign out
            </button>
          </div>
        </section>
      </div>
      <aside className="account-side">
        <section className="panel shop-links">
          <p className="eyebrow">On {host}</p>
          <p className="shop-links-text">
            Orders, receipts, license keys and sign-in security live on the shop. Each of these opens in your browser.
          </p>
          <ul>
            {SHOP_LINKS.map(([label, path]) => (
              <li key={path}>
                <button type="button" className="shop-link" onClick={() => open(path)}>
                  {label}
                  <Icon name="external" size={14} />
                </button>
              </li>
            ))}
          </ul>
        </section>
      </aside>
    </div>
  );
}

export default function Account() {
  const { api, appInfo, session, signOut } = useFrame();
  const host = shopHost(appInfo);
  const signedIn = session?.signed_in === true && Boolean(session.email);
  const screenRef = useRef(null);
  useFocusFallback(screenRef, accountFocusTarget);
  // The frame shows this PC signed out at once, and a removal from the keyring that failed as a
  // notice wherever the user is then.
  return (
    <div className="account" ref={screenRef}>
      <header className="screen-head">
        <h1 className="screen-title" tabIndex={-1}>
          Account
        </h1>
        <p className="screen-lead">Your {host} account on this PC.</p>
      </header>
      {signedIn ? (
        <SignedIn session={session} api={api} signOut={signOut} host={host} />
      ) : (
        <div className="account-pair">
          <SignInPanel />
          <StoryPanel
            label="About signing in"
            photo={aurora}
            position="50% 36%"
            kicker="One account"
            title="The shop, "
            emphasis="on this PC."
            text="Sign in through your browser, the same way you sign in to the shop. The Manager never sees your password."
          />
        </div>
      )}
    </div>
  );
}
