// Nothing the keyboard reaches hides under a notice. The notices stand over the bottom right of the
// window; the view keeps room for them at its end (--notice-room, frame.css), and a control that the
// focus reaches under one is scrolled up clear of it: the browser's own scrolling brings a focused
// control into the view, not out from under what stands over the view.

// Room around a focused control that must stay clear: its ring (2 px wide, 2 px off it) and a little.
export const RING_ROOM = 8;

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// How far to scroll the view (`view`: its rectangle) down so that `target` (the focused control's
// rectangle) lies clear of `notices` (theirs): 0 when it is clear. A control taller than the room
// above the notices shows its top at the view's top.
export function clearShift(target, notices, view) {
  const box = {
    left: target.left - RING_ROOM,
    right: target.right + RING_ROOM,
    top: target.top - RING_ROOM,
    bottom: target.bottom + RING_ROOM,
  };
  if (!notices.some((notice) => overlaps(box, notice))) return 0;
  // The notices in the control's column: it must end above the highest of them.
  const column = notices.filter((notice) => box.left < notice.right && notice.left < box.right);
  const stackTop = Math.min(...column.map((notice) => notice.top));
  if (box.bottom - box.top > stackTop - view.top) return box.top - view.top;
  return box.bottom - stackTop;
}

// The element that scrolls the part of the page holding `element`, or null.
const scrollerOf = (element) => element.closest(".view");

// Scrolls the focused element clear of the notices inside `notices` (the stack's element), once the
// browser has brought it into view.
export function keepFocusClear(notices) {
  const target = document.activeElement;
  if (!target || target === document.body || notices.contains(target)) return;
  const view = scrollerOf(target);
  if (!view) return;
  const rects = [...notices.querySelectorAll(".notice:not(.notice-leaving)")].map((n) => n.getBoundingClientRect());
  if (rects.length === 0) return;
  const shift = clearShift(target.getBoundingClientRect(), rects, view.getBoundingClientRect());
  if (shift !== 0) view.scrollBy({ top: shift, behavior: "instant" });
}
