import { cleanup, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import Settings from "./Settings.jsx";
import { deferred } from "../test/fakes.js";
import { isBusy, renderInFrame, said } from "../test/frame.jsx";

const NOW_MS = 1_700_000_000_000;

const desktop = (over = {}) => ({
  start_with_windows: false,
  startup_blocked: false,
  startup_allowed: true,
  close_to_tray: false,
  desktop_shortcut: false,
  shortcut_allowed: false,
  ...over,
});
const detected = { sim: "xp12", label: "X-Plane 12", folder: "/home/pilot/X-Plane 12", source: "detected" };
const preview = {
  install_id: "",
  version: "0.2.38",
  event: "preview",
  os: { name: "macOS 14.5", build: "23F79" },
  arch: "aarch64",
  sims: ["xp12"],
  products: [],
  settings: { auto_update: true, close_to_tray: false, start_with_windows: false },
};
const report = (over = {}) => ({ enabled: true, allowed: true, last_sent_at: null, last_event: null, last_error: null, preview, ...over });

function fakeApi(over = {}) {
  return {
    desktopState: vi.fn(async () => desktop()),
    desktopSetStartup: vi.fn(async (on) => desktop({ start_with_windows: on })),
    desktopSetTray: vi.fn(async (on) => desktop({ close_to_tray: on })),
    desktopSetShortcut: vi.fn(),
    installLocations: vi.fn(async () => [detected]),
    pickInstallLocation: vi.fn(),
    clearInstallLocation: vi.fn(),
    openFolder: vi.fn(async () => null),
    reportState: vi.fn(async () => report()),
    reportSetEnabled: vi.fn(async (on) => report({ enabled: on })),
    updateCheck: vi.fn(async () => ({ status: "checking" })),
    updateInstall: vi.fn(),
    openInBrowser: vi.fn(async () => null),
    appsState: vi.fn(async () => ({ enabled: true, checked_at: null, busy: false, apps: [] })),
    appsSetAuto: vi.fn(),
    appsCheck: vi.fn(),
    ...over,
  };
}

// `options`: renderInFrame's (liveRegions).
function show(over = {}, options = {}) {
  const frame = {
    api: fakeApi(),
    appInfo: {
      platform: "macos",
      version: "0.2.38",
      shop_url: "https://shop.test",
      data_dir: "/home/pilot/Library/Application Support/DarodeVev/Manager",
      log_file: "/home/pilot/Library/Application Support/DarodeVev/Manager/manager.log",
      debug: false,
      fixtures: false,
    },
    updateStatus: { status: "up-to-date", current: "0.2.38", received: 0, holding: false, seq: 3, checked_at: NOW_MS / 1000 - 20 },
    appsState: null,
    nowMs: () => NOW_MS,
    ...over,
  };
  return renderInFrame(<Settings />, frame, options);
}

const group = (name) => screen.getByRole("group", { name });

afterEach(cleanup);

describe("settings: starting and closing", () => {
  it("switches start at login and shows the answer; both switches wait while it runs", async () => {
    const user = userEvent.setup();
    const change = deferred();
    const api = fakeApi({ desktopSetStartup: vi.fn(() => change.promise) });
    show({ api });

    const start = await screen.findByRole("switch", { name: "Start at login" });
    await vi.waitFor(() => expect(start.disabled).toBe(false));
    expect(start.getAttribute("aria-checked")).toBe("false");
    expect(start.textContent).toContain("Off");
    expect(within(group("Start at login")).getByText(/minimized in the Dock/)).toBeTruthy();

    await user.click(start);
    expect(api.desktopSetStartup).toHaveBeenCalledWith(true);
    // Busy, not disabled: the pressed switch keeps the focus, and presses wait.
    expect(isBusy(start)).toBe(true);
    expect(document.activeElement).toBe(start);
    const tray = screen.getByRole("switch", { name: "Show menu bar icon" });
    expect(isBusy(tray)).toBe(true);
    await user.click(start);
    await user.click(tray);
    expect(api.desktopSetStartup).toHaveBeenCalledTimes(1);
    expect(api.desktopSetTray).not.toHaveBeenCalled();

    change.resolve(desktop({ start_with_windows: true }));
    await vi.waitFor(() => expect(start.getAttribute("aria-checked")).toBe("true"));
    expect(start.textContent).toContain("On");
    expect(isBusy(start)).toBe(false);
    expect(start.disabled).toBe(false);
  });

  it("switches the menu bar icon and words the where of a start at login by it", async () => {
    const user = userEvent.setup();
    const { frame } = show();
    const tray = await screen.findByRole("switch", { name: "Show menu bar icon" });
    await vi.waitFor(() => expect(tray.disabled).toBe(false));
    await user.click(tray);
    expect(frame.api.desktopSetTray).toHaveBeenCalledWith(true);
    await vi.waitFor(() => expect(tray.getAttribute("aria-checked")).toBe("true"));
    expect(within(group("Start at login")).getByText(/out of the way: in the menu bar\./)).toBeTruthy();
  });

  it("a failed change shows its message and keeps the last good state", async () => {
    const user = userEvent.setup();
    const api = fakeApi({
      desktopSetTray: vi.fn(async () => Promise.reject({ kind: "io", message: "the tray icon could not be added: no tray" })),
    });
    show({ api });
    const tray = await screen.findByRole("switch", { name: "Show menu bar icon" });
    await vi.waitFor(() => expect(tray.disabled).toBe(false));
    await user.click(tray);
    expect(await screen.findByText("The tray icon could not be added: no tray")).toBeTruthy();
    expect(tray.getAttribute("aria-checked")).toBe("false");
  });

  it("a failed change is told at once, once each time it fails", async () => {
    const user = userEvent.setup();
    const tries = [deferred(), deferred()];
    const api = fakeApi({ desktopSetTray: vi.fn().mockReturnValueOnce(tries[0].promise).mockReturnValueOnce(tries[1].promise) });
    show({ api }, { liveRegions: true });
    const tray = await screen.findByRole("switch", { name: "Show menu bar icon" });
    await vi.waitFor(() => expect(tray.disabled).toBe(false));
    const FAILED = { kind: "io", message: "the tray icon could not be added: no tray" };
    await user.click(tray);
    tries[0].reject(FAILED);
    await vi.waitFor(() => expect(said("assertive")).toEqual(["The tray icon could not be added: no tray"]));
    // Tried again, the change clears the problem while it runs; failing again tells it again.
    await user.click(tray);
    await vi.waitFor(() => expect(said("assertive")).toEqual([]));
    tries[1].reject(FAILED);
    await vi.waitFor(() => expect(said("assertive")).toEqual(["The tray icon could not be added: no tray"]));
    expect(said("polite")).toEqual([]);
  });

  it("a read that fails leaves the switches disabled", async () => {
    const api = fakeApi({ desktopState: vi.fn(async () => Promise.reject({ kind: "io", message: "no answer" })) });
    show({ api });
    expect(await screen.findByText("No answer")).toBeTruthy();
    expect(screen.getByRole("switch", { name: "Start at login" }).disabled).toBe(true);
    expect(screen.getByRole("switch", { name: "Show menu bar icon" }).disabled).toBe(true);
  });

  it("this build shows no desktop shortcut and no background-update card", async () => {
    show();
    await screen.findByText(/\/X-Plane 12$/);
    expect(screen.queryByRole("switch", { name: "Desktop shortcut" })).toBeNull();
    expect(screen.queryByRole("heading", { name: "Installed products" })).toBeNull();
  });
});

describe("settings: simulator folders", () => {
  it("picks a folder, uses the detected one again, and rescans with a count", async () => {
    const user = userEvent.setup();
    const saved = { ...detected, folder: "/data/X-Plane 12", source: "saved" };
    const api = fakeApi({
      pickInstallLocation: vi.fn(async () => saved),
      clearInstallLocation: vi.fn(async () => detected),
    });
    show({ api });
    const row = () => group("X-Plane 12");

    expect(await within(await screen.findByRole("group", { name: "X-Plane 12" })).findByText("Detected")).toBeTruthy();
    expect(within(row()).queryByRole("button", { name: "Use detected" })).toBeNull();

    await user.click(within(row()).getByRole("button", { name: "Change" }));
    expect(api.pickInstallLocation).toHaveBeenCalledWith("xp12");
    expect(await within(row()).findByText("Chosen by you")).toBeTruthy();
    expect(within(row()).getByText("/data/X-Plane 12")).toBeTruthy();

    await user.click(within(row()).getByRole("button", { name: "Use detected" }));
    expect(api.clearInstallLocation).toHaveBeenCalledWith("xp12");
    expect(await within(row()).findByText("Detected")).toBeTruthy();
    // The link went with its own press: the focus is on its neighbour, not on the page's body.
    await vi.waitFor(() => expect(document.activeElement).toBe(within(row()).getByRole("button", { name: "Change" })));

    expect(screen.getByText("Rescanning keeps folders you chose yourself.")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Rescan" }));
    expect(await screen.findByText("Scan complete. 1 of 1 simulator folders available.")).toBeTruthy();
    expect(api.installLocations).toHaveBeenCalledTimes(2);
  });

  it("a folder that is not X-Plane's shows the refusal, and a scan in flight locks the row", async () => {
    const user = userEvent.setup();
    const scan = deferred();
    const api = fakeApi({
      installLocations: vi.fn(() => scan.promise),
      pickInstallLocation: vi.fn(async () =>
        Promise.reject({ kind: "invalid", message: "choose the X-Plane 12 folder itself, containing the X-Plane application" }),
      ),
    });
    show({ api });
    expect(screen.getByText("Scanning for simulator folders…")).toBeTruthy();
    expect(isBusy(screen.getByRole("button", { name: "Scanning…" }))).toBe(true);
    scan.resolve([{ sim: "xp12", label: "X-Plane 12", folder: null, source: "none" }]);
    expect(await screen.findByText("Not found on this PC. Choose its folder if it is installed.")).toBeTruthy();

    await user.click(within(group("X-Plane 12")).getByRole("button", { name: "Choose" }));
    expect(
      await screen.findByText("Choose the X-Plane 12 folder itself, containing the X-Plane application"),
    ).toBeTruthy();
  });
});

describe("settings: folders", () => {
  it("shows the Manager's folders and opens them", async () => {
    const user = userEvent.setup();
    const { frame } = show();
    expect(within(group("Log")).getByText("/home/pilot/Library/Application Support/DarodeVev/Manager/manager.log")).toBeTruthy();
    await user.click(within(group("Manager data")).getByRole("button", { name: "Open" }));
    await user.click(within(group("Log")).getByRole("button", { name: "Open" }));
    expect(frame.api.openFolder.mock.calls).toEqual([["data"], ["log"]]);
  });
});

describe("settings: reporting", () => {
  it("switches usage reports off and on, showing each answer", async () => {
    const user = userEvent.setup();
    const { frame } = show();
    const reports = await screen.findByRole("switch", { name: "Send usage reports" });
    await vi.waitFor(() => expect(reports.disabled).toBe(false));
    expect(screen.getByText("Not sent yet this session.")).toBeTruthy();

    await user.click(reports);
    expect(frame.api.reportSetEnabled).toHaveBeenLastCalledWith(false);
    expect(await screen.findByText("Nothing is sent, and this PC is not in DarodeVev\u2019s counts of installed Managers.")).toBeTruthy();
    expect(reports.getAttribute("aria-checked")).toBe("false");
    expect(screen.queryByText("Not sent yet this session.")).toBeNull();

    await user.click(reports);
    expect(frame.api.reportSetEnabled).toHaveBeenLastCalledWith(true);
    await vi.waitFor(() => expect(reports.getAttribute("aria-checked")).toBe("true"));
  });

  it("shows and hides what a report holds", async () => {
    const user = userEvent.setup();
    show();
    const toggle = await screen.findByRole("button", { name: "Show" });
    await vi.waitFor(() => expect(toggle.disabled).toBe(false));
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    await user.click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    expect(toggle.getAttribute("aria-controls")).toBe("report-values");
    const values = document.getElementById("report-values");
    expect(within(values).getByText("macOS 14.5 (23F79)")).toBeTruthy();
    expect(within(values).getByText("X-Plane 12")).toBeTruthy();
    expect(within(values).getByText("Made on the first report")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Hide" }));
    expect(document.getElementById("report-values")).toBeNull();
  });
});

describe("settings: this Manager and the shop", () => {
  it("checks for updates, and follows the app shell's status", async () => {
    const user = userEvent.setup();
    const { frame, update } = show();
    expect(screen.getByText(/^The newest build\. Checked a moment ago\./)).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(frame.api.updateCheck).toHaveBeenCalledTimes(1);
    // The answer itself changes nothing: the status comes from the app shell.
    expect(screen.getByText(/^The newest build\./)).toBeTruthy();

    update({ updateStatus: { status: "downloading", version: "0.2.40", received: 1048576, total: 4194304, seq: 5 } });
    expect(screen.getByText("Downloading version 0.2.40, 1.0 MB of 4.0 MB")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "Update download" }).getAttribute("aria-valuenow")).toBe("25");
    expect(isBusy(screen.getByRole("button", { name: "Check for updates" }))).toBe(true);
  });

  it("installs an available update, and shows its refusal", async () => {
    const user = userEvent.setup();
    const api = fakeApi({ updateInstall: vi.fn(async () => Promise.reject({ kind: "io", message: "this is already the latest version" })) });
    show({ api, updateStatus: { status: "available", version: "0.2.40", notes: "Faster installs", seq: 4 } });
    expect(screen.getByText("Faster installs")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Install and restart" }));
    expect(api.updateInstall).toHaveBeenCalledTimes(1);
    expect(await screen.findByText("This is already the latest version")).toBeTruthy();
  });

  it("opens the shop's pages", async () => {
    const user = userEvent.setup();
    const { frame } = show();
    await user.click(screen.getByRole("button", { name: "Open shop.test" }));
    await user.click(screen.getByRole("button", { name: "About DarodeVev" }));
    expect(frame.api.openInBrowser.mock.calls).toEqual([["/"], ["/about"]]);
  });
});

describe("settings on other platforms", () => {
  it("switches background updates of apps and the desktop shortcut row is there", async () => {
    const user = userEvent.setup();
    const api = fakeApi({ appsSetAuto: vi.fn(async (on) => ({ enabled: on, checked_at: null, busy: false, apps: [] })) });
    show({ api, appInfo: { platform: "windows", version: "0.2.38", shop_url: "https://shop.test" } });
    expect(screen.getByRole("switch", { name: "Start with Windows" })).toBeTruthy();
    expect(screen.getByRole("switch", { name: "Desktop shortcut" })).toBeTruthy();
    const auto = await screen.findByRole("switch", { name: "Update in the background" });
    await vi.waitFor(() => expect(auto.disabled).toBe(false));
    await user.click(auto);
    expect(api.appsSetAuto).toHaveBeenCalledWith(false);
    await vi.waitFor(() => expect(auto.getAttribute("aria-checked")).toBe("false"));
  });
});
