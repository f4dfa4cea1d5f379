import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import Library from "./Library.jsx";
import { lookCache } from "./looks.js";
import { deferred } from "../test/fakes.js";
import { isBusy, renderInFrame } from "../test/frame.jsx";

const MB = 1024 * 1024;

const kodiak = {
  entitlement_id: "ent-kodiak",
  purchased_at: 1_700_000_000,
  product: { slug: "kodiak", title: "Kodiak 100", vendor: "Northwind", sims: ["xp12", "msfs2020"], version: "2.0", kind: "aircraft", cover: null },
  download: { url: "https://shop.test/f/kodiak.zip", sha256: "ab", size: 4 * MB, kind: "zip", quiet_args: null, app: null },
  install: null,
};
const harbour = {
  entitlement_id: "ent-harbour",
  purchased_at: 1_700_000_000,
  product: { slug: "harbour", title: "Harbour Scenery", vendor: "Quay", sims: ["xp12"], version: "1.0", kind: "scenery", cover: null },
  download: null,
  install: null,
};
const kodiakRecord = {
  slug: "kodiak",
  version: "2.0",
  kind: "zip",
  sim: "xp12",
  target: "/home/pilot/X-Plane 12/Aircraft",
  placed: ["Kodiak 100"],
  uninstall: [],
  path: "/home/pilot/X-Plane 12/Aircraft (Aircraft)",
  sha256: "ab",
  installed_at: 1_700_000_100,
  app: null,
  quiet_args: null,
};

function fakeApi(over = {}) {
  return {
    installPlan: vi.fn(),
    installProduct: vi.fn(),
    installCancel: vi.fn(async () => null),
    uninstallProduct: vi.fn(),
    openInstalled: vi.fn(async () => null),
    openInBrowser: vi.fn(async () => null),
    productLook: vi.fn(),
    productLaunch: vi.fn(),
    ...over,
  };
}

function fakeFrame(over = {}) {
  return {
    api: fakeApi(),
    appInfo: { platform: "macos", version: "0.2.38", shop_url: "https://shop.test" },
    session: { signed_in: true, email: "pilot@example.com" },
    library: { items: [kodiak], source: "live", fetched_at: 1 },
    libraryError: null,
    libraryLoading: false,
    loadLibrary: vi.fn(),
    installed: [],
    refreshInstalled: vi.fn(),
    progress: {},
    appsState: null,
    setView: vi.fn(),
    openListing: vi.fn(),
    nowMs: () => 1_700_000_500_000,
    ...over,
  };
}

const show = (frame) => renderInFrame(<Library />, frame);

const row = (title) => screen.getByRole("article", { name: title });

afterEach(() => {
  cleanup();
  lookCache.clear();
});

describe("library screen", () => {
  it("installs for the simulator chosen from the plan, follows the progress and cancels without a word", async () => {
    const user = userEvent.setup();
    const api = fakeApi({
      installPlan: vi.fn(async () => ({
        slug: "kodiak",
        kind: "zip",
        size: 4 * MB,
        options: [
          { sim: "xp12", label: "X-Plane 12", folder: "/home/pilot/X-Plane 12/Aircraft", what: "Aircraft", supported: true },
          { sim: "msfs2020", label: "MSFS 2020", folder: null, what: null, supported: false },
        ],
        installing: false,
      })),
    });
    const install = deferred();
    api.installProduct.mockReturnValue(install.promise);
    const { frame, update } = show(fakeFrame({ api }));

    expect(screen.getByText("1 product")).toBeTruthy();
    await user.click(within(row("Kodiak 100")).getByRole("button", { name: "Install (4.0 MB)" }));

    expect(await screen.findByText("Which simulator is this install for?")).toBeTruthy();
    expect(screen.getByText("The Manager cannot install for MSFS 2020 yet; download it from the shop.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Install for MSFS 2020" }).disabled).toBe(true);
    expect(api.installProduct).not.toHaveBeenCalled();

    await user.click(screen.getByRole("button", { name: "Install for X-Plane 12" }));
    expect(api.installProduct).toHaveBeenCalledWith("kodiak", "xp12");
    expect(screen.queryByText("Which simulator is this install for?")).toBeNull();
    expect(isBusy(within(row("Kodiak 100")).getByRole("button", { name: "Working" }))).toBe(true);

    update({ progress: { kodiak: { slug: "kodiak", stage: "downloading", received: MB, total: 4 * MB, message: null } } });
    const bar = within(row("Kodiak 100")).getByRole("progressbar", { name: "Downloading" });
    expect(bar.getAttribute("aria-valuenow")).toBe("25");
    expect(screen.getByText("1.0 MB of 4.0 MB")).toBeTruthy();
    expect(within(row("Kodiak 100")).queryByRole("button", { name: "Working" })).toBeNull();

    await user.click(within(row("Kodiak 100")).getByRole("button", { name: "Cancel" }));
    expect(api.installCancel).toHaveBeenCalledWith("kodiak");

    update({ progress: { kodiak: { slug: "kodiak", stage: "cancelled", received: 0, total: null, message: null } } });
    install.reject({ kind: "cancelled", message: "cancelled" });
    expect(await within(row("Kodiak 100")).findByRole("button", { name: "Install (4.0 MB)" })).toBeTruthy();
    expect(within(row("Kodiak 100")).queryByText(/cancelled/i)).toBeNull();
    expect(row("Kodiak 100").dataset.stage).toBe("cancelled");
    expect(frame.refreshInstalled).not.toHaveBeenCalled();
  });

  it("installs at once when the plan has one usable option, and reports the change", async () => {
    const user = userEvent.setup();
    const api = fakeApi({
      installPlan: vi.fn(async () => ({
        slug: "kodiak",
        kind: "zip",
        size: 4 * MB,
        options: [{ sim: "xp12", label: "X-Plane 12", folder: "/X/Aircraft", what: "Aircraft", supported: true }],
        installing: false,
      })),
      installProduct: vi.fn(async () => kodiakRecord),
    });
    const { frame, update } = show(fakeFrame({ api }));
    await user.click(screen.getByRole("button", { name: "Install (4.0 MB)" }));
    await vi.waitFor(() => expect(frame.refreshInstalled).toHaveBeenCalledTimes(1));
    expect(api.installProduct).toHaveBeenCalledWith("kodiak", "xp12");
    expect(screen.queryByText("Which simulator is this install for?")).toBeNull();

    update({ installed: [kodiakRecord], progress: { kodiak: { slug: "kodiak", stage: "done", received: 0, total: null, message: "x" } } });
    expect(within(row("Kodiak 100")).getByText("Installed 2.0")).toBeTruthy();
    expect(screen.getByText("Installed in /home/pilot/X-Plane 12/Aircraft")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Open folder" })).toBeTruthy();
  });

  it("shows a failed install's message", async () => {
    const user = userEvent.setup();
    const message = "the downloaded file does not match what the shop published";
    const api = fakeApi({
      installPlan: vi.fn(async () => ({
        slug: "kodiak",
        kind: "zip",
        size: 4 * MB,
        options: [{ sim: "xp12", label: "X-Plane 12", folder: "/X/Aircraft", what: "Aircraft", supported: true }],
        installing: false,
      })),
      installProduct: vi.fn(async () => {
        throw { kind: "io", message };
      }),
    });
    const { update } = show(fakeFrame({ api }));
    await user.click(screen.getByRole("button", { name: "Install (4.0 MB)" }));
    const text = "The downloaded file does not match what the shop published";
    expect(await within(row("Kodiak 100")).findByText(text)).toBeTruthy();

    // The final event says the same; the row says it once.
    update({ progress: { kodiak: { slug: "kodiak", stage: "failed", received: 0, total: null, message } } });
    expect(within(row("Kodiak 100")).getAllByText(text)).toHaveLength(1);
    expect(row("Kodiak 100").dataset.stage).toBe("failed");
  });

  it("Install pressed twice starts one install: the row is busy from the first press, while the plan is asked", async () => {
    const plan = deferred();
    const api = fakeApi({ installPlan: vi.fn(() => plan.promise), installProduct: vi.fn(() => new Promise(() => {})) });
    show(fakeFrame({ api }));
    const button = within(row("Kodiak 100")).getByRole("button", { name: "Install (4.0 MB)" });
    fireEvent.click(button);
    fireEvent.click(button);
    const working = within(row("Kodiak 100")).getByRole("button", { name: "Working" });
    expect(isBusy(working)).toBe(true);
    fireEvent.click(working);
    await act(async () =>
      plan.resolve({
        slug: "kodiak",
        kind: "zip",
        size: 4 * MB,
        options: [{ sim: "xp12", label: "X-Plane 12", folder: "/X/Aircraft", what: "Aircraft", supported: true }],
        installing: false,
      }),
    );
    expect(api.installPlan).toHaveBeenCalledTimes(1);
    expect(api.installProduct).toHaveBeenCalledTimes(1);
    expect(isBusy(within(row("Kodiak 100")).getByRole("button", { name: "Working" }))).toBe(true);
  });

  it("a plan that asks for a choice ends the busy state", async () => {
    const plan = deferred();
    const api = fakeApi({ installPlan: vi.fn(() => plan.promise) });
    show(fakeFrame({ api }));
    fireEvent.click(within(row("Kodiak 100")).getByRole("button", { name: "Install (4.0 MB)" }));
    await act(async () =>
      plan.resolve({
        slug: "kodiak",
        kind: "zip",
        size: 4 * MB,
        options: [
          { sim: "xp12", label: "X-Plane 12", folder: "/X/Aircraft", what: "Aircraft", supported: true },
          { sim: "xp11", label: "X-Plane 11", folder: "/X11/Aircraft", what: "Aircraft", supported: true },
        ],
        installing: false,
      }),
    );
    expect(screen.getByText("Which simulator is this install for?")).toBeTruthy();
    expect(within(row("Kodiak 100")).getByRole("button", { name: "Install (4.0 MB)" }).disabled).toBe(false);
  });

  it("a failed plan becomes the row's problem", async () => {
    const user = userEvent.setup();
    const api = fakeApi({ installPlan: vi.fn(async () => Promise.reject({ kind: "invalid", message: "that product is not in your library" })) });
    show(fakeFrame({ api }));
    await user.click(screen.getByRole("button", { name: "Install (4.0 MB)" }));
    expect(await screen.findByText("That product is not in your library")).toBeTruthy();
    expect(api.installProduct).not.toHaveBeenCalled();
  });

  it("removes through the confirmation dialog and words the result", async () => {
    const user = userEvent.setup();
    const removal = deferred();
    const api = fakeApi({ uninstallProduct: vi.fn(() => removal.promise) });
    const { frame } = show(fakeFrame({ api, installed: [kodiakRecord] }));

    await user.click(within(row("Kodiak 100")).getByRole("button", { name: "Remove" }));
    const dialog = screen.getByRole("dialog", { name: "Remove Kodiak 100?" });
    expect(within(dialog).getByText("Only what the Manager placed in the simulator folder is deleted.")).toBeTruthy();

    // "Keep it" closes it without removing anything.
    await user.click(within(dialog).getByRole("button", { name: "Keep it" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(api.uninstallProduct).not.toHaveBeenCalled();

    await user.click(within(row("Kodiak 100")).getByRole("button", { name: "Remove" }));
    await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Remove Kodiak 100" }));
    expect(api.uninstallProduct).toHaveBeenCalledWith("kodiak");
    expect(within(row("Kodiak 100")).getByRole("progressbar", { name: "Removing Kodiak 100" })).toBeTruthy();
    expect(within(row("Kodiak 100")).queryByRole("button", { name: "Remove" })).toBeNull();

    removal.resolve({ slug: "kodiak", kind: "zip", removed: true, opened_windows: false, note: null });
    const said = await screen.findByText("Kodiak 100 was removed from the simulator folder.");
    // A success reads as one, not in the colour of a fault.
    expect(said.className).toBe("lib-message ok");
    expect(frame.refreshInstalled).toHaveBeenCalledTimes(1);
  });

  it("a failed removal shows its message and keeps the buttons", async () => {
    const user = userEvent.setup();
    const api = fakeApi({
      uninstallProduct: vi.fn(async () => Promise.reject({ kind: "io", message: "could not remove /x: busy (is the simulator running?)" })),
    });
    show(fakeFrame({ api, installed: [kodiakRecord] }));
    await user.click(screen.getByRole("button", { name: "Remove" }));
    await user.click(screen.getByRole("button", { name: "Remove Kodiak 100" }));
    const said = await screen.findByText("Could not remove /x: busy (is the simulator running?)");
    expect(said.className).toBe("lib-problem");
    expect(screen.getByRole("button", { name: "Remove" })).toBeTruthy();
  });

  it("opens the folder of an installed product and words a refusal", async () => {
    const user = userEvent.setup();
    const api = fakeApi({ openInstalled: vi.fn(async () => Promise.reject({ kind: "invalid", message: "not installed by the Manager" })) });
    show(fakeFrame({ api, installed: [kodiakRecord] }));
    await user.click(screen.getByRole("button", { name: "Open folder" }));
    expect(api.openInstalled).toHaveBeenCalledWith("kodiak");
    expect(await screen.findByText("Not installed by the Manager")).toBeTruthy();
  });

  it("an item without a download points to the shop and ignores a record", async () => {
    const user = userEvent.setup();
    const frame = fakeFrame({ library: { items: [harbour], source: "live" }, installed: [{ ...kodiakRecord, slug: "harbour" }] });
    show(frame);
    const harbourRow = row("Harbour Scenery");
    expect(within(harbourRow).getByText("Not installed")).toBeTruthy();
    expect(within(harbourRow).getByText("No compatible download is available for this operating system.")).toBeTruthy();
    await user.click(within(harbourRow).getByRole("button", { name: "Open on shop.test" }));
    expect(frame.api.openInBrowser).toHaveBeenCalledWith("/account/library");
  });

  it("the title opens the product's listing page", async () => {
    const user = userEvent.setup();
    const frame = fakeFrame();
    show(frame);
    await user.click(screen.getByRole("link", { name: "Kodiak 100" }));
    expect(frame.openListing).toHaveBeenCalledWith("kodiak");
  });

  it("shows the product's cover, or the store's labelled stand-in photograph without one", () => {
    const covered = { ...harbour, product: { ...harbour.product, cover: "https://shop.test/c/harbour.webp" } };
    show(fakeFrame({ library: { items: [kodiak, covered], source: "live" } }));
    const art = (title) => row(title).querySelector(".lib-art");
    expect(art("Kodiak 100").querySelector("img").getAttribute("src")).toContain("sunset-a350");
    expect(within(art("Kodiak 100")).getByText("Editorial photo").title).toBe(
      "General flight sim photo, not a screenshot of this product",
    );
    expect(art("Harbour Scenery").querySelector("img").getAttribute("src")).toBe("https://shop.test/c/harbour.webp");
    expect(within(art("Harbour Scenery")).queryByText("Editorial photo")).toBeNull();
  });

  it("a row waits behind its skeleton until this PC's installed list is known", () => {
    const { update } = show(fakeFrame({ installed: null }));
    expect(screen.getByRole("status", { name: "Checking this PC for Kodiak 100" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Install (4.0 MB)" })).toBeNull();
    update({ installed: [] });
    // Still held: the skeleton stays its minimum time before the content shows.
    expect(screen.getByRole("status", { name: "Checking this PC for Kodiak 100" })).toBeTruthy();
  });

  it("a program's row asks for its look and disables its buttons while it runs", async () => {
    const item = { ...kodiak, download: { ...kodiak.download, kind: "installer", app: "KodiakApp", quiet_args: "/S" } };
    const record = { ...kodiakRecord, kind: "installer", target: null, uninstall: ["HKLM\\Kodiak"] };
    const api = fakeApi({
      productLook: vi.fn(async () => ({ slug: "kodiak", app: "KodiakApp", running: true, exe: "C:\\Apps\\Kodiak\\Kodiak.exe" })),
    });
    vi.useFakeTimers();
    try {
      show(fakeFrame({ api, library: { items: [item], source: "live" }, installed: [record] }));
      expect(screen.getByRole("status", { name: "Checking this PC for Kodiak 100" })).toBeTruthy();
      // The look's answer arrives; the skeleton then holds and crosses before the content stands alone.
      await act(async () => {});
      act(() => vi.advanceTimersByTime(450 + 320));
    } finally {
      vi.useRealTimers();
    }
    const open = screen.getByRole("button", { name: "Open" });
    expect(api.productLook).toHaveBeenCalledWith("kodiak");
    expect(open.disabled).toBe(true);
    expect(open.title).toBe("Close Kodiak 100 first");
    expect(screen.getByText("Installed in C:\\Apps\\Kodiak")).toBeTruthy();
    expect(screen.getByText("Kodiak 100 is open")).toBeTruthy();
  });
});

describe("library head and load", () => {
  const OFFLINE = { kind: "network", message: "the shop could not be reached" };

  it("a load error shows its note with the shop's library and Try again", async () => {
    const user = userEvent.setup();
    const frame = fakeFrame({ library: null, libraryError: { kind: "network", message: "the shop could not be reached" } });
    show(frame);
    expect(screen.getByText("Offline")).toBeTruthy();
    expect(screen.queryByRole("status", { name: "Loading your library" })).toBeNull();
    // One row of buttons, the note's own, so that they keep its spacing and wrap in a narrow window.
    const actions = [...document.querySelectorAll(".note-actions")];
    expect(actions).toHaveLength(1);
    expect([...actions[0].children].map((b) => [b.tagName, b.textContent])).toEqual([
      ["BUTTON", "Open your library on shop.test"],
      ["BUTTON", "Try again"],
    ]);
    await user.click(screen.getByRole("button", { name: "Open your library on shop.test" }));
    expect(frame.api.openInBrowser).toHaveBeenCalledWith("/account/library");
    await user.click(screen.getByRole("button", { name: "Try again" }));
    expect(frame.loadLibrary).toHaveBeenCalledWith({ force: true });
  });

  it.each([
    ["the library comes: Refresh", { library: { items: [kodiak], source: "live", fetched_at: 2 } }, "Refresh"],
    ["it fails again: the new note's Try again", { libraryError: OFFLINE }, "Try again"],
  ])("after Try again the loading stand-in holds the focus, then %s", async (_, outcome, next) => {
    const { update } = show(fakeFrame({ library: null, libraryError: OFFLINE }));
    const again = screen.getByRole("button", { name: "Try again" });
    again.focus();
    fireEvent.click(again);
    update({ libraryError: null, libraryLoading: true });
    await vi.waitFor(() =>
      expect(document.activeElement).toBe(screen.getByRole("status", { name: "Loading your library" })),
    );
    update({ libraryLoading: false, ...outcome });
    await vi.waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: next })));
  });

  it("waits for the library behind its skeleton, and Refresh reloads it", async () => {
    const user = userEvent.setup();
    const { frame, update } = show(fakeFrame({ library: null, libraryLoading: true }));
    expect(screen.getByRole("status", { name: "Loading your library" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Refresh/ })).toBeNull();

    update({ library: { items: [], source: "fixture" }, libraryLoading: false });
    expect(screen.getByText("0 products, sample data")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Refresh" }));
    expect(frame.loadLibrary).toHaveBeenCalledWith({ force: true });
    update({ libraryLoading: true });
    const refreshing = screen.getByRole("button", { name: "Refreshing" });
    expect(isBusy(refreshing)).toBe(true);
    await user.click(refreshing);
    expect(frame.loadLibrary).toHaveBeenCalledTimes(1);
  });

  it("an empty library says where products come from", () => {
    show(fakeFrame({ library: { items: [], source: "live" } }));
    expect(screen.getByRole("heading", { name: "Nothing here yet" })).toBeTruthy();
    expect(screen.getByText(/shop\.test/)).toBeTruthy();
  });

  it("a release-feed app row: checking, then its state, buttons and removal in the same row frame", async () => {
    const status = deferred();
    const app = {
      entitlement_id: "ent-wx",
      purchased_at: 1_700_000_000,
      product: { slug: "tarnelwx-msfs-2024", title: "TarnelWX", vendor: "Tarnel", sims: ["msfs2024"], version: "3.1", kind: "weather", cover: null },
      download: null,
      install: { kind: "feed", name: "TarnelWX" },
    };
    const answer = {
      installed: { version: "3.1", dir: "C:/Apps/TarnelWX" },
      latest: "3.1",
      update_available: false,
      running: false,
      installing: false,
      can_choose_location: false,
      size: 2 * MB,
    };
    const api = fakeApi({
      appStatus: vi.fn(() => status.promise),
      uninstallProduct: vi.fn(async () => ({ slug: app.product.slug, kind: "app", removed: true, opened_windows: false, note: null })),
    });
    const { frame } = show(fakeFrame({ api, library: { items: [app], source: "live" } }));
    expect(within(row("TarnelWX")).getByRole("status", { name: "Checking this PC for TarnelWX" })).toBeTruthy();
    await act(async () => status.resolve(answer));
    expect(await within(row("TarnelWX")).findByText("Installed in C:/Apps/TarnelWX")).toBeTruthy();
    expect(within(row("TarnelWX")).getByText("Installed 3.1")).toBeTruthy();
    fireEvent.click(within(row("TarnelWX")).getByRole("button", { name: "Remove" }));
    fireEvent.click(within(screen.getByRole("dialog", { name: "Remove TarnelWX?" })).getByRole("button", { name: "Remove TarnelWX" }));
    const said = await within(row("TarnelWX")).findByText("TarnelWX was removed from this PC.");
    expect(said.className).toBe("lib-message ok");
    expect(frame.refreshInstalled).toHaveBeenCalledTimes(1);
  });

  it("signed out, it offers to sign in", async () => {
    const user = userEvent.setup();
    // The shop is named by its host alone, as on the other screens, even when its address has a port.
    const appInfo = { platform: "macos", version: "0.2.38", shop_url: "https://shop.test:8443" };
    const frame = fakeFrame({ session: { signed_in: false }, library: null, appInfo });
    show(frame);
    expect(screen.getByText("Your library")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Sign in on shop.test" }));
    expect(frame.setView).toHaveBeenCalledWith("account");
  });
});

describe("the focus follows the row", () => {
  const plan = (options) => ({ slug: "kodiak", kind: "zip", size: 4 * MB, options, installing: false });
  const XP12 = { sim: "xp12", label: "X-Plane 12", folder: "/X/Aircraft", what: "Aircraft", supported: true };
  const MSFS = { sim: "msfs2020", label: "MSFS 2020", folder: null, what: null, supported: false };
  const stage = (name, extra = {}) => ({
    kodiak: { slug: "kodiak", stage: name, received: 0, total: null, message: null, ...extra },
  });
  const focused = () => document.activeElement;

  it("an install by keyboard: the choice's first option, the busy button, Cancel, the stage, the new button", async () => {
    const user = userEvent.setup();
    const install = deferred();
    const api = fakeApi({
      installPlan: vi.fn(async () => plan([MSFS, XP12])),
      installProduct: vi.fn(() => install.promise),
    });
    const { update } = show(fakeFrame({ api }));
    const r = within(row("Kodiak 100"));

    r.getByRole("button", { name: "Install (4.0 MB)" }).focus();
    await user.keyboard("{Enter}");
    // The choice opens at its first option that can be pressed, not past the list.
    await vi.waitFor(() => expect(focused()).toBe(r.getByRole("button", { name: "Install for X-Plane 12" })));
    await user.keyboard("{Enter}");
    expect(api.installProduct).toHaveBeenCalledWith("kodiak", "xp12");
    // The choice went with the press; the row's button holds the focus, busy, and ignores presses.
    const working = r.getByRole("button", { name: "Working" });
    await vi.waitFor(() => expect(focused()).toBe(working));
    expect(isBusy(working)).toBe(true);
    await user.keyboard("{Enter}");
    expect(api.installPlan).toHaveBeenCalledTimes(1);

    await act(async () => update({ progress: stage("downloading", { received: MB, total: 4 * MB }) }));
    expect(focused()).toBe(r.getByRole("button", { name: "Cancel" }));
    // Nothing to press while the file is checked: the running stage holds the focus.
    await act(async () => update({ progress: stage("verifying") }));
    expect(focused()).toBe(row("Kodiak 100").querySelector(".lib-progress"));
    await act(async () => update({ progress: stage("done"), installed: [kodiakRecord] }));
    await act(async () => install.resolve(kodiakRecord));
    expect(focused()).toBe(r.getByRole("button", { name: "Open folder" }));
  });

  it("Not now and a cancelled download give the focus back to the row's Install", async () => {
    const user = userEvent.setup();
    const first = deferred();
    const api = fakeApi({
      installPlan: vi
        .fn()
        .mockResolvedValueOnce(plan([XP12, { ...XP12, sim: "xp11", label: "X-Plane 11" }]))
        .mockResolvedValue(plan([XP12])),
      installProduct: vi.fn(() => first.promise),
    });
    const { update } = show(fakeFrame({ api }));
    const r = within(row("Kodiak 100"));

    r.getByRole("button", { name: "Install (4.0 MB)" }).focus();
    await user.keyboard("{Enter}");
    await vi.waitFor(() => expect(focused()).toBe(r.getByRole("button", { name: "Install for X-Plane 12" })));
    r.getByRole("button", { name: "Not now" }).focus();
    await user.keyboard("{Enter}");
    await vi.waitFor(() => expect(focused()).toBe(r.getByRole("button", { name: "Install (4.0 MB)" })));

    await user.keyboard("{Enter}");
    await vi.waitFor(() => expect(api.installProduct).toHaveBeenCalledTimes(1));
    await act(async () => update({ progress: stage("downloading", { received: MB, total: 4 * MB }) }));
    expect(focused()).toBe(r.getByRole("button", { name: "Cancel" }));
    await user.keyboard("{Enter}");
    expect(api.installCancel).toHaveBeenCalledWith("kodiak");
    await act(async () => update({ progress: stage("cancelled") }));
    await act(async () => first.reject({ kind: "cancelled", message: "cancelled" }));
    expect(focused()).toBe(r.getByRole("button", { name: "Install (4.0 MB)" }));
  });

  it("a removal confirmed in the dialog: the running stage, then the row's new button", async () => {
    const user = userEvent.setup();
    const removal = deferred();
    const api = fakeApi({ uninstallProduct: vi.fn(() => removal.promise) });
    const { update } = show(fakeFrame({ api, installed: [kodiakRecord] }));
    const r = within(row("Kodiak 100"));

    const remove = r.getByRole("button", { name: "Remove" });
    remove.focus();
    await user.keyboard("{Enter}");
    // Kept: back on Remove.
    await user.keyboard("{Escape}");
    await vi.waitFor(() => expect(focused()).toBe(remove));
    await user.keyboard("{Enter}");
    const dialog = screen.getByRole("dialog", { name: "Remove Kodiak 100?" });
    expect(focused()).toBe(within(dialog).getByRole("button", { name: "Keep it" }));
    await user.tab();
    expect(focused()).toBe(within(dialog).getByRole("button", { name: "Remove Kodiak 100" }));
    await user.keyboard("{Enter}");
    await vi.waitFor(() => expect(focused()).toBe(row("Kodiak 100").querySelector(".lib-progress")));
    expect(focused().textContent).toContain("Removing Kodiak 100");

    await act(async () => {
      removal.resolve({ slug: "kodiak", kind: "zip", removed: true, opened_windows: false, note: null });
      update({ installed: [] });
    });
    expect(focused()).toBe(r.getByRole("button", { name: "Install (4.0 MB)" }));
  });
});

describe("every message reaches a screen reader", () => {
  const said = (region) => [...document.querySelectorAll(`.live-${region} p`)].map((p) => p.textContent);
  const showHeard = (frame) => renderInFrame(<Library />, frame, { liveRegions: true });
  const failed = (message) => ({ kodiak: { slug: "kodiak", stage: "failed", received: 0, total: null, message } });
  const MISMATCH = "the downloaded file did not match what the shop published";
  const TOLD = "The downloaded file did not match what the shop published";

  it("a failed install at once, once: drawn again or shown again with the section, it is not told again", async () => {
    const { update } = showHeard(fakeFrame());
    await act(async () => update({ progress: failed(MISMATCH) }));
    expect(said("assertive")).toEqual([TOLD]);
    await act(async () => update({ nowMs: () => 1_700_000_600_000 }));
    await act(async () => update({ library: { items: [], source: "live", fetched_at: 2 } }));
    await act(async () => update({ library: { items: [kodiak], source: "live", fetched_at: 3 } }));
    expect(within(row("Kodiak 100")).getByText(TOLD)).toBeTruthy();
    expect(said("assertive")).toEqual([TOLD]);
    expect(said("polite")).toEqual([]);

    // Gone with the next install and back with its failure: news again.
    const downloading = { slug: "kodiak", stage: "downloading", received: 0, total: 9 };
    await act(async () => update({ progress: { kodiak: downloading } }));
    expect(said("assertive")).toEqual([]);
    await act(async () => update({ progress: failed(MISMATCH) }));
    expect(said("assertive")).toEqual([TOLD]);
  });

  it("a failed uninstall at once, and an uninstall's note politely", async () => {
    const user = userEvent.setup();
    const api = fakeApi({
      uninstallProduct: vi
        .fn()
        .mockRejectedValueOnce({ kind: "io", message: "/Volumes/Sims/X-Plane 12 is not there (is its disk connected?)" })
        .mockResolvedValueOnce({
          slug: "kodiak",
          kind: "zip",
          removed: true,
          opened_windows: false,
          note: "kept FlightdeckNotes, which Otter Bush Liveries also placed",
        }),
    });
    showHeard(fakeFrame({ api, installed: [kodiakRecord] }));
    const remove = async () => {
      await user.click(within(row("Kodiak 100")).getByRole("button", { name: "Remove" }));
      await user.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Remove Kodiak 100" }));
    };
    await remove();
    await vi.waitFor(() =>
      expect(said("assertive")).toEqual(["/Volumes/Sims/X-Plane 12 is not there (is its disk connected?)"]),
    );
    await remove();
    await vi.waitFor(() =>
      expect(said("polite")).toEqual([
        "Kodiak 100 was removed from the simulator folder. Kept FlightdeckNotes, which Otter Bush Liveries also placed.",
      ]),
    );
    // The failure went when the removal was tried again.
    expect(said("assertive")).toEqual([]);
  });
});
