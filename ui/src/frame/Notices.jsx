import { useEffect, useRef, useState } from "react";
import { errorText, sentenceCase } from "../format/index.js";
import Icon from "./icons.jsx";
import { rememberClosed, visibleNotices } from "./notices.js";
import StatusRing from "./StatusRing.jsx";

// How long a closed notice takes to leave before it is gone.
const LEAVE_MS = 200;

function Notice({ notice, api, leaving, onClose }) {
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState(null);
  const run = () => {
    setRunning(true);
    setFailure(null);
    Promise.resolve()
      .then(() => api[notice.action.command]())
      .catch((error) => setFailure(error))
      .finally(() => setRunning(false));
  };
  return (
    <article className={`notice notice-${notice.tone}${leaving ? " notice-leaving" : ""}`} aria-label={notice.title}>
      <StatusRing tone={notice.tone} percent={notice.percent ?? undefined} glyph={notice.glyph ?? undefined} />
      <div className="notice-body">
        <p className="notice-title">
          {notice.title}
          {notice.tone === "progress" && typeof notice.percent === "number" ? (
            <span className="notice-percent">{Math.round(notice.percent)}%</span>
          ) : null}
        </p>
        <p className="notice-line">{failure ? `${sentenceCase(errorText(failure))}.` : notice.line}</p>
        {notice.action ? (
          <button type="button" className="btn btn-small btn-primary notice-action" disabled={running} onClick={run}>
            {notice.action.label}
          </button>
        ) : null}
      </div>
      <button
        type="button"
        className="notice-close"
        title="Close"
        aria-label={`Close: ${notice.title}`}
        onClick={() => onClose(notice)}
      >
        <Icon name="close" size={14} />
      </button>
    </article>
  );
}

// The notice toasts, bottom right. A closed notice stays away until its stage changes.
export default function Notices({ notices, api }) {
  const [closed, setClosed] = useState({});
  const [leaving, setLeaving] = useState({});
  const timers = useRef(new Set());

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach((t) => clearTimeout(t));
  }, []);

  const close = (notice) => {
    setLeaving((l) => ({ ...l, [notice.key]: notice.stage }));
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setClosed((c) => rememberClosed(c, notice));
      setLeaving((l) => {
        const rest = { ...l };
        delete rest[notice.key];
        return rest;
      });
    }, LEAVE_MS);
    timers.current.add(timer);
  };

  const shown = visibleNotices(notices, closed);
  return (
    <section className="notices" aria-label="Notifications" role="status" aria-live="polite">
      {shown.map((notice) => (
        <Notice
          key={notice.key}
          notice={notice}
          api={api}
          leaving={leaving[notice.key] === notice.stage}
          onClose={close}
        />
      ))}
    </section>
  );
}
