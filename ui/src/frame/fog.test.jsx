import { act, cleanup, render } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fogMoves, fogShift, markHidden, STEP_MS, SWEEP_MS, SWEEP_SHARE, useFogDrift } from "./fog.js";

describe("fog shift", () => {
  it("sweeps from one side to the other and back, held between steps", () => {
    const half = SWEEP_SHARE / 2;
    const cases = [
      [0, -half],
      [STEP_MS - 1, -half],
      [STEP_MS, -half + SWEEP_SHARE / (SWEEP_MS / STEP_MS)],
      [SWEEP_MS / 2, 0],
      [SWEEP_MS, half],
      [SWEEP_MS + STEP_MS, half - SWEEP_SHARE / (SWEEP_MS / STEP_MS)],
      [2 * SWEEP_MS, -half],
      [-5, -half],
    ];
    for (const [ms, shift] of cases) expect(fogShift(ms), `at ${ms} ms`).toBeCloseTo(shift, 3);
  });

  it("never moves more than one step (as rounded) at a time and stays inside the sweep", () => {
    const step = SWEEP_SHARE / (SWEEP_MS / STEP_MS);
    let last = fogShift(0);
    for (let ms = 0; ms <= 3 * SWEEP_MS; ms += STEP_MS / 4) {
      const now = fogShift(ms);
      expect(Math.abs(now - last)).toBeLessThanOrEqual(step + 0.002);
      expect(Math.abs(now)).toBeLessThanOrEqual(SWEEP_SHARE / 2 + 0.001);
      last = now;
    }
  });
});

describe("when the page moves the fog", () => {
  it("only with the fog on, in lean motion, the document visible and motion welcome", () => {
    const moving = { fog: true, form: "lean", documentVisible: true, reducedMotion: false };
    const cases = [
      [moving, true],
      [{ ...moving, fog: false }, false],
      [{ ...moving, form: "full" }, false],
      [{ ...moving, documentVisible: false }, false],
      [{ ...moving, reducedMotion: true }, false],
    ];
    for (const [state, moves] of cases) expect(fogMoves(state), JSON.stringify(state)).toBe(moves);
  });

  it("marks the document element while hidden", () => {
    const root = document.createElement("html");
    markHidden(root, true);
    expect(root.hasAttribute("data-hidden")).toBe(true);
    markHidden(root, false);
    expect(root.hasAttribute("data-hidden")).toBe(false);
  });
});

describe("fog drift in the page", () => {
  let visibility;
  let now;
  beforeEach(() => {
    vi.useFakeTimers();
    visibility = "visible";
    now = 0;
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    // The shell's mark for lean motion, as it stands before the page starts.
    document.documentElement.setAttribute("data-motion", "lean");
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    vi.restoreAllMocks();
    document.documentElement.removeAttribute("data-motion");
  });

  function Fog({ fog }) {
    const ref = useRef(null);
    useFogDrift(ref, fog, () => now);
    return <div data-testid="fog" ref={ref} />;
  }
  const advance = (ms) =>
    act(() => {
      now += ms;
      vi.advanceTimersByTime(ms);
    });
  const hide = (hidden) =>
    act(() => {
      visibility = hidden ? "hidden" : "visible";
      document.dispatchEvent(new Event("visibilitychange"));
    });

  it("steps while seen, holds its place while hidden and goes on from there", () => {
    const { getByTestId } = render(<Fog fog />);
    const shift = () => getByTestId("fog").style.getPropertyValue("--fog-shift");
    expect(shift()).toBe(`${fogShift(0)}%`);
    advance(3 * STEP_MS);
    expect(shift()).toBe(`${fogShift(3 * STEP_MS)}%`);

    hide(true);
    expect(vi.getTimerCount()).toBe(0);
    const held = shift();
    now += 10 * SWEEP_MS;
    vi.advanceTimersByTime(10 * SWEEP_MS);
    expect(shift()).toBe(held);

    hide(false);
    expect(shift()).toBe(held);
    advance(STEP_MS);
    expect(shift()).toBe(`${fogShift(4 * STEP_MS)}%`);
  });

  it.each([
    ["without the fog", false, "lean"],
    ["in full motion, where the style sheet sweeps it", true, "full"],
    ["without the shell's mark (full)", true, null],
  ])("sets no timer and no place %s", (_, fog, form) => {
    if (form === null) document.documentElement.removeAttribute("data-motion");
    else document.documentElement.setAttribute("data-motion", form);
    const { getByTestId } = render(<Fog fog={fog} />);
    advance(3 * STEP_MS);
    expect(vi.getTimerCount()).toBe(0);
    expect(getByTestId("fog").style.getPropertyValue("--fog-shift")).toBe("");
  });
});
