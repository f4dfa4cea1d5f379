// A boxed note with a tone ("info", "warn" or "bad"), an optional title and its content. A bad note
// is announced as an alert unless the caller names another role. `ref` and `tabIndex` reach the box,
// for a caller that moves the focus to the note.
export default function NoteBox({ tone = "info", title, children, role, ref, tabIndex }) {
  return (
    <div
      className={`note note-${tone}`}
      role={role ?? (tone === "bad" ? "alert" : undefined)}
      ref={ref}
      tabIndex={tabIndex}
    >
      {title ? <h4 className="note-title">{title}</h4> : null}
      <div className="note-body">{children}</div>
    </div>
  );
}
