export default function NoteBox({ tone = "info", title, children }) {
  return (
    <div className={`note-box note-${tone}`}>
      {title && <strong>{title}</strong>}
      <div>{children}</div>
    </div>
  );
}
