import logoWide from "../assets/logo-wide.svg";
import { curtainText } from "./curtain.js";
import { dragRegion } from "./drag.js";

// Covers the whole window while the Manager makes sure it runs the newest version.
export default function Curtain({ status, windowOps }) {
  const { title, line, bar } = curtainText(status);
  return (
    <div className="curtain" role="status" aria-live="polite" onMouseDown={dragRegion(windowOps)}>
      <div className="curtain-inner">
        <img className="curtain-logo" src={logoWide} alt="DarodeVev Manager" draggable={false} />
        <h1 className="curtain-title">{title}</h1>
        <p className="curtain-line">{line}</p>
        <div className={`curtain-bar${bar === null ? " curtain-bar-moving" : ""}`} aria-hidden="true">
          <span style={bar === null ? undefined : { width: `${bar}%` }} />
        </div>
      </div>
    </div>
  );
}
