import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { STORED_EVENT_KEY } from "../theme/season.js";
import {
  advance,
  APP_INFO,
  deferred,
  fakeApi,
  fakeEvents,
  fakeWindowOps,
  memoryStorage,
  SIGNED_IN,
  SIGNED_OUT,
} from "../test/fakes.js";
import { isBusy } from "../test/frame.jsx";
import { useFrame } from "./context.js";
import ErrorNote from "./ErrorNote.jsx";
import Frame from "./Frame.jsx";

const START = 1_700_000_000_000;

// Screens that show what the frame hands them, so a test can see it.
function StoreProbe() {
  const { catalog, catalogError, openListingSlug, storeEdit, shelfRequest } = useFrame();
  return (
    <div data-testid="store">
      {catalogError ? <ErrorNote error={catalogError} /> : null}
      <p>products: {catalog ? catalog.products.length : "none"}</p>
      <p>listing: {openListingSlug ?? "none"}</p>
      <p>
        edit: {storeEdit} shelf: {shelfRequest}
      </p>
    </div>
  );
}
function LibraryProbe() {
  const { library, libraryError } = useFrame();
  return (
    <div data-testid="library">
      {libraryError ? <ErrorNote error={libraryError} /> : null}
      items: {library ? library.items.length : "none"}
    </div>
  );
}
function WelcomeProbe() {
  const { setView } = useFrame();
  return (
    <button type="button" onClick={() => setView("store")}>
      Skip this and browse the store
    </button>
  );
}
const SCREENS = { screens: { store: StoreProbe, library: LibraryProbe }, Welcome: WelcomeProbe, MigrationView: null };

function mount({ answers = {}, storage = memoryStorage(), sectionStorage = memoryStorage(), screens = SCREENS } = {}) {
  const api = fakeApi(answers);
  const events = fakeEvents();
  const windowOps = fakeWindowOps();
  render(
    <Frame
      api={api}
      listen={events.listen}
      windowOps={windowOps}
      nowMs={() => Date.now()}
      storage={storage}
      sectionStorage={sectionStorage}
      screens={screens}
    />,
  );
  return { api, emit: events.emit, windowOps, storage, sectionStorage };
}

const curtain = () => document.querySelector(".curtain");
// The note the frame shows for a screen that failed to draw, or null.
const faultNote = () => screen.queryByRole("group", { name: "Something went wrong" });
const status = (fields) => ({ status: "idle", current: "0.2.38", received: 0, holding: false, seq: 1, ...fields });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(START);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  document.documentElement.removeAttribute("data-season");
});

describe("start of the page", () => {
  it("asks for its data at once and subscribes to the three events", async () => {
    const { api } = mount();
    await advance();
    for (const method of ["appInfo", "session", "catalog", "installed", "appsState", "updateState"]) {
      expect(api[method]).toHaveBeenCalledTimes(1);
    }
    expect(screen.getByRole("navigation", { name: "Sections" })).toBeTruthy();
    expect(screen.getByText("Version 0.2.38")).toBeTruthy();
    expect(screen.getByText("products: 0")).toBeTruthy();
  });
});

describe("update curtain", () => {
  it("lifts 2.5 s after the check is done when the shop does not answer", async () => {
    const { emit } = mount({ answers: { updateState: status({ holding: true, seq: 1 }), catalog: () => new Promise(() => {}) } });
    await advance();
    expect(curtain().textContent).toContain("Checking for updates");
    await advance(10_000);
    expect(curtain()).toBeTruthy();
    await emit("update-state", status({ status: "up-to-date", seq: 2 }));
    await advance(2_499);
    expect(curtain()).toBeTruthy();
    await advance(1);
    expect(curtain()).toBeNull();
  });

  it("lifts as soon as the check is done when the shop answered first", async () => {
    const { emit } = mount({ answers: { updateState: status({ holding: true, seq: 1 }) } });
    await advance();
    expect(curtain()).toBeTruthy();
    await emit("update-state", status({ status: "up-to-date", seq: 2 }));
    expect(curtain()).toBeNull();
  });

  it("comes back while an update downloads or installs, with its progress", async () => {
    const { emit } = mount();
    await advance();
    expect(curtain()).toBeNull();
    await emit("update-state", status({ status: "downloading", version: "0.3.0", received: 512, total: 2_048, seq: 9 }));
    expect(curtain().textContent).toContain("Downloading version 0.3.0");
    expect(curtain().textContent).toContain("Downloading, 512 B of 2 KB.");
    expect(curtain().querySelector(".curtain-bar span").style.width).toBe("25%");
    expect(curtain().getAttribute("role")).toBe("status");
    await emit("update-state", status({ status: "installing", version: "0.3.0", seq: 10 }));
    expect(curtain().textContent).toContain("Installing version 0.3.0");
  });

  it("keeps the newest status by seq: a late answer of update_state is dropped", async () => {
    const late = deferred();
    const { emit } = mount({ answers: { updateState: () => late.promise } });
    await advance();
    await emit("update-state", status({ status: "downloading", version: "0.3.0", seq: 5 }));
    late.resolve(status({ status: "up-to-date", seq: 4 }));
    await advance();
    expect(curtain().textContent).toContain("Downloading version 0.3.0");
    await emit("update-state", status({ status: "available", version: "0.3.0", seq: 5 }));
    expect(curtain()).toBeNull();
  });

  it("while it is up, the page under it cannot be reached", async () => {
    const { emit } = mount({ answers: { updateState: status({ holding: true, seq: 1 }) } });
    await advance();
    const under = () => document.querySelector(".search-input").closest("[inert]");
    expect(under()).toBeTruthy();
    expect(under().contains(screen.getByRole("navigation", { name: "Sections", hidden: true }))).toBe(true);
    expect(under().contains(curtain())).toBe(false);
    await emit("update-state", status({ status: "up-to-date", seq: 2 }));
    expect(curtain()).toBeNull();
    expect(document.querySelector("[inert]")).toBeNull();
  });

  it("a failing update_state still lets the curtain lift", async () => {
    mount({ answers: { updateState: () => Promise.reject({ kind: "io", message: "broken" }), catalog: () => new Promise(() => {}) } });
    await advance();
    expect(curtain()).toBeTruthy();
    await advance(2_500);
    expect(curtain()).toBeNull();
  });
});

describe("broken answers never leave a blank page", () => {
  it("a failing catalog shows its note in the store, with the frame around it", async () => {
    mount({ answers: { catalog: () => Promise.reject({ kind: "network", message: "the shop could not be reached" }) } });
    await advance();
    expect(curtain()).toBeNull();
    expect(screen.getByText("Offline")).toBeTruthy();
    expect(screen.getByText("The shop could not be reached.")).toBeTruthy();
    expect(screen.getByRole("navigation", { name: "Sections" })).toBeTruthy();
    expect(screen.getByRole("combobox", { name: "Search the shop" })).toBeTruthy();
  });

  it("a failing session_state shows the signed-out masthead", async () => {
    mount({ answers: { session: () => Promise.reject({ kind: "io", message: "keychain locked" }) } });
    await advance();
    expect(screen.getByRole("button", { name: "Sign in" })).toBeTruthy();
    expect(screen.getByText("products: 0")).toBeTruthy();
  });

  it("a failing app_info leaves the frame without the version", async () => {
    mount({ answers: { appInfo: () => Promise.reject("Command app_info not found") } });
    await advance();
    expect(curtain()).toBeNull();
    expect(screen.getByRole("navigation", { name: "Sections" })).toBeTruthy();
    expect(screen.queryByText(/Version/)).toBeNull();
    expect(screen.getByText("products: 0")).toBeTruthy();
  });
});

describe("loading and refresh rules", () => {
  it("the library: once for two focuses within 10 s, again at once after a failed load", async () => {
    let fail = false;
    const { api } = mount({
      answers: {
        session: SIGNED_IN,
        sessionRefresh: SIGNED_IN,
        library: () => (fail ? Promise.reject({ kind: "network", message: "down" }) : { items: [{}], source: "live" }),
      },
    });
    await advance();
    expect(api.library).toHaveBeenCalledTimes(1);
    expect(api.sessionRefresh).toHaveBeenCalledTimes(1);
    expect(api.installed).toHaveBeenCalledTimes(2); // at start and after the library
    fireEvent.focus(window);
    await advance(9_000);
    fireEvent.focus(window);
    await advance();
    expect(api.library).toHaveBeenCalledTimes(1);
    await advance(1_000);
    fail = true;
    fireEvent.focus(window);
    await advance();
    expect(api.library).toHaveBeenCalledTimes(2);
    expect(api.session).toHaveBeenCalledTimes(2); // a failed library load reads the session again
    fireEvent.focus(window);
    await advance();
    expect(api.library).toHaveBeenCalledTimes(3);
  });

  it("the catalog: again only after 5 minutes, on focus, visibility or opening the store", async () => {
    const { api } = mount();
    await advance();
    expect(api.catalog).toHaveBeenCalledTimes(1);
    fireEvent.focus(window);
    await advance(299_000);
    fireEvent.click(screen.getByRole("button", { name: /^Store/ }));
    await advance();
    expect(api.catalog).toHaveBeenCalledTimes(1);
    await advance(1_000);
    fireEvent(document, new Event("visibilitychange"));
    await advance();
    expect(api.catalog).toHaveBeenCalledTimes(2);
  });

  it("a second load does not start while one is in flight", async () => {
    const first = deferred();
    const { api } = mount({ answers: { catalog: () => first.promise } });
    await advance(400_000);
    fireEvent.focus(window);
    await advance();
    expect(api.catalog).toHaveBeenCalledTimes(1);
  });

  it("signing out forgets the library", async () => {
    const { api } = mount({ answers: { session: SIGNED_IN, sessionRefresh: SIGNED_IN, library: { items: [{}, {}] } } });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: /Library/ }));
    await advance();
    expect(screen.getByTestId("library").textContent).toContain("items: 2");
    expect(screen.getByRole("button", { name: /Library/ }).textContent).toContain("2");
    api.session.mockResolvedValue({ ...SIGNED_IN, signed_in: false, email: null });
    api.library.mockRejectedValue({ kind: "signed-out", message: "sign in to see your library" });
    await advance(10_000);
    fireEvent.focus(window);
    await advance();
    expect(screen.getByTestId("library").textContent).toContain("items: none");
    expect(screen.getByRole("button", { name: "Sign in" })).toBeTruthy();
  });

  it("events: progress replaces per slug and final stages refresh the installed list", async () => {
    const { api, emit } = mount();
    await advance();
    expect(api.installed).toHaveBeenCalledTimes(1);
    await emit("install-progress", { slug: "a", stage: "downloading", received: 1, total: 2 });
    await advance();
    expect(api.installed).toHaveBeenCalledTimes(1);
    await emit("install-progress", { slug: "a", stage: "done", received: 2, total: 2 });
    await emit("apps-state", { enabled: true, busy: true, apps: [] });
    await emit("apps-state", { enabled: true, busy: false, apps: [] });
    await advance();
    expect(api.installed).toHaveBeenCalledTimes(3);
  });

  it("overlapping refreshes of the installed list: the newest one's answer wins", async () => {
    const calls = [];
    const Probe = () => {
      const { installed, refreshInstalled } = useFrame();
      return (
        <button type="button" onClick={refreshInstalled}>
          installed: {installed ? installed.map((r) => r.version).join(",") : "none"}
        </button>
      );
    };
    mount({
      answers: {
        installed: () => {
          const answer = deferred();
          calls.push(answer);
          return answer.promise;
        },
      },
      screens: { ...SCREENS, screens: { store: Probe } },
    });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: /installed:/ }));
    fireEvent.click(screen.getByRole("button", { name: /installed:/ }));
    await advance();
    expect(calls).toHaveLength(3);
    calls[2].resolve([{ slug: "kodiak", version: "2.0" }]);
    await advance();
    calls[1].resolve([{ slug: "kodiak", version: "1.0" }]);
    calls[0].reject({ kind: "io", message: "late failure" });
    await advance();
    expect(screen.getByRole("button", { name: "installed: 2.0" })).toBeTruthy();
  });
});

describe("the stored event and the season", () => {
  const NOW_S = START / 1000;
  const event = { slug: "fall", name: "Fall", sale_name: "Fall Sale", tagline: null, starts_at: NOW_S - 10, ends_at: NOW_S + 86_400, theme: "spooky", banner_wide: null };

  it("a live catalog stores its event and wears its season, with the strip", async () => {
    const { storage } = mount({ answers: { catalog: { products: [], event, source: "live", fetched_at: 1 } } });
    await advance();
    expect(JSON.parse(storage.getItem(STORED_EVENT_KEY))).toEqual(event);
    expect(document.documentElement.getAttribute("data-season")).toBe("spooky");
    expect(screen.getByText("Fall Sale, until Nov 15.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Account" }));
    fireEvent.click(screen.getByRole("button", { name: "Shop the sale" }));
    await advance();
    expect(screen.getByText("edit: sale shelf: 1")).toBeTruthy();
  });

  it("a live catalog without an event removes the stored one; a fixture catalog keeps it", async () => {
    const stored = JSON.stringify(event);
    const live = mount({ storage: memoryStorage({ [STORED_EVENT_KEY]: stored }) });
    await advance();
    expect(live.storage.getItem(STORED_EVENT_KEY)).toBeNull();
    expect(document.documentElement.hasAttribute("data-season")).toBe(false);
    cleanup();
    const fixture = mount({
      storage: memoryStorage({ [STORED_EVENT_KEY]: stored }),
      answers: { catalog: { products: [], event: null, source: "fixture", fetched_at: 1 } },
    });
    await advance();
    expect(fixture.storage.getItem(STORED_EVENT_KEY)).toBe(stored);
  });

  it("before a catalog is held the stored event is worn, unless it has ended", async () => {
    mount({
      storage: memoryStorage({ [STORED_EVENT_KEY]: JSON.stringify({ ...event, tagline: "Frightfully good deals" }) }),
      answers: { catalog: () => new Promise(() => {}) },
    });
    await advance();
    expect(document.documentElement.getAttribute("data-season")).toBe("spooky");
    expect(screen.getByText("Fall Sale: Frightfully good deals")).toBeTruthy();
    cleanup();
    mount({
      storage: memoryStorage({ [STORED_EVENT_KEY]: JSON.stringify({ ...event, ends_at: NOW_S - 1 }) }),
      answers: { catalog: () => new Promise(() => {}) },
    });
    await advance();
    expect(document.documentElement.hasAttribute("data-season")).toBe(false);
    expect(screen.queryByRole("button", { name: "Shop the sale" })).toBeNull();
  });
});

describe("welcome and navigation", () => {
  it("a first start shows the welcome screen with a bare masthead; leaving it calls setup_done once", async () => {
    const { api } = mount({ answers: { appInfo: { ...APP_INFO, first_run: true } } });
    await advance();
    expect(screen.queryByRole("navigation", { name: "Sections" })).toBeNull();
    expect(screen.queryByRole("combobox", { name: "Search the shop" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Sign in" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Skip this and browse the store" }));
    await advance();
    expect(screen.getByRole("navigation", { name: "Sections" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Account" }));
    fireEvent.click(screen.getByRole("button", { name: /^Store/ }));
    await advance();
    expect(api.setupDone).toHaveBeenCalledTimes(1);
  });

  it("no welcome, no setup_done on a later start", async () => {
    const { api } = mount();
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Account" }));
    await advance();
    expect(api.setupDone).not.toHaveBeenCalled();
  });

  it("search: Enter opens the listing of the active hit", async () => {
    const hits = [
      { slug: "a321", title: "A321 Pro", vendor: "Vendor", kind: "aircraft" },
      { slug: "a350", title: "A350", vendor: "Vendor", kind: "aircraft" },
    ];
    const { api } = mount({ answers: { search: hits } });
    await advance();
    const input = screen.getByRole("combobox", { name: "Search the shop" });
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: "a" } });
    await advance(500);
    expect(api.search).not.toHaveBeenCalled();
    fireEvent.change(input, { target: { value: "a3" } });
    await advance(180);
    expect(api.search).toHaveBeenCalledWith("a3");
    expect(screen.getByRole("option", { name: /A321 Pro/ }).getAttribute("aria-selected")).toBe("true");
    expect(document.querySelectorAll(".search-hit-line")[0].textContent).toBe("Vendor, aircraft");
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "Enter" });
    await advance();
    expect(screen.getByText("listing: a350")).toBeTruthy();
    expect(input.value).toBe("");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("search: the list closes 120 ms after the input loses focus and reopens on focus", async () => {
    mount({ answers: { search: [{ slug: "x", title: "X", vendor: "V", kind: "scenery" }] } });
    await advance();
    const input = screen.getByRole("combobox", { name: "Search the shop" });
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: "xx" } });
    await advance(180);
    fireEvent.blur(input);
    await advance(119);
    expect(screen.getByRole("listbox")).toBeTruthy();
    await advance(1);
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.focus(input);
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("search: an answer that arrives after the box lost focus does not open the list", async () => {
    const answer = deferred();
    mount({ answers: { search: () => answer.promise } });
    await advance();
    const input = screen.getByRole("combobox", { name: "Search the shop" });
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: "kodiak" } });
    await advance(180);
    fireEvent.blur(input);
    await advance(500);
    answer.resolve([{ slug: "k", title: "Kodiak", vendor: "V", kind: "aircraft" }]);
    await advance();
    expect(screen.queryByRole("listbox")).toBeNull();
    // The hits are kept: coming back to the box shows them.
    fireEvent.focus(input);
    expect(screen.getByRole("option", { name: /Kodiak/ })).toBeTruthy();
  });

  it("search: a press elsewhere or Escape puts the list away, and a late answer does not bring it back", async () => {
    const late = deferred();
    const hit = { slug: "k", title: "Kodiak", vendor: "V", kind: "aircraft" };
    const answers = [[hit], late.promise, [hit]];
    mount({ answers: { search: () => answers.shift() } });
    await advance();
    const input = screen.getByRole("combobox", { name: "Search the shop" });
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: "ko" } });
    await advance(180);
    expect(screen.getByRole("listbox")).toBeTruthy();
    // The masthead is a drag region: a press on it keeps the focus in the box, yet closes the list.
    fireEvent.mouseDown(document.querySelector(".masthead"));
    expect(screen.queryByRole("listbox")).toBeNull();

    fireEvent.change(input, { target: { value: "kod" } });
    await advance(180);
    fireEvent.keyDown(input, { key: "Escape" });
    late.resolve([{ slug: "k2", title: "Kodiak 2", vendor: "V", kind: "aircraft" }]);
    await advance();
    expect(screen.queryByRole("listbox")).toBeNull();
    // Typing on asks again and shows the answer.
    fireEvent.change(input, { target: { value: "kodi" } });
    await advance(180);
    expect(screen.getByRole("listbox")).toBeTruthy();
  });

  it("the masthead shows the account when signed in and opens the account view", async () => {
    const screens = { ...SCREENS, screens: { ...SCREENS.screens, account: () => <p>account view</p> } };
    mount({ answers: { session: SIGNED_IN, sessionRefresh: SIGNED_IN }, screens });
    await advance();
    const button = screen.getByRole("button", { name: "Ada" });
    expect(button.getAttribute("title")).toBe("ada@example.com");
    expect(button.textContent).toContain("A");
    fireEvent.click(button);
    expect(screen.getByText("account view")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Account" }).getAttribute("aria-current")).toBe("page");
  });
});

describe("the focus after a control that changed what the window shows", () => {
  // Screens whose heading takes the focus from script, as the page's do, with the controls inside
  // them that go elsewhere; each screen's root is its own element, as the page's are.
  const Section = ({ title, children }) => (
    <div>
      <h1 tabIndex={-1}>{title}</h1>
      {children}
    </div>
  );
  function Store() {
    const { openListingSlug, openListing, setView } = useFrame();
    if (openListingSlug) return <Section key="listing" title={`Listing ${openListingSlug}`} />;
    return (
      <Section key="store" title="Store">
        <button type="button" onClick={() => setView("library")}>
          Open in Library
        </button>
        <button type="button" onClick={() => openListing("otter")}>
          View the listing
        </button>
      </Section>
    );
  }
  function Welcome() {
    const { setView } = useFrame();
    return (
      <Section title="Welcome">
        <button type="button" onClick={() => setView("store")}>
          Skip this and browse the store
        </button>
      </Section>
    );
  }
  const screens = { screens: { store: Store, library: () => <Section title="Library" /> }, Welcome, MigrationView: null };

  it.each([
    ["a section", "Open in Library", {}, "Library"],
    ["a listing page", "View the listing", {}, "Listing otter"],
    ["the store, from the welcome screen", "Skip this and browse the store", { appInfo: { ...APP_INFO, first_run: true } }, "Store"],
  ])("%s takes the focus at its heading", async (_, control, answers, heading) => {
    mount({ answers, screens });
    await advance();
    const button = screen.getByRole("button", { name: control });
    button.focus();
    fireEvent.click(button);
    await advance();
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: heading }));
  });
});

describe("signing out", () => {
  // An account screen that shows what the frame holds and signs out through it.
  function AccountProbe() {
    const { session, signOut, refreshSession } = useFrame();
    return (
      <div>
        <p>account: {session?.signed_in ? session.email : "signed out"}</p>
        <button type="button" onClick={refreshSession}>
          Ask again
        </button>
        {session?.signed_in ? (
          <button type="button" onClick={() => signOut()}>
            Sign out
          </button>
        ) : null}
      </div>
    );
  }
  const screens = { ...SCREENS, screens: { ...SCREENS.screens, account: AccountProbe } };
  const LOCKED = "could not remove Keychain entry: the keyring is locked and was not unlocked";
  // How the native side tells a sign-out the locked keyring kept, saved for the next start.
  const KEPT = { removed: false, held: true, message: LOCKED, keyring: "locked", unsaved: null, stuck: null };

  it("shows signed out at once on every screen while the keyring holds the answer back", async () => {
    const removal = deferred();
    const lateRefresh = deferred();
    const { api } = mount({
      answers: { session: SIGNED_IN, sessionRefresh: () => lateRefresh.promise, signOut: () => removal.promise },
      screens,
    });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Account" }));
    expect(screen.getByText("account: ada@example.com")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    expect(screen.getByText("account: signed out")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Sign in" })).toBeTruthy();
    // An answer asked for before the sign-out does not bring the account back, on any screen.
    lateRefresh.resolve(SIGNED_IN);
    await advance();
    expect(api.signOut).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: /Library/ }));
    fireEvent.click(screen.getByRole("button", { name: "Account" }));
    expect(screen.getByText("account: signed out")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Sign out" })).toBeNull();
    // The removal fails: the native side tells it by its event; the session is asked for again.
    api.session.mockResolvedValue(SIGNED_OUT);
    removal.reject({ kind: "io", message: `signed out on this PC, but ${LOCKED}` });
    await advance();
    expect(api.session).toHaveBeenCalledTimes(2);
    expect(screen.getByText("account: signed out")).toBeTruthy();
  });

  it("a removal that failed is told once wherever the user is, with what to do and a way to try again", async () => {
    const { api, emit } = mount({ screens });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: /Library/ }));
    await emit("sign-out", KEPT);
    const notice = screen.getByRole("article", { name: "Sign-out not finished" });
    expect(notice.textContent).toContain(
      "This PC is signed out, but your keyring is locked, so the sign-in is still in it: unlock the keyring and press Try again",
    );
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await advance();
    expect(api.signOut).toHaveBeenCalledTimes(1);
    // Closed, it stays away; the next failure is news again; a removal that works ends it.
    fireEvent.click(screen.getByRole("button", { name: "Close: Sign-out not finished" }));
    await advance(200);
    expect(screen.queryByRole("article", { name: "Sign-out not finished" })).toBeNull();
    await emit("sign-out", KEPT);
    expect(screen.getByRole("article", { name: "Sign-out not finished" })).toBeTruthy();
    await emit("sign-out", { removed: true, message: null });
    expect(screen.queryByRole("article", { name: "Sign-out not finished" })).toBeNull();
  });

  it("a sign-out that start-up could not finish is told though it happened before the page listened", async () => {
    const disk = "Read-only file system (os error 30)";
    const unsaved = `${LOCKED}, and the sign-out could not be saved (${disk})`;
    mount({ answers: { signOutState: { ...KEPT, held: false, message: unsaved, unsaved: disk } }, screens });
    await advance();
    const notice = screen.getByRole("article", { name: "Signed out until the Manager closes" });
    expect(notice.textContent).toContain("the sign-in comes back when the Manager next starts");
  });

  it("a new sign-in puts a failed sign-out's notice away for good", async () => {
    const { api, emit } = mount({ answers: { signOut: () => deferred().promise }, screens });
    await advance();
    await emit("sign-out", KEPT);
    expect(screen.getByRole("article", { name: "Sign-out not finished" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Account" }));
    api.session.mockResolvedValue(SIGNED_IN);
    api.sessionRefresh.mockResolvedValue(SIGNED_IN);
    fireEvent.click(screen.getByRole("button", { name: "Ask again" }));
    await advance();
    expect(screen.getByText("account: ada@example.com")).toBeTruthy();
    expect(screen.queryByRole("article", { name: "Sign-out not finished" })).toBeNull();
    // Signing that one out shows no word of the old failure.
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await advance();
    expect(screen.getByText("account: signed out")).toBeTruthy();
    expect(screen.queryByRole("article", { name: "Sign-out not finished" })).toBeNull();
  });
});

describe("sections and faults", () => {
  it("each section starts at its top", async () => {
    const screens = { ...SCREENS, screens: { ...SCREENS.screens, settings: () => <p>settings</p> } };
    mount({ screens });
    await advance();
    const view = document.querySelector("main.view");
    view.scrollTop = 800;
    fireEvent.click(screen.getByRole("button", { name: "Library" }));
    expect(view.scrollTop).toBe(0);
    view.scrollTop = 800;
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(view.scrollTop).toBe(0);
  });

  it("a screen that scrolls itself as it shows keeps its place: the store going to its shelf", async () => {
    const ShelfStore = () => {
      const { shelfRequest } = useFrame();
      useEffect(() => {
        if (shelfRequest > 0) document.querySelector("main.view").scrollTop = 640;
      }, [shelfRequest]);
      return <p>store</p>;
    };
    const SaleButton = () => (
      <button type="button" onClick={useFrame().shopTheSale}>
        shop the sale
      </button>
    );
    mount({ screens: { ...SCREENS, screens: { store: ShelfStore, library: SaleButton } } });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Library" }));
    fireEvent.click(screen.getByRole("button", { name: "shop the sale" }));
    expect(screen.getByText("store")).toBeTruthy();
    expect(document.querySelector("main.view").scrollTop).toBe(640);
  });

  it("a fault while drawing a screen shows the error note with a way to reload; the frame stays", async () => {
    const Broken = () => {
      throw new Error("cannot read the shelf");
    };
    const screens = { ...SCREENS, screens: { ...SCREENS.screens, library: Broken } };
    const spill = vi.spyOn(console, "error").mockImplementation(() => {});
    const reload = vi.fn();
    const location = window.location;
    Object.defineProperty(window, "location", { configurable: true, value: { ...location, reload } });
    try {
      mount({ screens });
      await advance();
      fireEvent.click(screen.getByRole("button", { name: "Library" }));
      expect(faultNote().textContent).toContain("Something went wrong");
      expect(screen.getByText("Cannot read the shelf")).toBeTruthy();
      // The press left the focus nowhere in particular: the keyboard starts again from the note.
      expect(document.activeElement).toBe(faultNote());
      fireEvent.click(screen.getByRole("button", { name: "Reload the page" }));
      expect(reload).toHaveBeenCalledTimes(1);
      // The rail still works, and another section draws again.
      fireEvent.click(screen.getByRole("button", { name: /^Store/ }));
      expect(screen.getByTestId("store")).toBeTruthy();
    } finally {
      Object.defineProperty(window, "location", { configurable: true, value: location });
      spill.mockRestore();
    }
  });
});

describe("the page loaded again in the same window", () => {
  // The window keeps the page's session storage when it loads the page again (its web process died);
  // a new window starts with an empty one.
  const SIGNED_IN_ANSWERS = { session: SIGNED_IN, sessionRefresh: SIGNED_IN, library: { items: [{}] } };
  const again = async (sectionStorage) => {
    cleanup();
    mount({ sectionStorage, answers: SIGNED_IN_ANSWERS });
    await advance();
  };
  const shownSection = () => document.querySelector('nav[aria-label="Sections"] [aria-current="page"]').textContent;

  it("opens the section that was showing, the library loaded for it", async () => {
    const { sectionStorage } = mount({ answers: SIGNED_IN_ANSWERS });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: /^Library/ }));
    await advance();
    await again(sectionStorage);
    expect(screen.getByTestId("library").textContent).toBe("items: 1");
    expect(shownSection()).toMatch(/^Library/);
  });

  it("a listing page that was open comes back as the store", async () => {
    const { sectionStorage } = mount({
      answers: { ...SIGNED_IN_ANSWERS, search: [{ slug: "x", title: "X", vendor: "V", kind: "scenery" }] },
    });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Account" }));
    const input = screen.getByRole("combobox", { name: "Search the shop" });
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: "xx" } });
    await advance(180);
    fireEvent.click(screen.getByRole("option", { name: /X/ }));
    await advance();
    expect(screen.getByText("listing: x")).toBeTruthy();
    await again(sectionStorage);
    expect(screen.getByText("listing: none")).toBeTruthy();
    expect(shownSection()).toMatch(/^Store/);
  });
});

describe("a screen's fault is not where the page comes back", () => {
  // The library fails to draw; the settings draw.
  const Broken = () => {
    throw new Error("cannot read the shelf");
  };
  const screens = { ...SCREENS, screens: { ...SCREENS.screens, library: Broken, settings: () => <p>settings</p> } };
  const shownSection = () => document.querySelector('nav[aria-label="Sections"] [aria-current="page"]').textContent;
  let spill;
  beforeEach(() => {
    spill = vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => spill.mockRestore());

  it.each([
    ["the page loaded again at once (Reload the page, or after the web process ended) opens the store", [], /^Store/],
    ["a section drawn after the fault is kept again", ["Settings"], /^Settings/],
    ["the failed section again, failing again, is not kept either", ["Settings", "Library"], /^Store/],
  ])("%s", async (_, then, section) => {
    const { sectionStorage } = mount({ screens, answers: { session: SIGNED_IN, sessionRefresh: SIGNED_IN } });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: /^Library/ }));
    await advance();
    expect(screen.getByText("Cannot read the shelf")).toBeTruthy();
    for (const name of then) {
      fireEvent.click(screen.getByRole("button", { name: new RegExp(`^${name}`) }));
      await advance();
    }
    cleanup();
    mount({ screens, sectionStorage, answers: { session: SIGNED_IN, sessionRefresh: SIGNED_IN } });
    await advance();
    expect(shownSection()).toMatch(section);
  });
});

describe("the error note takes the focus only from the failed screen or from nowhere", () => {
  // The store fails to draw once an apps-state event says so, as a background check may at any time.
  const Store = () => {
    const { appsState } = useFrame();
    if (appsState?.apps?.includes("broken")) throw new Error("cannot draw the store");
    return <button type="button">a store button</button>;
  };
  const screens = { ...SCREENS, screens: { ...SCREENS.screens, store: Store } };
  let spill;
  beforeEach(() => {
    spill = vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => spill.mockRestore());

  it.each([
    ["typing in the masthead's search: it stays there", () => screen.getByRole("combobox", { name: "Search the shop" }), false],
    ["on a button of the failed screen: the note", () => screen.getByRole("button", { name: "a store button" }), true],
    ["nowhere in particular: the note", () => document.body, true],
  ])("the focus %s", async (_, focused, noteTakes) => {
    const { emit } = mount({ screens });
    await advance();
    const element = focused();
    element.focus();
    if (element.tagName === "INPUT") fireEvent.change(element, { target: { value: "ot" } });
    await emit("apps-state", { enabled: true, busy: true, apps: ["broken"] });
    await advance();
    expect(screen.getByText("Cannot draw the store")).toBeTruthy();
    expect(document.activeElement).toBe(noteTakes ? faultNote() : element);
  });
});

describe("a fault gives way to the next navigation", () => {
  const NOW_S = START / 1000;
  const event = { slug: "fall", name: "Fall", sale_name: "Fall Sale", tagline: null, starts_at: NOW_S - 10, ends_at: NOW_S + 86_400, theme: "", banner_wide: null };
  const answers = {
    catalog: { products: [], event, source: "live", fetched_at: 1 },
    search: [
      { slug: "broken", title: "Broken", vendor: "V", kind: "aircraft" },
      { slug: "fine", title: "Fine", vendor: "V", kind: "aircraft" },
    ],
  };
  // The store draws every listing page but one; the welcome screen fails when asked to.
  const Store = () => {
    const { openListingSlug, storeEdit } = useFrame();
    if (openListingSlug === "broken") throw new Error("cannot read the listing");
    return (
      <p>
        listing: {openListingSlug ?? "none"} edit: {storeEdit}
      </p>
    );
  };
  const BrokenWelcome = () => {
    throw new Error("cannot draw the first start");
  };
  const screens = { ...SCREENS, screens: { ...SCREENS.screens, store: Store }, Welcome: BrokenWelcome };

  // Picks the search hit with that title (the list shows once two characters are typed).
  const pick = async (title) => {
    const input = screen.getByRole("combobox", { name: "Search the shop" });
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: "xx" } });
    await advance(180);
    fireEvent.mouseDown(screen.getByRole("option", { name: new RegExp(title) }));
    fireEvent.click(screen.getByRole("option", { name: new RegExp(title) }));
    await advance();
  };

  let spill;
  beforeEach(() => {
    spill = vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => spill.mockRestore());

  it.each([
    ["the rail's Store, the section already shown", () => fireEvent.click(screen.getByRole("button", { name: /^Store/ })), "none"],
    ["another listing page, from the search", () => pick("Fine"), "fine"],
    ["the season strip's Shop the sale", () => fireEvent.click(screen.getByRole("button", { name: "Shop the sale" })), "none"],
  ])("a listing page's fault, then %s", async (_, go, shown) => {
    mount({ answers, screens });
    await advance();
    await pick("Broken");
    expect(screen.getByText("Cannot read the listing")).toBeTruthy();
    expect(document.activeElement).toBe(faultNote());
    await go();
    await advance();
    expect(faultNote()).toBeNull();
    expect(screen.getByText(new RegExp(`^listing: ${shown} edit`))).toBeTruthy();
  });

  it("the welcome screen's fault: the note takes the focus, and Shop the sale leaves it for the store", async () => {
    mount({ answers: { ...answers, appInfo: { ...APP_INFO, first_run: true } }, screens });
    await advance();
    expect(screen.getByText("Cannot draw the first start")).toBeTruthy();
    expect(document.activeElement).toBe(faultNote());
    fireEvent.click(screen.getByRole("button", { name: "Shop the sale" }));
    await advance();
    expect(faultNote()).toBeNull();
    expect(screen.getByText("listing: none edit: sale")).toBeTruthy();
  });
});

describe("window operations", () => {
  it("the masthead moves the window; a double press toggles maximize; controls keep their presses", async () => {
    const { windowOps } = mount();
    await advance();
    const masthead = document.querySelector(".masthead");
    fireEvent.mouseDown(masthead, { button: 0, detail: 1 });
    expect(windowOps.startDragging).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(masthead, { button: 0, detail: 2 });
    expect(windowOps.toggleMaximize).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(screen.getByRole("img", { name: "DarodeVev Manager" }), { button: 0, detail: 1 });
    expect(windowOps.startDragging).toHaveBeenCalledTimes(2);
    fireEvent.mouseDown(screen.getByRole("combobox", { name: "Search the shop" }), { button: 0, detail: 1 });
    fireEvent.mouseDown(screen.getByRole("button", { name: "Sign in" }), { button: 0, detail: 1 });
    fireEvent.mouseDown(masthead, { button: 2, detail: 1 });
    expect(windowOps.startDragging).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole("button", { name: "Minimize" })).toBeNull();
    expect(masthead.classList.contains("masthead-mac")).toBe(true);
  });

  it("the curtain is a drag region too", async () => {
    const { windowOps } = mount({ answers: { updateState: status({ holding: true }) } });
    await advance();
    fireEvent.mouseDown(curtain(), { button: 0, detail: 1 });
    expect(windowOps.startDragging).toHaveBeenCalledTimes(1);
  });

  it("on other platforms the masthead carries the window buttons", async () => {
    const { windowOps } = mount({ answers: { appInfo: { ...APP_INFO, platform: "windows" } } });
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
    fireEvent.click(screen.getByRole("button", { name: "Maximize" }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(windowOps.minimize).toHaveBeenCalledTimes(1);
    expect(windowOps.toggleMaximize).toHaveBeenCalledTimes(1);
    expect(windowOps.close).toHaveBeenCalledTimes(1);
    expect(windowOps.startDragging).not.toHaveBeenCalled();
    expect(document.querySelector(".masthead").classList.contains("masthead-mac")).toBe(false);
  });
});

describe("notices", () => {
  it("the Manager's update: install, a failed action's text, closing it for that version", async () => {
    const { api, emit } = mount({
      answers: { updateInstall: () => Promise.reject({ kind: "io", message: "an update operation is already in progress" }) },
    });
    await advance();
    await emit("update-state", status({ status: "available", version: "0.3.0", seq: 8 }));
    const notices = screen.getByRole("status", { name: "Notifications" });
    expect(notices.textContent).toContain("Manager 0.3.0 is ready");
    fireEvent.click(screen.getByRole("button", { name: "Install and restart" }));
    await advance();
    expect(api.updateInstall).toHaveBeenCalledTimes(1);
    expect(notices.textContent).toContain("An update operation is already in progress.");
    fireEvent.click(screen.getByRole("button", { name: "Close: Manager 0.3.0 is ready" }));
    await advance(199);
    expect(notices.textContent).toContain("Manager 0.3.0 is ready");
    await advance(1);
    expect(notices.textContent).toBe("");
    await emit("update-state", status({ status: "available", version: "0.3.0", seq: 9 }));
    expect(notices.textContent).toBe("");
    await emit("update-state", status({ status: "available", version: "0.3.1", seq: 10 }));
    expect(notices.textContent).toContain("Manager 0.3.1 is ready");
  });

  // A sign-out the locked keyring holds back, as the event tells it.
  const KEPT_LOCKED = {
    removed: false,
    held: true,
    message: "the keyring is locked",
    keyring: "locked",
    unsaved: null,
    stuck: null,
  };

  it("Escape closes the notice that holds the focus: the focus goes to the next notice, then where it came from", async () => {
    const { emit } = mount({ answers: { signOut: () => deferred().promise } });
    await advance();
    await emit("update-state", status({ status: "available", version: "0.3.0", seq: 8 }));
    await emit("sign-out", KEPT_LOCKED);
    const rail = screen.getByRole("button", { name: /Library/ });
    rail.focus();
    screen.getByRole("button", { name: "Install and restart" }).focus();
    fireEvent.keyDown(document.activeElement, { key: "Escape" });
    expect(document.activeElement).toBe(
      within(screen.getByRole("article", { name: "Sign-out not finished" })).getByRole("button", { name: "Try again" }),
    );
    fireEvent.keyDown(document.activeElement, { key: "Escape" });
    expect(document.activeElement).toBe(rail);
    await advance(200);
    expect(screen.getByRole("status", { name: "Notifications" }).textContent).toBe("");
  });

  it("Try again keeps the focus while it runs, and a notice that goes away gives it back", async () => {
    const removal = deferred();
    const { api, emit } = mount({ answers: { signOut: () => removal.promise } });
    await advance();
    await emit("sign-out", KEPT_LOCKED);
    const rail = screen.getByRole("button", { name: /Library/ });
    rail.focus();
    const again = screen.getByRole("button", { name: "Try again" });
    again.focus();
    fireEvent.click(again);
    await advance();
    expect(isBusy(again)).toBe(true);
    expect(document.activeElement).toBe(again);
    fireEvent.click(again);
    await advance();
    expect(api.signOut).toHaveBeenCalledTimes(1);
    // The sign-out finished: its notice goes, and the focus with it back to where the user was.
    await act(async () => removal.resolve(null));
    await emit("sign-out", { removed: true, message: null });
    expect(screen.queryByRole("article", { name: "Sign-out not finished" })).toBeNull();
    expect(document.activeElement).toBe(rail);
  });

  it("an updating app shows its progress in percent", async () => {
    const { emit } = mount();
    await advance();
    await emit("apps-state", {
      enabled: true,
      busy: true,
      apps: [{ slug: "wx", name: "TarnelWx", installed: "1.0", latest: "1.1", status: "updating", message: null, at: 1 }],
    });
    await emit("install-progress", { slug: "wx", stage: "downloading", received: 1_024, total: 3_072 });
    const notice = screen.getByRole("article", { name: "Updating TarnelWx" });
    expect(notice.textContent).toContain("33%");
    expect(notice.textContent).toContain("Downloading, 1 KB of 3 KB.");
    expect(notice.querySelector("[role=progressbar]").getAttribute("aria-valuenow")).toBe("33");
  });
});
