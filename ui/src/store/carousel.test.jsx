import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ARRIVAL,
  createStepper,
  FIRST_LAYERS,
  layerClass,
  layersArrived,
  nextLayers,
  STEP_MS,
  useCarousel,
} from "./carousel.js";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("stepper", () => {
  it("steps every period while it runs", () => {
    const onStep = vi.fn();
    const stepper = createStepper(onStep);
    stepper.run(true);
    vi.advanceTimersByTime(STEP_MS - 1);
    expect(onStep).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    vi.advanceTimersByTime(STEP_MS);
    expect(onStep).toHaveBeenCalledTimes(2);
  });

  it("keeps the time left across a stop and gives a full period after a reset", () => {
    const onStep = vi.fn();
    const stepper = createStepper(onStep);
    stepper.run(true);
    vi.advanceTimersByTime(4000);
    stepper.run(false);
    vi.advanceTimersByTime(60_000);
    expect(onStep).not.toHaveBeenCalled();
    expect(stepper.timeLeft()).toBe(2500);
    stepper.run(true);
    vi.advanceTimersByTime(2500);
    expect(onStep).toHaveBeenCalledTimes(1);

    vi.advanceTimersByTime(3000);
    stepper.reset();
    vi.advanceTimersByTime(STEP_MS - 1);
    expect(onStep).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(onStep).toHaveBeenCalledTimes(2);
  });
});

// Stand-ins for what the window tells a carousel: the intersection observer and the media query.
function fakeWindow({ reduced = false } = {}) {
  const observers = [];
  vi.stubGlobal(
    "IntersectionObserver",
    class {
      constructor(callback) {
        this.callback = callback;
        observers.push(this);
      }
      observe() {}
      disconnect() {}
    },
  );
  const motion = { matches: reduced, listeners: new Set() };
  vi.stubGlobal("matchMedia", () => ({
    get matches() {
      return motion.matches;
    },
    addEventListener: (_, fn) => motion.listeners.add(fn),
    removeEventListener: (_, fn) => motion.listeners.delete(fn),
  }));
  return {
    show(ratio) {
      act(() => observers.at(-1).callback([{ isIntersecting: ratio > 0, intersectionRatio: ratio }]));
    },
    reduceMotion(on) {
      motion.matches = on;
      act(() => motion.listeners.forEach((fn) => fn({ matches: on })));
    },
  };
}

function setHidden(hidden) {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
  act(() => document.dispatchEvent(new Event("visibilitychange")));
}

function Probe({ count = 3, paused = false }) {
  const { index, choose, bind } = useCarousel(count, { paused });
  return (
    <div data-testid="root" {...bind}>
      <span data-testid="index">{index}</span>
      <button type="button" onClick={() => choose(0)}>
        first
      </button>
    </div>
  );
}

const index = () => Number(screen.getByTestId("index").textContent);
const wait = (ms) => act(() => vi.advanceTimersByTime(ms));

describe("carousel stepping", () => {
  afterEach(() => setHidden(false));

  it("does not step before enough of it is on screen, then steps and wraps round", () => {
    const win = fakeWindow();
    render(<Probe count={3} />);
    wait(STEP_MS * 2);
    expect(index()).toBe(0);
    win.show(0.34);
    wait(STEP_MS * 2);
    expect(index()).toBe(0);
    win.show(0.35);
    wait(STEP_MS);
    expect(index()).toBe(1);
    wait(STEP_MS * 2);
    expect(index()).toBe(0);
  });

  it.each([
    ["a hidden document", () => setHidden(true), () => setHidden(false)],
    [
      "a mouse over it",
      () => fireEvent.pointerEnter(screen.getByTestId("root"), { pointerType: "mouse" }),
      () => fireEvent.pointerLeave(screen.getByTestId("root"), { pointerType: "mouse" }),
    ],
    ["focus inside it", () => act(() => screen.getByRole("button").focus()), () => act(() => screen.getByRole("button").blur())],
  ])("holds for %s and resumes with the time it had left", (_, hold, release) => {
    const win = fakeWindow();
    render(<Probe count={3} />);
    win.show(1);
    wait(4000);
    hold();
    wait(STEP_MS * 3);
    expect(index()).toBe(0);
    release();
    wait(2499);
    expect(index()).toBe(0);
    wait(1);
    expect(index()).toBe(1);
  });

  it("is not held by a pen or a finger", () => {
    const win = fakeWindow();
    render(<Probe count={3} />);
    win.show(1);
    fireEvent.pointerEnter(screen.getByTestId("root"), { pointerType: "touch" });
    fireEvent.pointerEnter(screen.getByTestId("root"), { pointerType: "pen" });
    wait(STEP_MS);
    expect(index()).toBe(1);
  });

  it("gives a chosen item the full time", () => {
    const win = fakeWindow();
    render(<Probe count={3} />);
    win.show(1);
    wait(STEP_MS + 5000); // now on item 1, 1.5 s before the next step
    fireEvent.click(screen.getByRole("button"));
    fireEvent.blur(screen.getByRole("button"));
    expect(index()).toBe(0);
    wait(STEP_MS - 1);
    expect(index()).toBe(0);
    wait(1);
    expect(index()).toBe(1);
  });

  it("follows the reduced-motion choice as it changes", () => {
    const win = fakeWindow({ reduced: true });
    render(<Probe count={3} />);
    win.show(1);
    wait(STEP_MS * 2);
    expect(index()).toBe(0);
    win.reduceMotion(false);
    wait(STEP_MS);
    expect(index()).toBe(1);
    win.reduceMotion(true);
    wait(STEP_MS * 2);
    expect(index()).toBe(1);
  });

  it.each([
    ["paused by its button", { count: 3, paused: true }],
    ["with one item", { count: 1 }],
  ])("never steps %s", (_, props) => {
    const win = fakeWindow();
    render(<Probe {...props} />);
    win.show(1);
    wait(STEP_MS * 3);
    expect(index()).toBe(0);
  });
});

// What one change does to the layers, from a state written as [current, under].
describe("layers through a change", () => {
  const state = ([current, under]) => ({ current, under });
  it.each([
    ["the first change: the first item goes under", [0, null], 1, [1, 0]],
    ["a step", [1, 0], 2, [2, 1]],
    ["from the last item to the first, like any other", [4, 3], 0, [0, 4]],
    ["back to the item under: the current one goes under it", [2, 1], 1, [1, 2]],
  ])("%s", (_, from, next, to) => {
    expect(nextLayers(state(from), next)).toEqual(state(to));
  });

  it("leaves the layers alone when the current item is chosen again", () => {
    const layers = state([2, 1]);
    expect(nextLayers(layers, 2)).toBe(layers);
  });

  it("lets the item under go once the current one has come in", () => {
    expect(layersArrived(state([2, 1]))).toEqual(state([2, null]));
    const alone = state([2, null]);
    expect(layersArrived(alone)).toBe(alone);
  });

  it("classes the current item (coming in over another, after the first), the one under it and no other", () => {
    const layers = state([0, 4]);
    expect([0, 1, 2, 3, 4].map((i) => layerClass(layers, i))).toEqual([" is-current is-arriving", "", "", "", " is-under"]);
    expect([0, 1].map((i) => layerClass(FIRST_LAYERS, i))).toEqual([" is-current", ""]);
  });
});

function Pictures({ count }) {
  const { choose, layers, bind } = useCarousel(count);
  return (
    <div {...bind}>
      {Array.from({ length: count }, (_, i) => (
        <div key={i} data-testid={`picture-${i}`} className={`picture${layerClass(layers, i)}`}>
          <span />
        </div>
      ))}
      <button type="button" onClick={() => choose(0)}>
        first
      </button>
    </div>
  );
}

// The engine's report that an animation ended (jsdom has no AnimationEvent).
function ended(target, animationName) {
  const event = new Event("animationend", { bubbles: true });
  Object.defineProperty(event, "animationName", { value: animationName });
  act(() => target.dispatchEvent(event));
}

describe("a carousel's pictures", () => {
  const classes = (count) =>
    Array.from({ length: count }, (_, i) => screen.getByTestId(`picture-${i}`).className.replace("picture", "").trim());

  it("keep the outgoing picture under the incoming one as it steps, round the end and back to the first", () => {
    const win = fakeWindow();
    render(<Pictures count={3} />);
    win.show(1);
    expect(classes(3)).toEqual(["is-current", "", ""]);
    wait(STEP_MS);
    expect(classes(3)).toEqual(["is-under", "is-current is-arriving", ""]);
    wait(STEP_MS);
    expect(classes(3)).toEqual(["", "is-under", "is-current is-arriving"]);
    wait(STEP_MS);
    expect(classes(3)).toEqual(["is-current is-arriving", "", "is-under"]);
  });

  it("draw only the current picture once it has come in, and the next one comes in over it", () => {
    const win = fakeWindow();
    render(<Pictures count={3} />);
    win.show(1);
    wait(STEP_MS);
    // Another animation's end (a child's settling, the outgoing picture's) is no arrival.
    ended(screen.getByTestId("picture-1").firstChild, ARRIVAL);
    ended(screen.getByTestId("picture-1"), "settle");
    ended(screen.getByTestId("picture-0"), ARRIVAL);
    expect(classes(3)).toEqual(["is-under", "is-current is-arriving", ""]);
    ended(screen.getByTestId("picture-1"), ARRIVAL);
    expect(classes(3)).toEqual(["", "is-current", ""]);
    wait(STEP_MS);
    expect(classes(3)).toEqual(["", "is-under", "is-current is-arriving"]);
  });

  it("put the current picture under a chosen one", () => {
    const win = fakeWindow();
    render(<Pictures count={3} />);
    win.show(1);
    wait(STEP_MS * 2);
    fireEvent.click(screen.getByRole("button"));
    expect(classes(3)).toEqual(["is-current is-arriving", "", "is-under"]);
  });
});
