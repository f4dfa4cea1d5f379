import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../test/fakes.js";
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

  // Each call is sent once the one before it has answered, whether that answer was a failure or
  // not; every caller gets its own call's answer.
  it.each([
    ["answers", (d) => d.resolve("answer"), "fulfilled"],
    ["fails", (d) => d.reject({ kind: "network", message: "offline" }), "rejected"],
  ])("a call is sent only once the one before it %s", async (_, settle, outcome) => {
    const answers = { signInStart: [deferred(), deferred()], signInCancel: [deferred()] };
    const sent = [];
    const api = {
      signInStart: (args) => {
        sent.push(["start", args.via]);
        return answers.signInStart.shift().promise;
      },
      signInCancel: () => {
        sent.push(["cancel"]);
        return answers.signInCancel.shift().promise;
      },
    };
    const [first, cancelAnswer] = [answers.signInStart[0], answers.signInCancel[0]];
    const second = answers.signInStart[1];
    const line = signInLine(api);
    const calls = [line.start({ via: "signin" }), line.cancel(), line.start({ via: "join" })];
    const settled = calls.map((call) => call.then(() => "fulfilled", () => "rejected"));
    const flush = () => vi.advanceTimersByTimeAsync(0);

    await flush();
    expect(sent).toEqual([["start", "signin"]]);
    settle(first);
    await flush();
    expect(sent).toEqual([["start", "signin"], ["cancel"]]);
    expect(await settled[0]).toBe(outcome);
    settle(cancelAnswer);
    await flush();
    expect(sent).toEqual([["start", "signin"], ["cancel"], ["start", "join"]]);
    expect(await settled[1]).toBe(outcome);
    second.resolve("second");
    expect(await calls[2]).toBe("second");
  });
});
