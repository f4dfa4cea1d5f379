import { errorText, sentenceCase } from "../format/index.js";
import NoteBox from "./NoteBox.jsx";

export default function ErrorNote({ error, children }) {
  const text = sentenceCase(errorText(error));
  const kind = error?.kind;
  const [tone, title, line] =
    kind === "not-live"
      ? ["warn", "Not live yet", `${text}. This part of the Manager fills in when the shop's desktop endpoints go live.`]
      : kind === "network"
        ? ["warn", "Offline", `${text}.`]
        : ["bad", "Something went wrong", text];
  return (
    <NoteBox tone={tone} title={title}>
      <p>{line}</p>
      {children}
    </NoteBox>
  );
}
