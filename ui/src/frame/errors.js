// How the page shows a failure: by the kind of the native side's CommandError. "not-live" and
// "network" are warnings (the shop or the network, not the Manager); everything else is a fault.
import { errorText, sentenceCase } from "../format/index.js";

const isCommandError = (error) =>
  error !== null && typeof error === "object" && typeof error.kind === "string" && typeof error.message === "string";

export function describeError(error) {
  if (isCommandError(error) && error.kind === "not-live") {
    return {
      tone: "warn",
      title: "Not live yet",
      text: `${sentenceCase(error.message)}. This part of the Manager fills in when the shop's desktop endpoints go live.`,
    };
  }
  if (isCommandError(error) && error.kind === "network") {
    return { tone: "warn", title: "Offline", text: `${sentenceCase(error.message)}.` };
  }
  return { tone: "bad", title: "Something went wrong", text: sentenceCase(errorText(error)) };
}
