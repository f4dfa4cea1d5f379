// A failure shown by its kind (errors.js), then the screen's own sentence about it (`detail`), with
// the screen's buttons beneath in one row. Whatever its tone, a failure is told to screen readers at
// once, through the page's urgent live region (announce.js), once each time a note shows it. The note
// itself is a group named by its title and is no live region: a note that speaks as it is drawn
// would be told a second time, and one drawn whole at once may not be told at all.
// `ref` and `tabIndex` reach the note's box (NoteBox).
import { useId } from "react";
import { useAnnounced } from "./announce.js";
import { describeError } from "./errors.js";
import NoteBox from "./NoteBox.jsx";

export default function ErrorNote({ error, detail, children, ref, tabIndex }) {
  const { tone, title, text } = describeError(error);
  const spoken = [`${title}.`, text, detail].filter(Boolean).join(" ");
  useAnnounced(useId(), [{ text: spoken, urgent: true }], { leaveWithPart: true });
  return (
    <NoteBox tone={tone} title={title} role="group" ref={ref} tabIndex={tabIndex}>
      <p>{text}</p>
      {detail ? <p>{detail}</p> : null}
      {children ? <div className="note-actions">{children}</div> : null}
    </NoteBox>
  );
}
