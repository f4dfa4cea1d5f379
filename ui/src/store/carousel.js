// The stepping of the store's two carousels (the photographs and the doors). A carousel moves on
// only while somebody could be watching it and nobody is busy with it; when it stops, it keeps the
// time it still had, so that pointing at it for a moment does not restart the wait from the top.

import { useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { useDocumentVisible, useReducedMotion } from "../theme/motion.js";

// Read at start and followed while the page lives (the store's screens take it from here).
export { useReducedMotion };

export const STEP_MS = 6500;
// The share of a carousel that must be inside the viewport for it to step.
export const VISIBLE_SHARE = 0.35;

export function mayStep({ count, inView, documentVisible, pointerOver, focusInside, paused, reducedMotion }) {
  return count > 1 && inView && documentVisible && !pointerOver && !focusInside && !paused && !reducedMotion;
}

// A timer that calls `onStep` every `period` ms while it runs. Stopping keeps the time left;
// `reset` (the current item changed) gives a full period again.
export function createStepper(onStep, period = STEP_MS) {
  let left = period;
  let since = 0;
  let timer = null;
  let running = false;

  const arm = () => {
    since = Date.now();
    timer = setTimeout(() => {
      timer = null;
      left = period;
      arm();
      onStep();
    }, left);
  };
  const disarm = () => {
    clearTimeout(timer);
    timer = null;
  };

  return {
    run(on) {
      if (on === running) return;
      running = on;
      if (on) {
        arm();
      } else {
        disarm();
        left = Math.max(0, left - (Date.now() - since));
      }
    },
    reset() {
      left = period;
      if (running) {
        disarm();
        arm();
      }
    },
    timeLeft() {
      return running ? Math.max(0, left - (Date.now() - since)) : left;
    },
    dispose() {
      disarm();
      running = false;
    },
  };
}

// The pictures' layers through a change. The current item lies on top and comes in over the one
// that was current before, which is drawn fully under it and held as it was (its settling paused)
// until the new one has come in; then only the current item is drawn. So the picture never dims and
// nothing snaps, and the step from the last item back to the first is like any other. A change made
// while an item is still coming in puts that item under the next one, drawn fully: of the two
// pictures it was showing, it is the one the eye had mostly moved to.
export const FIRST_LAYERS = { current: 0, under: null };

export function nextLayers(layers, next) {
  return next === layers.current ? layers : { current: next, under: layers.current };
}

// The current item has come in: the item under it is no longer drawn. Covered, it would still be
// painted with every frame of the current one, which without a graphics processor is the cost at rest.
export function layersArrived(layers) {
  return layers.under === null ? layers : { current: layers.current, under: null };
}

// The animation that brings an item in (store.css); its end on the current item is the arrival.
export const ARRIVAL = "photo-in";

// The classes that place item `i`: " is-current", with " is-arriving" while it comes in over another
// (the first item is simply there), " is-under", or none. The coming in is an animation of the
// class rather than a transition of the opacity: a transition still running when its item goes
// under would carry on under the next item, and the picture would show through both.
export function layerClass(layers, i) {
  if (i === layers.current) return layers.under === null ? " is-current" : " is-current is-arriving";
  if (i === layers.under) return " is-under";
  return "";
}

// Whether at least the visible share of the element is inside the viewport. Until the observer has
// spoken the carousel counts as off screen, so it never steps unseen; without an observer at all
// there is nothing to wait for.
function useInView(ref) {
  const [inView, setInView] = useState(typeof IntersectionObserver === "undefined");
  useEffect(() => {
    const element = ref.current;
    if (!element || typeof IntersectionObserver === "undefined") return undefined;
    const observer = new IntersectionObserver(
      (entries) => {
        const entry = entries[entries.length - 1];
        // A crossing is reported with a ratio rounded a hair below the threshold at times.
        setInView(entry.isIntersecting && entry.intersectionRatio >= VISIBLE_SHARE - 0.001);
      },
      { threshold: [0, VISIBLE_SHARE, 1] },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return inView;
}

// State and handlers of one carousel. Spread `bind` on its root element. `choose(i)` makes item i
// current (a tab, a door pointed at); every change of the current item gives it the full time again.
// `layers` places the pictures (see nextLayers and layerClass).
export function useCarousel(count, { paused = false } = {}) {
  const rootRef = useRef(null);
  const [rawIndex, setIndex] = useState(0);
  const [pointerOver, setPointerOver] = useState(false);
  const [focusInside, setFocusInside] = useState(false);
  const reducedMotion = useReducedMotion();
  const documentVisible = useDocumentVisible();
  const inView = useInView(rootRef);
  const index = count > 0 ? Math.min(rawIndex, count - 1) : 0;

  const countRef = useRef(count);
  countRef.current = count;
  const stepper = useRef(null);
  if (stepper.current === null) {
    stepper.current = createStepper(() => setIndex((i) => (countRef.current > 0 ? (i + 1) % countRef.current : 0)));
  }
  useEffect(() => () => stepper.current.dispose(), []);

  const stepping = mayStep({ count, inView, documentVisible, pointerOver, focusInside, paused, reducedMotion });
  useEffect(() => {
    stepper.current.reset();
  }, [index]);
  useEffect(() => {
    stepper.current.run(stepping);
  }, [stepping]);

  const choose = useCallback((i) => setIndex(i), []);

  // Follows the index before the change is drawn (React draws again at once), so that the classes
  // of a change land together.
  const [layers, setLayers] = useState(FIRST_LAYERS);
  if (layers.current !== index) setLayers(nextLayers(layers, index));
  // The current item has come in. Taken in at once, inside the engine's report of the end, so that
  // letting go of the item under lands in the frame that ends the fade rather than in a frame of its
  // own.
  useEffect(() => {
    const root = rootRef.current;
    if (!root) return undefined;
    const ended = (e) => {
      if (e.animationName === ARRIVAL && e.target.classList.contains("is-current")) {
        flushSync(() => setLayers(layersArrived));
      }
    };
    root.addEventListener("animationend", ended);
    return () => root.removeEventListener("animationend", ended);
  }, []);

  // Only a mouse holds the carousel: a pen or a finger passing over it does not.
  const bind = {
    ref: rootRef,
    onPointerEnter: (e) => e.pointerType === "mouse" && setPointerOver(true),
    onPointerLeave: (e) => e.pointerType === "mouse" && setPointerOver(false),
    onFocus: () => setFocusInside(true),
    onBlur: (e) => {
      if (!rootRef.current?.contains(e.relatedTarget)) setFocusInside(false);
    },
  };

  return { index, choose, stepping, reducedMotion, bind, layers };
}
