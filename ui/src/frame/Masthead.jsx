import logoWide from "../assets/logo-wide.svg";
import Avatar from "./Avatar.jsx";
import { dragRegion } from "./drag.js";
import Icon from "./icons.jsx";
import Search from "./Search.jsx";
import WindowButtons from "./WindowButtons.jsx";

const initialOf = (session) => (session.name || session.email || "").charAt(0).toUpperCase();

// The window's top row: the logo, the shop search and the account, over a drag region. A bare
// masthead (first start, the migration's cover) shows only the logo. `hidden` keeps its content
// out of sight while the curtain covers the window.
export default function Masthead({ api, session, mac, bare, hidden, windowOps, onPick, onAccount }) {
  const signedIn = session?.signed_in === true && Boolean(session.email);
  return (
    <header
      className={`masthead${mac ? " masthead-mac" : ""}`}
      style={hidden ? { visibility: "hidden" } : undefined}
      onMouseDown={dragRegion(windowOps)}
    >
      <img className="masthead-logo" src={logoWide} alt="DarodeVev Manager" draggable={false} />
      {bare ? null : <Search api={api} onPick={onPick} />}
      <div className="masthead-end">
        {bare ? null : signedIn ? (
          <button type="button" className="account-button" title={session.email} onClick={onAccount}>
            <Avatar src={session.avatar} initial={initialOf(session)} size={28} />
            <span className="account-button-name">{session.name || session.email}</span>
          </button>
        ) : (
          <button type="button" className="btn btn-ghost btn-small sign-in-button" onClick={onAccount}>
            <Icon name="person" />
            Sign in
          </button>
        )}
        {mac ? null : <WindowButtons windowOps={windowOps} />}
      </div>
    </header>
  );
}
