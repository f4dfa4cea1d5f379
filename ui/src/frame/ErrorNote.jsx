// A failure shown by its kind (errors.js), with the screen's buttons beneath. Whatever its tone, a
// failure is announced as an alert.
import { describeError } from "./errors.js";
import NoteBox from "./NoteBox.jsx";

export default function ErrorNote({ error, children }) {
  const { tone, title, text } = describeError(error);
  return (
    <NoteBox tone={tone} title={title} role="alert">
      <p>{text}</p>
      {children ? <div className="note-actions">{children}</div> : null}
    </NoteBox>
  );
}
