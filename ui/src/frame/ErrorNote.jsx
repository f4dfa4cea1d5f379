// A failure shown by its kind (errors.js), then the screen's own sentence about it (`detail`), with
// the screen's buttons beneath in one row. Whatever its tone, a failure is announced as an alert.
// `ref` and `tabIndex` reach the note's box (NoteBox).
import { describeError } from "./errors.js";
import NoteBox from "./NoteBox.jsx";

export default function ErrorNote({ error, detail, children, ref, tabIndex }) {
  const { tone, title, text } = describeError(error);
  return (
    <NoteBox tone={tone} title={title} role="alert" ref={ref} tabIndex={tabIndex}>
      <p>{text}</p>
      {detail ? <p>{detail}</p> : null}
      {children ? <div className="note-actions">{children}</div> : null}
    </NoteBox>
  );
}
