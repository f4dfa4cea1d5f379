// What the page's moving parts follow: the form of motion the shell chose for this machine, whether
// the user asked for reduced motion, and whether the document can be seen at all (a closed or
// minimised window cannot).

import { useEffect, useState } from "react";

// The shell marks the document element before the page's first paint with the form it chose once
// at start: "full", the continuous motion that WebKit's compositor runs on a graphics processor, or
// "lean", stepped and nearly free at rest, where WebKit composites in software or not at all. The
// style sheets state the full form and override what lean changes; a page without the mark (its
// development server, the tests) is full.
export function motionForm(root = document.documentElement) {
  return root.getAttribute("data-motion") === "lean" ? "lean" : "full";
}

const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

// Read at start and followed while the page lives.
export function useReducedMotion() {
  const query = () => (typeof window.matchMedia === "function" ? window.matchMedia(REDUCED_MOTION) : null);
  const [reduced, setReduced] = useState(() => query()?.matches ?? false);
  useEffect(() => {
    const list = query();
    if (!list) return undefined;
    const changed = (e) => setReduced(e.matches);
    setReduced(list.matches);
    list.addEventListener("change", changed);
    return () => list.removeEventListener("change", changed);
  }, []);
  return reduced;
}

export function useDocumentVisible() {
  const [visible, setVisible] = useState(() => document.visibilityState !== "hidden");
  useEffect(() => {
    const changed = () => setVisible(document.visibilityState !== "hidden");
    changed();
    document.addEventListener("visibilitychange", changed);
    return () => document.removeEventListener("visibilitychange", changed);
  }, []);
  return visible;
}
