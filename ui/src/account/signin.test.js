import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { codeOf, fakeApi, fakeSignIns } from "../test/fakes.js";
import { nextPollMs, pollOutcome, samePrompt, signInLine } from "./signin.js";

describe("sign-in polling", () => {
  it.each([
    [0, 1_000],
    [1, 1_000],
    [5, 5_000],
    [undefined, 1_000],
  ])("retry_in %s polls again after %i ms", (retryIn, ms) => {
    expect(nextPollMs(retryIn)).toBe(ms);
  });

  it.each([
    [{ status: "pending", retry_in: 3 }, { waiting: true, delayMs: 3_000 }],
    [{ status: "ok", email: "a@b.c" }, { waiting: false, signedIn: true, message: null }],
    [{ status: "none" }, { waiting: false, signedIn: false, message: null }],
    [{ status: "denied" }, { waiting: false, signedIn: false, message: "The sign-in was declined on the shop." }],
    [
      { status: "expired" },
      {
        waiting: false,
        signedIn: false,
        message: "That sign-in code expired before it was used. Start again when you are ready.",
      },
    ],
    [{ status: "slow_down" }, { waiting: false, signedIn: false, message: "The shop answered: slow_down." }],
  ])("%o", (answer, expected) => {
    expect(pollOutcome(answer)).toEqual(expected);
  });

  it("tells the same sign-in from a new one", () => {
    const a = { user_code: "AB", verify_url: "u", expires_at: 1 };
    expect(samePrompt(a, { ...a })).toBe(true);
    expect(samePrompt(a, { ...a, user_code: "CD" })).toBe(false);
    expect(samePrompt(a, null)).toBe(false);
    expect(samePrompt(null, null)).toBe(true);
  });
});

describe("the line of sign-in starts and cancels", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // Steps against a native side that keeps one pending sign-in (fakeSignIns): "start" (the user signs
  // in; its arguments name its number), "cancel" (the user leaves), "answer n" and "fail n" (start
  // n answers), "approved n" (a poll finds sign-in n approved and the panel tells the line).
  // Expected: the code the native side holds at the end, what each start handed back to its caller
  // (a code, null when no longer wanted, "failed"), the codes the user left, and how many calls of
  // each kind went out.
  it.each([
    ["a start that never answers holds back no later one", "start cancel start answer2", "0002", { 2: "0002" }, [], { starts: 2, cancels: 1 }],
    ["a start left before it answers is ended once it does", "start cancel answer1", null, { 1: null }, ["0001"], { starts: 1, cancels: 2 }],
    ["a left start answering before the wanted one is replaced by it", "start cancel start answer1 answer2", "0002", { 1: null, 2: "0002" }, ["0001"], { starts: 2, cancels: 1 }],
    [
      "a left start answering after the wanted one replaced it: it is ended and the wanted one started again",
      "start cancel start answer2 answer1 answer3",
      "0003",
      { 1: null, 2: "0002" },
      ["0001"],
      { starts: 3, cancels: 2 },
    ],
    ["a left start answering while the wanted one fails is ended", "start cancel start answer1 fail2", null, { 1: null, 2: "failed" }, ["0001"], { starts: 2, cancels: 2 }],
    ["a newer start makes an older one unwanted, without a cancel", "start start answer2 answer1 answer3", "0003", { 1: null, 2: "0002" }, ["0001"], { starts: 3, cancels: 1 }],
    ["a late start after the wanted sign-in was approved is ended, and nothing starts again", "start start answer2 approved2 answer1", null, { 1: null, 2: "0002" }, ["0001"], { starts: 2, cancels: 1 }],
    ["the user leaving a sign-in that answered leaves its code", "start answer1 cancel start", null, { 1: "0001" }, ["0001"], { starts: 2, cancels: 1 }],
  ])("%s", async (_, steps, holds, handed, left, sent) => {
    const native = fakeSignIns();
    const api = fakeApi(native.answers);
    const changed = vi.fn();
    const line = signInLine(api, { changed });
    const got = {};
    let starts = 0;
    for (const step of steps.split(" ")) {
      const [, word, n] = step.match(/^([a-z]+)(\d*)$/);
      if (word === "start") {
        const number = ++starts;
        line.start({ via: `way ${number}` }).then(
          (prompt) => (got[number] = prompt && prompt.user_code.slice(5)),
          () => (got[number] = "failed"),
        );
      } else if (word === "cancel") {
        line.cancel();
      } else if (word === "answer") {
        native.answerStart(Number(n));
      } else if (word === "fail") {
        native.failStart(Number(n));
      } else {
        native.approve(codeOf(Number(n)));
        expect((await api.signInPoll()).status).toBe("ok");
        line.ended({ user_code: codeOf(Number(n)), verify_url: `https://shop/activate?c=${n}` });
      }
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(native.pending?.user_code.slice(5) ?? null).toBe(holds);
    expect(got).toEqual(handed);
    expect([1, 2, 3, 4].map(codeOf).filter((code) => line.left({ user_code: code }))).toEqual(left.map((c) => `CODE-${c}`));
    expect({ starts: api.signInStart.mock.calls.length, cancels: api.signInCancel.mock.calls.length }).toEqual(sent);
    // A start the line sends again is the wanted one's, with its arguments; the screens learn of it.
    if (sent.starts > starts) {
      expect(api.signInStart.mock.calls.at(-1)).toEqual(api.signInStart.mock.calls[starts - 1]);
      expect(changed).toHaveBeenCalled();
    }
  });
});
