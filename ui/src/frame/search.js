// The masthead's shop search: it asks the shop once typing pauses, and only the newest question's
// answer counts, since answers can arrive in any order.

export const SEARCH_WAIT_MS = 180;
export const SEARCH_MIN_CHARS = 2;
// Long enough for a press on a result to land before the list closes.
export const BLUR_CLOSE_MS = 120;

// `search(q)` answers a promise of hits; `onHits(hits)` gets the newest call's hits and
// `onClear()` is called when the results must go (a short text, a failed newest call).
export function createSearch({ search, onHits, onClear, wait = SEARCH_WAIT_MS }) {
  let timer = null;
  let newest = 0;

  const stopWaiting = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  const ask = (q) => {
    timer = null;
    const call = ++newest;
    Promise.resolve()
      .then(() => search(q))
      .then(
        (hits) => call === newest && onHits(Array.isArray(hits) ? hits : []),
        () => call === newest && onClear(),
      );
  };

  return {
    change(text) {
      stopWaiting();
      const q = text.trim();
      if (q.length < SEARCH_MIN_CHARS) {
        // An answer still on its way belongs to a text that is gone.
        newest += 1;
        onClear();
        return;
      }
      timer = setTimeout(() => ask(q), wait);
    },
    // The text was cleared by a pick or the search went away: nothing pending counts any more.
    reset() {
      stopWaiting();
      newest += 1;
    },
  };
}

// The active hit after a key: Arrow Down and Arrow Up move within the list without going round.
export function moveActive(active, key, count) {
  if (count === 0) return 0;
  if (key === "ArrowDown") return Math.min(active + 1, count - 1);
  if (key === "ArrowUp") return Math.max(active - 1, 0);
  return active;
}
