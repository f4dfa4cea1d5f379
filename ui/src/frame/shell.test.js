import { describe, expect, it } from "vitest";
import { memoryStorage } from "../test/fakes.js";
import {
  SHOWN_SECTION_KEY,
  catalogIsStale,
  keepShownSection,
  libraryIsStale,
  newerStatus,
  readShownSection,
  signedOutView,
  withProgress,
} from "./shell.js";

describe("update status order", () => {
  const s = (seq, status = "idle") => ({ seq, status });
  it.each([
    ["nothing held takes the first", null, s(4), s(4)],
    ["a higher seq replaces", s(4), s(5, "checking"), s(5, "checking")],
    ["an equal seq replaces", s(5), s(5, "available"), s(5, "available")],
    ["a late lower seq is dropped", s(5, "downloading"), s(4, "idle"), s(5, "downloading")],
    ["no answer keeps the held", s(2), null, s(2)],
  ])("%s", (_, held, incoming, expected) => {
    expect(newerStatus(held, incoming)).toEqual(expected);
  });
});

describe("stale loads", () => {
  const T = 1_700_000_000_000;
  it.each([
    ["never loaded", { loading: false, loadedAt: 0, nowMs: T }, true],
    ["in flight", { loading: true, loadedAt: 0, nowMs: T }, false],
    ["loaded 299,999 ms ago", { loading: false, loadedAt: T - 299_999, nowMs: T }, false],
    ["loaded 300,000 ms ago", { loading: false, loadedAt: T - 300_000, nowMs: T }, true],
  ])("catalog: %s", (_, state, expected) => {
    expect(catalogIsStale(state)).toBe(expected);
  });

  it.each([
    ["signed out", { signedIn: false, loading: false, loadedAt: 0, nowMs: T }, false],
    ["never loaded", { signedIn: true, loading: false, loadedAt: 0, nowMs: T }, true],
    ["in flight", { signedIn: true, loading: true, loadedAt: 0, nowMs: T }, false],
    ["loaded 9,999 ms ago", { signedIn: true, loading: false, loadedAt: T - 9_999, nowMs: T }, false],
    ["loaded 10,000 ms ago", { signedIn: true, loading: false, loadedAt: T - 10_000, nowMs: T }, true],
  ])("library: %s", (_, state, expected) => {
    expect(libraryIsStale(state)).toBe(expected);
  });
});

describe("progress map", () => {
  it("keeps the last payload per slug", () => {
    let map = {};
    map = withProgress(map, { slug: "a", stage: "downloading", received: 1 });
    map = withProgress(map, { slug: "b", stage: "verifying" });
    map = withProgress(map, { slug: "a", stage: "done" });
    expect(map).toEqual({ a: { slug: "a", stage: "done" }, b: { slug: "b", stage: "verifying" } });
    expect(withProgress(map, { stage: "done" })).toBe(map);
  });
});

describe("the section kept for a page loaded again", () => {
  const failing = {
    getItem: () => {
      throw new Error("storage is off");
    },
    setItem: () => {
      throw new Error("storage is off");
    },
  };
  it.each([
    ["each section comes back", ["store", "library", "account", "settings"].map((v) => [v, v])],
    ["anything else opens the store", [[null, "store"], ["", "store"], ["Library", "store"], ["listing", "store"]]],
  ])("%s", (_, cases) => {
    for (const [kept, shown] of cases) {
      const storage = memoryStorage(kept === null ? {} : { [SHOWN_SECTION_KEY]: kept });
      expect([kept, readShownSection(storage)]).toEqual([kept, shown]);
    }
  });

  it("keeps what it is given; storage that is off or missing opens the store and keeps nothing", () => {
    const storage = memoryStorage();
    keepShownSection(storage, "settings");
    expect(readShownSection(storage)).toBe("settings");
    expect(() => keepShownSection(failing, "library")).not.toThrow();
    expect(readShownSection(failing)).toBe("store");
    expect(() => keepShownSection(null, "library")).not.toThrow();
    expect(readShownSection(null)).toBe("store");
  });
});

describe("signing out", () => {
  it("shows signed out at once and keeps only a sign-in waiting for the browser", () => {
    const pending = { user_code: "WXYZ-1234", verify_url: "https://x/device", expires_at: 2e9 };
    const held = { signed_in: true, email: "a@x", name: "A", avatar: "https://x/a.png", since: 1, pending };
    expect(signedOutView(held)).toEqual({
      signed_in: false,
      email: null,
      name: null,
      avatar: null,
      since: null,
      pending,
    });
    expect(signedOutView(null).pending).toBeNull();
  });
});
