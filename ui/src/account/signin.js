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

// The native side holds one pending sign-in. A start asks the shop, opens the browser and, as it
// answers, stores its sign-in in place of any other; starts run side by side there, and one may
// answer late or (as far as the page can tell) never. A cancel ends whichever sign-in is held when it
// arrives; it runs as it arrives, and the channel delivers calls in the order they were sent. A poll
// asks about whichever sign-in is held.
//
// So the page keeps one line of sign-in starts and cancels, which never waits on a start:
//   - every start is sent at once, so one that never answers blocks no later sign-in; the newest
//     start is the wanted one, and only its answer is handed back to its caller;
//   - a cancel (the user left the sign-in) is sent at once: a start still on its way is no longer
//     wanted from then on, and a start sent later lands after the cancel;
//   - a start that answers once it is no longer wanted has stored a sign-in nobody shows: it is
//     ended as soon as no wanted start is on its way (whose own answer would have replaced it). If
//     the wanted sign-in had already answered, the late one replaced it on the native side, so the
//     wanted one is started again with the same arguments.
// `changed()` (the shell's session refresh) is called when the line itself ended or started a
// sign-in, so that the screens show what the native side holds. `left(prompt)` tells whether the
// user left that sign-in: its code is never shown again, even from a session read before the cancel.
export function signInLine(api, { changed = () => {} } = {}) {
  let wanted = null; // { args, prompt (once answered), running }
  let held = null; // { start, prompt }: the start whose sign-in answered last, until it is ended
  const leftCodes = new Set();

  const leave = (prompt) => {
    if (prompt?.user_code) leftCodes.add(prompt.user_code);
  };

  const send = (args, restarted) => {
    const start = { args, prompt: null, running: true };
    wanted = start;
    const answer = attempt(() => api.signInStart(args)).then(
      (prompt) => {
        start.running = false;
        held = { start, prompt };
        if (start !== wanted) {
          leave(prompt);
          tidy();
          return null;
        }
        start.prompt = prompt;
        if (restarted) changed();
        return prompt;
      },
      (failure) => {
        start.running = false;
        tidy();
        throw failure;
      },
    );
    return answer;
  };

  // Ends a sign-in held on the native side that nobody wants, once no wanted start can still
  // replace it; the wanted sign-in it replaced, if any, starts again.
  function tidy() {
    if (held === null || held.start === wanted || wanted?.running) return;
    leave(held.prompt);
    held = null;
    const replaced = wanted?.prompt ? wanted : null;
    attempt(() => api.signInCancel())
      .catch(() => {})
      .finally(() => changed());
    if (replaced) send(replaced.args, true).catch(() => changed());
  }

  return {
    // Answers the sign-in to show, or null when it was no longer wanted by the time it answered.
    start: (args) => send(args, false),
    // The user leaves the sign-in: the wanted one, the one held and `shown` (a sign-in taken over
    // from the session) are never shown again.
    cancel: (shown = null) => {
      leave(shown);
      leave(wanted?.prompt);
      if (held) leave(held.prompt);
      wanted = null;
      held = null;
      return attempt(() => api.signInCancel());
    },
    // A poll found the sign-in over (approved, declined, expired or gone): nothing is to be ended
    // or started again for it.
    ended: (prompt) => {
      if (wanted && samePrompt(wanted.prompt, prompt)) wanted = null;
      if (held && samePrompt(held.prompt, prompt)) held = null;
    },
    left: (prompt) => Boolean(prompt?.user_code) && leftCodes.has(prompt.user_code),
  };
}

const attempt = (fn) => Promise.resolve().then(fn);
