// Messages that appear beside a control (a library row's failure or note) are told to screen
// readers through the page's two live regions (LiveRegions.jsx): urgent ones at once, the others
// when the reader is done speaking. Each is told once when it appears: drawn again it says nothing,
// and only after it went away does the same message count as news again.
import { useContext, useEffect, useRef } from "react";
import { FrameContext } from "./context.js";

// Lines kept in each region: a reader announces what is added, and a few in a row may come at once.
const KEPT = 3;

export function createAnnouncer() {
  // The messages on the page now, by key, that were told.
  const standing = new Set();
  let lines = { polite: [], assertive: [] };
  let count = 0;
  const listeners = new Set();
  const changed = () => {
    for (const listener of listeners) listener();
  };
  return {
    // Tells `text` unless the message `key` already stands; answers whether it was told.
    appear(key, text, urgent) {
      if (standing.has(key)) return false;
      standing.add(key);
      const region = urgent ? "assertive" : "polite";
      count += 1;
      lines = { ...lines, [region]: [...lines[region], { id: count, key, text }].slice(-KEPT) };
      changed();
      return true;
    },
    // The message `key` went away: it leaves the regions too (a reader walking the page meets it
    // once, where it stood), and when it comes back it is news again.
    leave(key) {
      standing.delete(key);
      const drop = (region) => region.filter((line) => line.key !== key);
      lines = { polite: drop(lines.polite), assertive: drop(lines.assertive) };
      changed();
    },
    lines: () => lines,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// Tells each of `messages` ({text, urgent}) of `source` when it appears. A part of the page that goes
// away and comes back (the row of a section shown again) tells nothing it told before, unless
// `leaveWithPart`: then its messages leave as the part goes, and the same message shown again (an
// error note after "Try again" failed once more) is news again.
export function useAnnounced(source, messages, { leaveWithPart = false } = {}) {
  const announcer = useContext(FrameContext)?.announcer ?? null;
  const keys = messages.map(({ text, urgent }) => `${source}\n${urgent ? "!" : ""}${text}`);
  const shown = useRef([]);
  const joined = keys.join("\u0000");
  useEffect(() => {
    if (!announcer) return;
    keys.forEach((key, i) => {
      if (!shown.current.includes(key)) announcer.appear(key, messages[i].text, messages[i].urgent);
    });
    for (const key of shown.current) if (!keys.includes(key)) announcer.leave(key);
    shown.current = keys;
    // The messages' keys say all that changed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [announcer, joined]);
  useEffect(() => {
    if (!announcer || !leaveWithPart) return undefined;
    return () => {
      for (const key of shown.current) announcer.leave(key);
      shown.current = [];
    };
  }, [announcer, leaveWithPart]);
}
