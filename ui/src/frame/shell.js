// The app shell's rules for keeping shared data fresh and ordered. Pure: times are the page clock
// in milliseconds, passed in.

// How long a successful load counts as fresh for the focus and view-change checks.
export const CATALOG_FRESH_MS = 300_000;
export const LIBRARY_FRESH_MS = 10_000;

// Update statuses arrive as events and as the answer of `update_state`, in any order; `seq` counts
// the native side's changes. The held status stays only when it is strictly newer.
export function newerStatus(held, incoming) {
  if (!incoming) return held;
  if (held && held.seq > incoming.seq) return held;
  return incoming;
}

// `loadedAt` is the page clock of the last successful load, 0 for none: a failed load leaves it, so
// the next check loads again at once unless an earlier success is still fresh.
function stale(loadedAt, nowMs, freshMs) {
  return loadedAt === 0 || nowMs - loadedAt >= freshMs;
}

export function catalogIsStale({ loading, loadedAt, nowMs }) {
  return !loading && stale(loadedAt, nowMs, CATALOG_FRESH_MS);
}

export function libraryIsStale({ signedIn, loading, loadedAt, nowMs }) {
  return Boolean(signedIn) && !loading && stale(loadedAt, nowMs, LIBRARY_FRESH_MS);
}

export const signedIn = (session) => session?.signed_in === true;

// What the page shows from the moment the user signs out, before the native side answers: the
// session is over at once there too (the keychain may hold the answer back for as long as an
// unlock prompt stays open). A sign-in waiting for the browser is not the session's and stays.
export function signedOutView(session) {
  return {
    signed_in: false,
    email: null,
    name: null,
    avatar: null,
    since: null,
    pending: session?.pending ?? null,
  };
}

// The stages after which an install no longer runs and the installed list may have changed.
const FINAL_STAGES = new Set(["done", "cancelled", "failed"]);
export const isFinalStage = (stage) => FINAL_STAGES.has(stage);

export function withProgress(map, payload) {
  if (!payload || typeof payload.slug !== "string") return map;
  return { ...map, [payload.slug]: payload };
}

// The section shown is kept in the page's session storage, which the window keeps while the page is
// loaded again after its web process died (and a new window starts without): the page that comes
// back opens the section the user was in, not the store; after a screen failed to draw the store is
// kept instead (useShell). Anything else read there, or storage that cannot be read, opens the store
// as at launch; a listing page is not kept.
export const SHOWN_SECTION_KEY = "manager.section";
export const SECTIONS = ["store", "library", "account", "settings"];

export function readShownSection(storage) {
  try {
    const kept = storage?.getItem(SHOWN_SECTION_KEY);
    return SECTIONS.includes(kept) ? kept : "store";
  } catch {
    return "store";
  }
}

export function keepShownSection(storage, view) {
  try {
    storage?.setItem(SHOWN_SECTION_KEY, view);
  } catch {
    // Not kept: a reload then opens the store.
  }
}
