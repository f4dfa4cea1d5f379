// Season theming: a running sale event may carry a look ("theme") that the page wears while the
// event runs. The last live catalog's event is remembered under one local-storage key, so that the
// next start wears the look before the catalog answers.

export const STORED_EVENT_KEY = "manager.event";

// The stored event, or null. Storage failures and values that do not parse count as none.
export function readStoredEvent(storage) {
  try {
    const text = storage?.getItem(STORED_EVENT_KEY);
    if (!text) return null;
    const event = JSON.parse(text);
    return event && typeof event === "object" && !Array.isArray(event) ? event : null;
  } catch {
    return null;
  }
}

// After a successful catalog load: a live catalog's event is stored (or the key removed when it has
// none); a catalog from another source leaves the stored event as it was.
export function storeCatalogEvent(storage, catalog) {
  if (catalog?.source !== "live") return;
  try {
    if (catalog.event) storage?.setItem(STORED_EVENT_KEY, JSON.stringify(catalog.event));
    else storage?.removeItem(STORED_EVENT_KEY);
  } catch {
    // The key is a convenience for the next start; the page works without it.
  }
}

// The running event: the catalog's once a catalog is held, else the stored one; only while it has
// started and not yet ended (`nowSec` in Unix seconds).
export function activeEvent(catalog, storedEvent, nowSec) {
  const event = catalog ? catalog.event : storedEvent;
  if (!event) return null;
  return event.starts_at <= nowSec && nowSec < event.ends_at ? event : null;
}

// The look to wear for that event, or null for none.
export function seasonTheme(event) {
  const theme = event?.theme;
  return theme && theme !== "none" ? theme : null;
}

export function applySeason(root, event) {
  const theme = seasonTheme(event);
  if (theme) root.setAttribute("data-season", theme);
  else root.removeAttribute("data-season");
}
