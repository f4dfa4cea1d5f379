// A boxed note with a tone ("info", "warn" or "bad"), an optional title and its content. A bad note
// is announced as an alert unless the caller names another role. `ref` and `tabIndex` reach the box,
// for a caller that moves the focus to the note. The title labels the box and is no step of the
// screen's outline: the same note stands under a screen's h1, a card's h2 or deeper, where a heading
// of one fixed level would skip levels. A note with a role (an alert) is named by its title, so a
// screen reader says what the alert is about; a plain note has no role that a name could belong to.
import { useId } from "react";

export default function NoteBox({ tone = "info", title, children, role, ref, tabIndex }) {
  const titleId = useId();
  const shownRole = role ?? (tone === "bad" ? "alert" : undefined);
  return (
    <div
      className={`note note-${tone}`}
      role={shownRole}
      aria-labelledby={shownRole && title ? titleId : undefined}
      ref={ref}
      tabIndex={tabIndex}
    >
      {title ? (
        <p className="note-title" id={titleId}>
          {title}
        </p>
      ) : null}
      <div className="note-body">{children}</div>
    </div>
  );
}
