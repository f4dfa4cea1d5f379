// Test support: a stand-in app shell for the screens' tests. It holds the store's shared state
// (view, edit, selection, open listing) the way the real frame does, hands the rest from the test,
// and `renderInFrame` draws a screen inside it. Not part of the page.

import { render } from "@testing-library/react";
import { useMemo, useRef, useState } from "react";
import { vi } from "vitest";
import { signInLine } from "../account/signin.js";
import { createAnnouncer } from "../frame/announce.js";
import { FrameContext } from "../frame/context.js";
import LiveRegions from "../frame/LiveRegions.jsx";
import { fakeApi } from "./fakes.js";

export const NOW_MS = 1_800_000_000_000;
const NOW = NOW_MS / 1000;

export const product = (slug, kind, sims, extra = {}) => ({
  slug,
  title: `Title ${slug}`,
  vendor: "Acme Sim",
  vendor_slug: "acme",
  kind,
  sims,
  price_usd_cents: 1500,
  summary: `Summary of ${slug}.`,
  cover: null,
  protection: "none",
  version: "1.0",
  compare_at_usd_cents: null,
  sale_ends_at: null,
  sale_event: null,
  mac_download: null,
  ...extra,
});

export const EVENT = {
  slug: "fall-25",
  name: "Fall Festival",
  sale_name: "Fall Sale",
  tagline: "Crisp air, clear skies",
  starts_at: NOW - 86_400,
  ends_at: NOW + 5 * 86_400,
  theme: "",
  banner_wide: null,
  banner_tall: null,
};

export const CATALOG = {
  products: [
    product("a321-neo", "aircraft", ["msfs2024", "xp12"], {
      price_usd_cents: 2000,
      compare_at_usd_cents: 2500,
      sale_event: "fall-25",
      sale_ends_at: NOW + 60 * 3600,
      cover: "https://www.darodevevstore.com/covers/a321.webp",
    }),
    product("kbos", "scenery", ["msfs2024"], { protection: "key", mac_download: false }),
    product("cloud-tool", "weather", ["xp12"], { price_usd_cents: 0, compare_at_usd_cents: 900 }),
  ],
  event: EVENT,
  source: "live",
  fetched_at: NOW,
};

// Draws `children` inside a frame whose store state lives in React state; `frame` overrides the
// rest (catalogue, library, event, app info, callbacks...). `setView` given by the test is called
// besides the frame's own.
function FrameHarness({ frame, initial, liveRegions, children }) {
  const [storeEdit, setStoreEdit] = useState(initial.storeEdit ?? "all");
  const [selected, setSelected] = useState(initial.selected ?? null);
  const [openListingSlug, setOpenListingSlug] = useState(initial.openListingSlug ?? null);
  const [view, setView] = useState(initial.view ?? "store");
  const [defaultApi] = useState(() => fakeApi());
  const [loadCatalog] = useState(() => vi.fn());
  const [announcer] = useState(createAnnouncer);
  // The shell's line of sign-in calls, over whichever command wrapper the test hands in; it lasts
  // as long as the frame, as the shell's does, and reads the session again through the frame's refresh.
  const api = frame.api ?? defaultApi;
  const refresh = useRef(null);
  const signIn = useMemo(() => signInLine(api, { changed: () => refresh.current?.() }), [api]);
  const value = {
    signIn,
    api: defaultApi,
    appInfo: { platform: "macos", shop_url: "https://www.darodevevstore.com" },
    session: null,
    view,
    catalog: CATALOG,
    catalogError: null,
    catalogLoading: false,
    loadCatalog,
    library: null,
    installed: [],
    progress: {},
    openListing: setOpenListingSlug,
    openListingSlug,
    closeListing: () => setOpenListingSlug(null),
    selected,
    setSelected,
    storeEdit,
    setStoreEdit,
    shelfRequest: 0,
    activeEvent: EVENT,
    refreshSession: vi.fn(),
    nowMs: () => NOW_MS,
    announcer,
    ...frame,
    setView: (next) => {
      setView(next);
      frame.setView?.(next);
    },
  };
  refresh.current = value.refreshSession;
  return (
    <FrameContext.Provider value={value}>
      {children}
      {liveRegions && <LiveRegions announcer={value.announcer} />}
    </FrameContext.Provider>
  );
}

// Renders a screen (or any element) inside the stand-in frame, with the page's live regions when
// `liveRegions`. `update(changes)` merges changes into `frame` and draws again, as the app shell does
// when its data changes.
export function renderInFrame(ui, frame = {}, { initial = {}, liveRegions = false } = {}) {
  const draw = () => (
    <FrameHarness frame={{ ...frame }} initial={initial} liveRegions={liveRegions}>
      {ui}
    </FrameHarness>
  );
  const view = render(draw());
  return {
    ...view,
    frame,
    update(changes = {}) {
      Object.assign(frame, changes);
      view.rerender(draw());
    },
  };
}

// A busy control: it keeps the focus and ignores presses (aria-disabled), where a disabled one would
// drop the focus.
export const isBusy = (button) => button.getAttribute("aria-disabled") === "true" && !button.disabled;

// What the page's live region ("polite" or "assertive") holds now, line by line.
export const said = (region) => [...document.querySelectorAll(`.live-${region} p`)].map((p) => p.textContent);
