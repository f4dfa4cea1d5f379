// The loading swap: a skeleton stands in for content until it is ready, stays long enough not to
// flicker, then fades out above the content rising into place.
//
// Phases: "wait" (skeleton), "cross" (skeleton fading out over the content), "done" (content).

import { useEffect, useRef, useState } from "react";
import { useReducedMotion } from "../theme/motion.js";

const HOLD_MS = 450;
const CROSS_MS = 320;

export function swapDelays(reduced) {
  return reduced ? { hold: 0, cross: 0 } : { hold: HOLD_MS, cross: CROSS_MS };
}

// How long the skeleton must still stay once the content is ready, `waitedMs` after the wait began.
export const holdLeft = (waitedMs, reduced) => Math.max(0, swapDelays(reduced).hold - waitedMs);

// Answers the phase, and whether the content arrived through a cross (rows then animate in).
// Follows the user's reduced-motion choice unless `reduced` is given.
export function useLoadingSwap(ready, { reduced: given } = {}) {
  const followed = useReducedMotion();
  const reduced = given ?? followed;
  const [phase, setPhase] = useState(ready ? "done" : "wait");
  const [crossed, setCrossed] = useState(false);
  const waitStart = useRef(ready ? null : Date.now());
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const wasReady = useRef(ready);

  useEffect(() => {
    const turnedFalse = wasReady.current && !ready;
    wasReady.current = ready;
    if (!ready) {
      // A wait that starts over measures its hold from this moment.
      if (turnedFalse) {
        waitStart.current = Date.now();
        setPhase("wait");
      }
      return undefined;
    }
    if (phaseRef.current === "done") return undefined;
    const { cross } = swapDelays(reduced);
    const hold = holdLeft(Date.now() - waitStart.current, reduced);
    if (hold === 0 && cross === 0) {
      setPhase("done");
      return undefined;
    }
    let crossTimer;
    const holdTimer = setTimeout(() => {
      setCrossed(true);
      setPhase("cross");
      crossTimer = setTimeout(() => setPhase("done"), cross);
    }, hold);
    return () => {
      clearTimeout(holdTimer);
      clearTimeout(crossTimer);
    };
  }, [ready, reduced]);

  return { phase, crossed };
}
