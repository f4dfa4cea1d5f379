import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../test/fakes.js";
import { createSearch, moveActive } from "./search.js";

describe("shop search", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function harness() {
    const calls = [];
    const shown = [];
    const search = createSearch({
      search: (q) => {
        const d = deferred();
        calls.push({ q, ...d });
        return d.promise;
      },
      onHits: (hits) => shown.push(hits),
      onClear: () => shown.push("cleared"),
    });
    return { search, calls, shown };
  }

  it("asks only from two characters on, once, 180 ms after the last change", async () => {
    const { search, calls } = harness();
    search.change("a");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(calls).toEqual([]);
    search.change("a3");
    await vi.advanceTimersByTimeAsync(100);
    search.change(" a32 ");
    await vi.advanceTimersByTimeAsync(179);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((c) => c.q)).toEqual(["a32"]);
  });

  it("uses only the newest call's answer", async () => {
    const { search, calls, shown } = harness();
    search.change("a3");
    await vi.advanceTimersByTimeAsync(180);
    search.change("a32");
    await vi.advanceTimersByTimeAsync(180);
    calls[1].resolve([{ slug: "new" }]);
    await vi.advanceTimersByTimeAsync(0);
    calls[0].resolve([{ slug: "old" }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual([[{ slug: "new" }]]);
  });

  it("a failed newest call clears; a failed older one is ignored", async () => {
    const { search, calls, shown } = harness();
    search.change("a3");
    await vi.advanceTimersByTimeAsync(180);
    search.change("a32");
    await vi.advanceTimersByTimeAsync(180);
    calls[0].reject(new Error("late"));
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual([]);
    calls[1].reject({ kind: "network", message: "down" });
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual(["cleared"]);
  });

  it("a text cut below two characters clears at once and drops the answer on its way", async () => {
    const { search, calls, shown } = harness();
    search.change("a3");
    await vi.advanceTimersByTimeAsync(180);
    search.change("a");
    expect(shown).toEqual(["cleared"]);
    calls[0].resolve([{ slug: "late" }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual(["cleared"]);
  });

  it.each([
    [0, "ArrowDown", 3, 1],
    [2, "ArrowDown", 3, 2],
    [1, "ArrowUp", 3, 0],
    [0, "ArrowUp", 3, 0],
    [0, "ArrowDown", 0, 0],
    [1, "Enter", 3, 1],
  ])("from %i, %s in %i hits gives %i", (active, key, count, expected) => {
    expect(moveActive(active, key, count)).toBe(expected);
  });
});
