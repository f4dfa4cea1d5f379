// Where the keyboard's focus goes when the control that held it goes away, turns busy or is
// disabled. A browser then leaves the focus on the page's body: no ring shows, a screen reader loses
// its place and the next Tab starts from wherever the browser last was. The screens name what the
// user acts on next instead.
import { useEffect, useRef } from "react";

// A busy control keeps the focus: it says it is unavailable (aria-disabled) and ignores presses,
// where `disabled` would take the focus from it. A control that cannot be used for another reason
// is disabled: dimmed, out of the Tab order and told as disabled.
export function pressProps({ busy = false, disabled = false, onPress }) {
  if (disabled) return { disabled: true };
  if (busy) return { "aria-disabled": true, onClick: ignorePress };
  return { onClick: onPress };
}

const ignorePress = (event) => event.preventDefault();

// Whether an element can no longer hold the focus: gone from the page, disabled, or inside a hidden
// or inert part or a closed dialog.
export const cannotHoldFocus = (element) =>
  !element.isConnected ||
  element.disabled === true ||
  element.closest("[hidden], [inert], dialog:not([open])") !== null;

// The controls a keyboard user reaches by Tab.
const CONTROLS = [
  "button:not(:disabled)",
  "a[href]",
  "input:not(:disabled)",
  "select:not(:disabled)",
  "textarea:not(:disabled)",
  '[tabindex]:not([tabindex="-1"])',
].join(", ");

// The first element inside `root` that one of `selectors` names, tried in their order, which can
// hold the focus; or null.
export function firstOf(root, selectors) {
  for (const selector of selectors) {
    for (const element of root.querySelectorAll(selector)) {
      if (!cannotHoldFocus(element)) return element;
    }
  }
  return null;
}

// The control nearest to one that went away: the first control of its closest part still on the
// page (`parts` runs from the lost control outwards), or null.
export function nearestControl(parts) {
  for (const part of parts) {
    if (!part.isConnected) continue;
    const found = firstOf(part, [CONTROLS]);
    if (found) return found;
  }
  return null;
}

// The elements whose focus a useFocusFallback watches. Watched parts nest (a row inside its screen,
// a screen inside the frame): a loss belongs to the innermost one still on the page, which knows best
// what comes next there; the outer ones take over when the inner part went away with it.
const watched = new WeakSet();

// Watches the focus inside `ref`'s element (a ref, or the element itself for one that a component
// draws only at times, kept by a callback ref: the watch then follows it): when the element that
// held it there goes away, turns disabled or hidden, `pick(root, parts, lost)` answers where it goes
// (`parts`: the lost element's ancestors inside root, nearest first; `lost`: the element itself;
// nearestControl when no pick is given). A focus the user moved elsewhere (a click outside, another
// window) is left where it is.
export function useFocusFallback(ref, pick) {
  const pickRef = useRef(pick);
  useEffect(() => {
    pickRef.current = pick;
  });

  useEffect(() => {
    const root = ref instanceof Element || ref === null ? ref : ref.current;
    if (!root) return undefined;
    watched.add(root);
    let held = null;
    let parts = [];

    const onIn = (event) => {
      held = event.target;
      parts = [];
      for (let e = held.parentElement; e && e !== root; e = e.parentElement) parts.push(e);
      parts.push(root);
    };
    const onOut = (event) => {
      const next = event.relatedTarget;
      if (next) {
        if (!root.contains(next)) held = null;
        return;
      }
      // No element gets the focus: the element was removed or disabled (kept, for the check), the
      // user clicked where nothing takes the focus, or the window lost it (both left alone).
      const was = event.target;
      queueMicrotask(() => {
        if (held === was && !cannotHoldFocus(was) && document.activeElement !== was) held = null;
      });
    };
    const check = () => {
      if (!held || !cannotHoldFocus(held)) return;
      const active = document.activeElement;
      const lost = held;
      held = null;
      if (active && active !== document.body && active !== lost) return;
      if (parts.find((part) => part.isConnected && watched.has(part)) !== root) return;
      const target = (pickRef.current ?? ((_, ancestors) => nearestControl(ancestors)))(root, parts, lost);
      // A screen's heading is where it begins, and the screen has put its view there (a section or a
      // listing page opens at its top): landing on it leaves the view where it is.
      target?.focus(target.tagName === "H1" ? { preventScroll: true } : undefined);
    };

    const observer = new MutationObserver(check);
    observer.observe(root, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ["disabled", "hidden", "inert", "open"],
    });
    root.addEventListener("focusin", onIn);
    root.addEventListener("focusout", onOut);
    return () => {
      watched.delete(root);
      observer.disconnect();
      root.removeEventListener("focusin", onIn);
      root.removeEventListener("focusout", onOut);
    };
  }, [ref]);
}
