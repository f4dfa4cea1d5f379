import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { holdLeft, useLoadingSwap } from "./swap.js";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function swap(ready, options) {
  return renderHook(({ ready: r }) => useLoadingSwap(r, options), { initialProps: { ready } });
}

const advance = (ms) => act(() => vi.advanceTimersByTime(ms));

describe("loading swap", () => {
  it("content that is ready when first shown shows at once", () => {
    const { result } = swap(true);
    expect(result.current).toEqual({ phase: "done", crossed: false });
  });

  it("holds the skeleton 450 ms from the start of the wait, crosses for 320 ms, then shows the content", () => {
    const { result, rerender } = swap(false);
    expect(result.current.phase).toBe("wait");
    advance(100);
    rerender({ ready: true });
    advance(349);
    expect(result.current.phase).toBe("wait");
    advance(1);
    expect(result.current).toEqual({ phase: "cross", crossed: true });
    advance(319);
    expect(result.current.phase).toBe("cross");
    advance(1);
    expect(result.current).toEqual({ phase: "done", crossed: true });
  });

  it("a wait longer than the hold crosses at once", () => {
    const { result, rerender } = swap(false);
    advance(2000);
    rerender({ ready: true });
    advance(0);
    expect(result.current.phase).toBe("cross");
    advance(320);
    expect(result.current.phase).toBe("done");
  });

  it("turning not ready again starts the wait over from that moment", () => {
    const { result, rerender } = swap(false);
    advance(300);
    rerender({ ready: true });
    advance(100);
    // Not ready again while the skeleton still holds: the 450 ms count from here.
    rerender({ ready: false });
    advance(200);
    rerender({ ready: true });
    advance(249);
    expect(result.current.phase).toBe("wait");
    advance(1);
    expect(result.current.phase).toBe("cross");

    // And once the content showed.
    advance(320);
    expect(result.current.phase).toBe("done");
    rerender({ ready: false });
    expect(result.current.phase).toBe("wait");
    advance(200);
    rerender({ ready: true });
    advance(249);
    expect(result.current.phase).toBe("wait");
    advance(1);
    expect(result.current.phase).toBe("cross");
  });

  it("with reduced motion the content replaces the skeleton without delay", () => {
    const { result, rerender } = swap(false, { reduced: true });
    expect(result.current.phase).toBe("wait");
    rerender({ ready: true });
    expect(result.current.phase).toBe("done");
  });

  it("the hold left never goes below zero and is zero with reduced motion", () => {
    expect([holdLeft(0, false), holdLeft(449, false), holdLeft(900, false), holdLeft(0, true)]).toEqual([450, 1, 0, 0]);
  });
});
