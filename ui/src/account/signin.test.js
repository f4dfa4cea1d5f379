import { describe, expect, it } from "vitest";
import { nextPollMs, pollOutcome, samePrompt } from "./signin.js";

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
