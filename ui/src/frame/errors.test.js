import { describe, expect, it } from "vitest";
import { describeError } from "./errors.js";

describe("error note texts", () => {
  it.each([
    [
      { kind: "network", message: "the shop could not be reached" },
      { tone: "warn", title: "Offline", text: "The shop could not be reached." },
    ],
    [
      { kind: "not-live", message: "the library is not live yet" },
      {
        tone: "warn",
        title: "Not live yet",
        text: "The library is not live yet. This part of the Manager fills in when the shop's desktop endpoints go live.",
      },
    ],
    [
      { kind: "shop", message: "the shop answered 500" },
      { tone: "bad", title: "Something went wrong", text: "The shop answered 500" },
    ],
    [new Error("boom"), { tone: "bad", title: "Something went wrong", text: "Boom" }],
    ["Command catalog not found", { tone: "bad", title: "Something went wrong", text: "Command catalog not found" }],
    [{ kind: "network" }, { tone: "bad", title: "Something went wrong", text: "[object Object]" }],
  ])("%o", (error, expected) => {
    expect(describeError(error)).toEqual(expected);
  });
});
