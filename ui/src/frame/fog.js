// The season's low fog sweeps slowly from side to side (70 s a sweep, then back). In full motion a
// CSS animation sweeps it (frame.css), which WebKit's compositor runs. In lean motion it lies under
// the whole lower part of the window, and every move of it costs a fresh picture of the window:
// about a tenth of a processor second when WebKit composites in software. So there the page moves
// it itself, a few pixels every nine seconds or so, and not at all while nobody can see it: a CSS
// animation would be ticked by the engine at the screen's rate for as long as it runs.

import { useEffect, useRef } from "react";
import { motionForm, useDocumentVisible, useReducedMotion } from "../theme/motion.js";

export const SWEEP_MS = 70_000;
// How far the lean fog travels in one sweep, in percent of its own width (twice the window's): about
// 43 pixels on a 1,440-pixel window.
export const SWEEP_SHARE = 1.5;
// Steps of one sweep: 8 in 70 s, one every 8.75 s, five or six pixels each.
export const SWEEP_STEPS = 8;
export const STEP_MS = SWEEP_MS / SWEEP_STEPS;

// The fog's shift (percent of its width) at `ms` after its start: from -SWEEP_SHARE/2 to
// +SWEEP_SHARE/2 and back, held between steps.
export function fogShift(ms) {
  const steps = Math.floor(Math.max(0, ms) / STEP_MS);
  const inCycle = steps % (2 * SWEEP_STEPS);
  const step = inCycle <= SWEEP_STEPS ? inCycle : 2 * SWEEP_STEPS - inCycle;
  const share = (SWEEP_SHARE * step) / SWEEP_STEPS - SWEEP_SHARE / 2;
  return Math.round(share * 1000) / 1000;
}

// Whether the page moves the fog: a season with fog is on, the motion is lean (in full motion the
// style sheet moves it), the window can be seen and motion is welcome.
export function fogMoves({ fog, form, documentVisible, reducedMotion }) {
  return fog && form === "lean" && documentVisible && !reducedMotion;
}

// In lean motion, moves the fog drawn by `ref`'s element (through its custom property "--fog-shift")
// while it moves; a pause keeps its place, and it goes on from there.
const pageClock = () => performance.now();

export function useFogDrift(ref, fog, clock = pageClock) {
  const documentVisible = useDocumentVisible();
  const reducedMotion = useReducedMotion();
  // Chosen once before the page started; it does not change while the page lives.
  const form = motionForm();
  const moves = fogMoves({ fog, form, documentVisible, reducedMotion });
  const spent = useRef(0);
  useEffect(() => {
    const element = ref.current;
    if (!element || !moves) return undefined;
    const began = clock() - spent.current;
    let shown = null;
    const place = () => {
      spent.current = clock() - began;
      const shift = `${fogShift(spent.current)}%`;
      if (shift !== shown) {
        shown = shift;
        element.style.setProperty("--fog-shift", shift);
      }
    };
    place();
    const timer = setInterval(place, STEP_MS);
    return () => {
      clearInterval(timer);
      place();
    };
  }, [ref, moves, clock]);
}

// Marks the document element while the document is hidden; the style sheet pauses every
// animation under the mark.
export function markHidden(root, hidden) {
  root.toggleAttribute("data-hidden", hidden);
}
