import { describe, expect, it } from "vitest";
import {
  appStatusText,
  buildMarks,
  foldersIntro,
  keepsLine,
  locationView,
  previewRows,
  replaceLocation,
  reportFooter,
  reportingOn,
  reportLine,
  scanStatusText,
  shopLinks,
  startupDisabled,
  startupLine,
  startupTitle,
  trayLine,
  trayTitle,
  updateButton,
  updateView,
} from "./rows.js";

const NOW_MS = 1_700_000_000_000;
const NOW_S = NOW_MS / 1000;
const MB = 1024 * 1024;

const desktop = (over = {}) => ({
  start_with_windows: false,
  startup_blocked: false,
  startup_allowed: true,
  close_to_tray: false,
  desktop_shortcut: false,
  shortcut_allowed: false,
  ...over,
});

describe("starting and closing", () => {
  it.each([
    [null, "macos", ""],
    [desktop(), "macos", "Opens the Manager when you sign in, out of the way: minimized in the Dock. It can then keep your installed products up to date without being opened by hand."],
    [desktop({ close_to_tray: true }), "macos", "Opens the Manager when you sign in, out of the way: in the menu bar. It can then keep your installed products up to date without being opened by hand."],
    [desktop({ close_to_tray: true }), "windows", "Opens the Manager when you sign in, out of the way: in the system tray. It can then keep your installed products up to date without being opened by hand."],
    [desktop(), "windows", "Opens the Manager when you sign in, out of the way: minimized on the taskbar. It can then keep your installed products up to date without being opened by hand."],
    [desktop({ startup_allowed: false }), "macos", "A development build does not start at login; the installed Manager does."],
    [desktop({ startup_blocked: true }), "windows", "Turned off in Task Manager's Startup apps. Turning it on here turns it back on."],
  ])("start line for %o on %s", (state, platform, text) => {
    expect(startupLine(state, platform)).toBe(text);
  });

  it.each([
    ["no state yet", null, true],
    ["off and not allowed", desktop({ startup_allowed: false }), true],
    ["on and not allowed: it can always be turned off", desktop({ startup_allowed: false, start_with_windows: true }), false],
    ["off and allowed", desktop(), false],
  ])("start switch disabled: %s", (_name, state, disabled) => {
    expect(startupDisabled(state)).toBe(disabled);
  });

  it("names the rows by platform", () => {
    expect([startupTitle("macos"), trayTitle("macos")]).toEqual(["Start at login", "Show menu bar icon"]);
    expect([startupTitle("windows"), trayTitle("windows")]).toEqual(["Start with Windows", "Close to the system tray"]);
    expect(trayLine("macos")).toBe(
      "Closing the window keeps the Manager in the Dock. Enable a menu bar icon for quick access; choose Quit or press Command-Q to exit.",
    );
  });
});

describe("simulator folders", () => {
  it.each([
    [
      { sim: "xp12", label: "X-Plane 12", folder: "/X-Plane 12", source: "saved" },
      { title: "X-Plane 12", badge: "Chosen by you", folder: "/X-Plane 12", missing: null, useDetected: true, pick: "Change" },
    ],
    [
      { sim: "xp12", label: "X-Plane 12", folder: "/X-Plane 12", source: "detected" },
      { title: "X-Plane 12", badge: "Detected", folder: "/X-Plane 12", missing: null, useDetected: false, pick: "Change" },
    ],
    [
      { sim: "xp12", label: "X-Plane 12", folder: null, source: "none" },
      {
        title: "X-Plane 12",
        badge: null,
        folder: null,
        missing: "Not found on this PC. Choose its folder if it is installed.",
        useDetected: false,
        pick: "Choose",
      },
    ],
  ])("row of %o", (location, view) => {
    expect(locationView(location)).toEqual(view);
  });

  it("counts the rows with a folder after a rescan", () => {
    const locations = [
      { sim: "xp12", folder: "/X" },
      { sim: "msfs2020", folder: null },
      { sim: "msfs2024", folder: null },
    ];
    expect(scanStatusText({ scanning: false, complete: true, locations })).toBe(
      "Scan complete. 1 of 3 simulator folders available.",
    );
    expect(scanStatusText({ scanning: true, complete: false, locations })).toBe("Scanning for simulator folders…");
    expect(scanStatusText({ scanning: false, complete: false, locations })).toBe("Rescanning keeps folders you chose yourself.");
  });

  it("an answer replaces only the row of its simulator", () => {
    const list = [
      { sim: "xp12", folder: null },
      { sim: "msfs2020", folder: null },
    ];
    expect(replaceLocation(list, { sim: "xp12", folder: "/X" })).toEqual([
      { sim: "xp12", folder: "/X" },
      { sim: "msfs2020", folder: null },
    ]);
  });

  it("says which folder add-ons go to, and where the sign-in is kept", () => {
    expect(foldersIntro("macos")).toBe(
      "Compatible add-ons bought as a zip are unpacked into your X-Plane 12 folder. The Manager reads where each simulator says it is; choose a folder yourself if that is wrong or there are several.",
    );
    expect(keepsLine("macos")).toMatch(/ Your sign-in is protected by the macOS Keychain\.$/);
    expect(keepsLine("windows")).toMatch(/ Your sign-in is encrypted for this Windows account\.$/);
  });
});

describe("reporting", () => {
  const report = (over = {}) => ({ enabled: true, allowed: true, last_sent_at: null, last_event: null, last_error: null, ...over });

  it.each([
    ["no state", null, {}, ""],
    ["not allowed, sample data", report({ allowed: false }), { fixtures: true }, "Sample data: nothing is sent."],
    ["not allowed", report({ allowed: false }), { fixtures: false }, "A development build does not report; the installed Manager does."],
    [
      "on",
      report(),
      {},
      "When the Manager opens and every few hours while it stays open, and when it installs, updates or removes a product. Tied to your account only while this PC is signed in.",
    ],
    ["off", report({ enabled: false }), {}, "Nothing is sent, and this PC is not in DarodeVev\u2019s counts of installed Managers."],
  ])("line: %s", (_name, state, appInfo, text) => {
    expect(reportLine(state, appInfo)).toBe(text);
  });

  it.each([
    ["no state", null, null],
    ["off", report({ enabled: false, last_error: "x" }), null],
    ["not allowed", report({ allowed: false }), null],
    ["failed", report({ last_error: "the shop did not answer", last_sent_at: NOW_S - 10 }), "The last report did not go: the shop did not answer. The next one tries again."],
    ["sent", report({ last_sent_at: NOW_S - 3 * 3600 }), "Last sent 3 hours ago."],
    ["not yet", report(), "Not sent yet this session."],
  ])("footer: %s", (_name, state, text) => {
    expect(reportFooter(state, NOW_MS)).toBe(text);
  });

  it("counts as on while no state is held", () => {
    expect([reportingOn(null), reportingOn(report({ enabled: false }))]).toEqual([true, false]);
  });

  it("lists what a report holds", () => {
    const preview = {
      install_id: "6f1c1d52-6c55-4c3f-9a55-5f6f7b0c4a11",
      version: "0.2.38",
      event: "preview",
      os: { name: "macOS 14.5", build: "23F79" },
      arch: "aarch64",
      sims: ["xp12", "zz9"],
      products: [
        { slug: "kodiak", version: "2.0", kind: "zip" },
        { slug: "harbour", version: "1.1", kind: "zip" },
      ],
      settings: { auto_update: true, close_to_tray: false, start_with_windows: true },
    };
    expect(previewRows(preview)).toEqual([
      ["Manager version", "0.2.38"],
      ["Operating system", "macOS 14.5 (23F79)"],
      ["Simulators found", "X-Plane 12, zz9"],
      ["Installed through the Manager", "kodiak 2.0, harbour 1.1"],
      ["Settings", "Keep products up to date on, close to the tray off, start at login on"],
      ["Install id", "6f1c1d52-6c55-4c3f-9a55-5f6f7b0c4a11"],
    ]);
    const empty = { ...preview, install_id: "", os: { name: "macOS", build: "" }, sims: [], products: [] };
    expect(previewRows(empty).map(([, value]) => value)).toEqual([
      "0.2.38",
      "macOS",
      "None",
      "Nothing yet",
      "Keep products up to date on, close to the tray off, start at login on",
      "Made on the first report",
    ]);
  });
});

describe("this Manager", () => {
  const status = (over) => ({ status: "idle", current: "0.2.38", received: 0, holding: false, seq: 1, ...over });

  it.each([
    ["no status", null, {}, "The Manager checks when it opens and installs what it finds.", false],
    ["idle in a development build", status({}), { debug: true }, "A development build does not check on its own.", false],
    ["checking", status({ status: "checking" }), {}, "Checking for an update", true],
    [
      "up to date",
      status({ status: "up-to-date", checked_at: NOW_S - 30 }),
      {},
      "The newest build. Checked a moment ago. The Manager checks when it opens and every few hours while it stays open.",
      false,
    ],
    [
      "up to date, never checked",
      status({ status: "up-to-date" }),
      {},
      "The newest build. The Manager checks when it opens and every few hours while it stays open.",
      false,
    ],
    [
      "available",
      status({ status: "available", version: "0.2.40" }),
      {},
      "Version 0.2.40 is ready. It installs when the Manager next opens, or now: the Manager closes, updates and reopens.",
      false,
    ],
    ["downloading", status({ status: "downloading", version: "0.2.40", received: MB, total: 4 * MB }), {}, "Downloading version 0.2.40, 1.0 MB of 4.0 MB", false],
    ["downloading without a size", status({ status: "downloading", version: "0.2.40", received: MB, total: null }), {}, "Downloading version 0.2.40", false],
    ["installing", status({ status: "installing", version: "0.2.40" }), {}, "Installing version 0.2.40", true],
    ["error", status({ status: "error", message: "could not reach the update server: dns" }), {}, "Could not reach the update server: dns", false],
    ["error without words", status({ status: "error" }), {}, "The update check failed.", false],
  ])("%s", (_name, state, appInfo, text, pulse) => {
    const view = updateView(state, appInfo, NOW_MS);
    expect([view.text, view.pulse]).toEqual([text, pulse]);
  });

  it("shows release notes and the download's bar", () => {
    expect(updateView(status({ status: "available", version: "1", notes: "Faster installs" }), {}, NOW_MS).notes).toBe("Faster installs");
    expect(updateView(status({ status: "downloading", version: "1", received: MB, total: 4 * MB }), {}, NOW_MS).bar).toEqual({ percent: 25 });
    expect(updateView(status({ status: "downloading", version: "1", received: 5 * MB, total: 4 * MB }), {}, NOW_MS).bar).toEqual({ percent: 100 });
    expect(updateView(status({ status: "downloading", version: "1", received: MB, total: null }), {}, NOW_MS).bar).toEqual({ percent: null });
  });

  it.each([
    ["available", false, { label: "Install and restart", variant: "primary", action: "install", busy: false }],
    ["available", true, { label: "Install and restart", variant: "primary", action: "install", busy: true }],
    ["idle", false, { label: "Check for updates", variant: "ghost", action: "check", busy: false }],
    ["error", true, { label: "Check for updates", variant: "ghost", action: "check", busy: true }],
    ["checking", false, { label: "Check for updates", variant: "ghost", action: "check", busy: true }],
    ["downloading", false, { label: "Check for updates", variant: "ghost", action: "check", busy: true }],
    ["installing", false, { label: "Check for updates", variant: "ghost", action: "check", busy: true }],
  ])("button while %s (call running: %s)", (name, calling, button) => {
    expect(updateButton(status({ status: name }), calling)).toEqual(button);
  });

  it("marks only the builds that differ from the installed one", () => {
    expect(buildMarks({ debug: false, fixtures: false })).toBe("");
    expect(buildMarks({ debug: true, fixtures: true })).toBe("Development build, sample data on");
    expect(buildMarks({ debug: false, fixtures: true })).toBe("Sample data on");
  });

  it("links the shop's pages", () => {
    expect(shopLinks("shop.test")).toEqual([
      ["Open shop.test", "/"],
      ["Your library on the shop", "/account/library"],
      ["Terms", "/legal/terms"],
      ["Privacy", "/legal/privacy"],
      ["About DarodeVev", "/about"],
    ]);
  });
});

describe("background updates of apps", () => {
  it.each([
    [{ status: "not-installed" }, "Not installed"],
    [{ status: "current", installed: "3.0" }, "Up to date, version 3.0"],
    [{ status: "available", latest: "3.1" }, "Version 3.1 is out"],
    [{ status: "updating", latest: "3.1" }, "Updating to version 3.1"],
    [{ status: "updated", installed: "3.1", at: NOW_S - 7200 }, "Updated to version 3.1 2 hours ago"],
    [{ status: "held", message: "version 3.1 did not install after three tries" }, "Version 3.1 did not install after three tries"],
  ])("%o", (app, text) => {
    expect(appStatusText(app, NOW_MS)).toBe(text);
  });
});
