import { useEffect, useRef, useState } from "react";
import { errorText, sentenceCase } from "../format/index.js";
import { keepFocusClear } from "./clear.js";
import { cannotHoldFocus, firstOf, pressProps, useFocusFallback } from "./focus.js";
import Icon from "./icons.jsx";
import { rememberClosed, visibleNotices } from "./notices.js";
import StatusRing from "./StatusRing.jsx";

// How long a closed notice takes to leave before it is gone.
const LEAVE_MS = 200;

// The controls of a notice, in the order the focus takes them.
const NOTICE_CONTROLS = [".notice-action", ".notice-close"];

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
    <article
      className={`notice notice-${notice.tone}${leaving ? " notice-leaving" : ""}`}
      aria-label={notice.title}
      // Escape closes the notice that holds the focus, without walking to its Close.
      onKeyDown={(event) => {
        if (event.key !== "Escape" || leaving) return;
        event.preventDefault();
        event.stopPropagation();
        onClose(notice, event.currentTarget);
      }}
    >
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
          <button
            type="button"
            className="btn btn-small btn-primary notice-action"
            {...pressProps({ busy: running, onPress: run })}
          >
            {notice.action.label}
          </button>
        ) : null}
      </div>
      <button
        type="button"
        className="notice-close"
        title="Close"
        aria-label={`Close: ${notice.title}`}
        onClick={(event) => onClose(notice, event.currentTarget.closest(".notice"))}
      >
        <Icon name="close" size={14} />
      </button>
    </article>
  );
}

// The notice toasts, bottom right. A closed notice stays away until its stage changes. `onRoom` is
// told the height the stack takes from the window's bottom (0 without notices), which the view keeps
// free at its end.
export default function Notices({ notices, api, onRoom }) {
  const [closed, setClosed] = useState({});
  const [leaving, setLeaving] = useState({});
  const timers = useRef(new Set());
  const stack = useRef(null);
  // The control the focus came from into the notices: where it goes back when the last one closes.
  const cameFrom = useRef(null);

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach((t) => clearTimeout(t));
  }, []);

  // Where the focus goes from a notice that is closed (`gone`) or went away (null): the next notice
  // (the one before when it was the last), else the control it came from, else the section the
  // page shows.
  const after = (gone) => {
    const others = [...stack.current.querySelectorAll(".notice:not(.notice-leaving)")].filter((n) => n !== gone);
    const next = gone
      ? (others.find((n) => gone.compareDocumentPosition(n) & Node.DOCUMENT_POSITION_FOLLOWING) ?? others.at(-1))
      : others[0];
    if (next) return firstOf(next, NOTICE_CONTROLS);
    const back = cameFrom.current;
    if (back && !cannotHoldFocus(back)) return back;
    return document.querySelector('nav[aria-label="Sections"] [aria-current="page"]');
  };

  useFocusFallback(stack, () => after(null));

  useEffect(() => {
    const element = stack.current;
    const onIn = (event) => {
      const from = event.relatedTarget;
      if (from && !element.contains(from)) cameFrom.current = from;
    };
    // Once the browser has brought a newly focused control into view, it is scrolled up from under
    // the notices. WebKit scrolls to it while it draws the frame after the focus moved: the check
    // waits for the frame after that one.
    let frame = 0;
    const onFocus = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        frame = requestAnimationFrame(() => keepFocusClear(element));
      });
    };
    element.addEventListener("focusin", onIn);
    document.addEventListener("focusin", onFocus);
    // The room the stack takes, told as it changes; a notice that comes or grows over the focused
    // control moves it clear too. (Without a layout, as under jsdom, there is nothing to measure.)
    const observer =
      typeof ResizeObserver === "function"
        ? new ResizeObserver(() => {
            onRoom?.(element.childElementCount > 0 ? window.innerHeight - element.getBoundingClientRect().top : 0);
            onFocus();
          })
        : null;
    observer?.observe(element);
    return () => {
      cancelAnimationFrame(frame);
      observer?.disconnect();
      element.removeEventListener("focusin", onIn);
      document.removeEventListener("focusin", onFocus);
      onRoom?.(0);
    };
  }, [onRoom]);

  // `element` is the notice's own: a notice closed while it holds the focus hands it on at once.
  const close = (notice, element) => {
    if (element.contains(document.activeElement)) after(element)?.focus();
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
    <section className="notices" aria-label="Notifications" role="status" aria-live="polite" ref={stack}>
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
