import { errorText, sentenceCase } from "../format/index.js";

// Placeholder until the frame's own note lands: the error by kind, buttons beneath.
const WARN = {
  "not-live": ["Not live yet", ". This part of the Manager fills in when the shop's desktop endpoints go live."],
  network: ["Offline", "."],
};

export default function ErrorNote({ error, children }) {
  const [title, tail] = WARN[error?.kind] ?? ["Something went wrong", ""];
  return (
    <div className={`note ${WARN[error?.kind] ? "warn" : "bad"}`} role="alert">
      <strong>{title}</strong>
      <p>{sentenceCase(errorText(error))}{tail}</p>
      {children}
    </div>
  );
}
