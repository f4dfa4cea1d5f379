// The sign-in panel's rules for the device-code sign-in: when to ask the native side again and what
// a poll answer means for the panel.

// The first poll waits a moment: the user has only just seen the browser open.
export const FIRST_POLL_MS = 1_500;

// The shop says when to ask again; never sooner than a second.
export const nextPollMs = (retryIn) => Math.max(1, Number.isFinite(retryIn) ? retryIn : 0) * 1000;

const MESSAGES = {
  denied: "The sign-in was declined on the shop.",
  expired: "That sign-in code expired before it was used. Start again when you are ready.",
};

// What a poll answer does: keep waiting, or stop (clearing the prompt) with an optional message;
// `signedIn` when the native side has saved the session.
export function pollOutcome(answer) {
  const status = answer?.status;
  if (status === "pending") return { waiting: true, delayMs: nextPollMs(answer.retry_in) };
  if (status === "ok") return { waiting: false, signedIn: true, message: null };
  if (status === "none") return { waiting: false, signedIn: false, message: null };
  return {
    waiting: false,
    signedIn: false,
    message: MESSAGES[status] ?? `The shop answered: ${status}.`,
  };
}

// The same sign-in, though the object may be a new copy (the session read again).
export const samePrompt = (a, b) =>
  a === b || (a != null && b != null && a.user_code === b.user_code && a.verify_url === b.verify_url);

// The native side holds one pending sign-in, and `sign_in_cancel` ends whichever one it holds then.
// So the page sends its starts and cancels in a line, each once the one before it has answered: a
// cancel meant for a start still on its way lands after that start, and a start that follows a
// cancel is not sent until the cancel has answered, so an older sign-in's cancel never ends a newer
// one. Polls stay out of the line: they end nothing that a later start made.
export function signInLine(api) {
  let last = Promise.resolve();
  const queue = (call) => {
    const run = last.then(call);
    last = run.then(
      () => {},
      () => {},
    );
    return run;
  };
  return {
    start: (args) => queue(() => api.signInStart(args)),
    cancel: () => queue(() => api.signInCancel()),
  };
}
