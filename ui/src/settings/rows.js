// What the settings cards say, as pure rules over the state each card reads.

import { byteSize, relativeTime, sentenceCase, simNames } from "../format/index.js";

const isMac = (platform) => platform === "macos";

// Starting and closing

export const startupTitle = (platform) => (isMac(platform) ? "Start at login" : "Start with Windows");

// Off and not allowed stays disabled; on stays enabled even then, so it can always be turned off.
// (While the card's change runs the switch is busy instead: it keeps the focus.)
export const startupDisabled = (desktop) => !desktop || (!desktop.start_with_windows && !desktop.startup_allowed);

export function startupLine(desktop, platform) {
  if (!desktop) return "";
  if (!desktop.startup_allowed) return "A development build does not start at login; the installed Manager does.";
  if (desktop.startup_blocked) {
    return "Turned off in Task Manager's Startup apps. Turning it on here turns it back on.";
  }
  const where = isMac(platform)
    ? desktop.close_to_tray
      ? "in the menu bar"
      : "minimized in the Dock"
    : desktop.close_to_tray
      ? "in the system tray"
      : "minimized on the taskbar";
  return `Opens the Manager when you sign in, out of the way: ${where}. It can then keep your installed products up to date without being opened by hand.`;
}

export const trayTitle = (platform) => (isMac(platform) ? "Show menu bar icon" : "Close to the system tray");

export const trayLine = (platform) =>
  isMac(platform)
    ? "Closing the window keeps the Manager in the Dock. Enable a menu bar icon for quick access; choose Quit or press Command-Q to exit."
    : "Closing the window keeps the Manager running in the system tray; choose Quit from its icon to exit.";

// Windows builds only: a desktop shortcut, which like start at login can always be turned off.
export const shortcutShown = (platform) => !isMac(platform);

export const shortcutDisabled = (desktop) => !desktop || (!desktop.desktop_shortcut && !desktop.shortcut_allowed);

// Simulator folders

export const foldersIntro = (platform) =>
  (isMac(platform)
    ? "Compatible add-ons bought as a zip are unpacked into your X-Plane 12 folder."
    : "Compatible add-ons bought as a zip are unpacked into the Community folder of Microsoft Flight Simulator.") +
  " The Manager reads where each simulator says it is; choose a folder yourself if that is wrong or there are several.";

export function locationView(location) {
  const known = Boolean(location.folder);
  const saved = location.source === "saved";
  return {
    title: location.label,
    badge: known ? (saved ? "Chosen by you" : "Detected") : null,
    folder: known ? location.folder : null,
    missing: known ? null : "Not found on this PC. Choose its folder if it is installed.",
    useDetected: saved,
    pick: known ? "Change" : "Choose",
  };
}

export function scanStatusText({ scanning, complete, locations }) {
  if (scanning) return "Scanning for simulator folders…";
  if (complete) {
    const found = (locations ?? []).filter((location) => Boolean(location.folder)).length;
    return `Scan complete. ${found} of ${(locations ?? []).length} simulator folders available.`;
  }
  return "Rescanning keeps folders you chose yourself.";
}

// Replaces the row of the same simulator with the command's answer.
export const replaceLocation = (locations, answer) =>
  (locations ?? []).map((location) => (location.sim === answer.sim ? answer : location));

// Folders

export const keepsLine = (platform) =>
  "The Manager keeps its settings, installation records and support logs here. " +
  (isMac(platform)
    ? "Your sign-in is protected by the macOS Keychain."
    : "Your sign-in is encrypted for this Windows account.");

// Reporting

export const REPORT_TEXT =
  "What the Manager tells DarodeVev about itself, so we know which builds are out there and what they run on. Nothing personal: no PC name, no files, no hardware ids, and your account only while this PC is signed in.";

export const WHAT_IS_SENT =
  "Its version, your operating system version, the simulators it found on this PC, the products it installed with their versions, and the switches on this page.";

// Reporting counts as on while no state is held.
export const reportingOn = (report) => report?.enabled ?? true;

export function reportLine(report, appInfo) {
  if (!report) return "";
  if (!report.allowed) {
    return appInfo?.fixtures
      ? "Sample data: nothing is sent."
      : "A development build does not report; the installed Manager does.";
  }
  if (report.enabled) {
    return "When the Manager opens and every few hours while it stays open, and when it installs, updates or removes a product. Tied to your account only while this PC is signed in.";
  }
  return "Nothing is sent, and this PC is not in DarodeVev\u2019s counts of installed Managers.";
}

export function reportFooter(report, nowMs) {
  if (!report || !report.allowed || !report.enabled) return null;
  if (report.last_error) return `The last report did not go: ${report.last_error}. The next one tries again.`;
  if (report.last_sent_at != null) return `Last sent ${relativeTime(report.last_sent_at, nowMs)}.`;
  return "Not sent yet this session.";
}

const onOff = (value) => (value ? "on" : "off");

export function previewRows(preview) {
  const os = preview.os ?? {};
  const products = preview.products ?? [];
  const sims = preview.sims ?? [];
  const settings = preview.settings ?? {};
  return [
    ["Manager version", preview.version],
    ["Operating system", os.build ? `${os.name} (${os.build})` : os.name],
    ["Simulators found", sims.length > 0 ? simNames(sims) : "None"],
    [
      "Installed through the Manager",
      products.length > 0 ? products.map((p) => `${p.slug} ${p.version}`).join(", ") : "Nothing yet",
    ],
    [
      "Settings",
      `Keep products up to date ${onOff(settings.auto_update)}, close to the tray ${onOff(settings.close_to_tray)}, start at login ${onOff(settings.start_with_windows)}`,
    ],
    ["Install id", preview.install_id ? preview.install_id : "Made on the first report"],
  ];
}

// This Manager

export function buildMarks(appInfo) {
  const marks = [];
  if (appInfo?.debug) marks.push("Development build");
  if (appInfo?.fixtures) marks.push("sample data on");
  return sentenceCase(marks.join(", "));
}

const WORKING_STATUSES = new Set(["checking", "downloading", "installing"]);

// The update card's status: its text, whether it pulses, release notes, and a bar (percent null
// for an indeterminate one) while downloading.
export function updateView(status, appInfo, nowMs) {
  const name = status?.status ?? "idle";
  const version = status?.version;
  switch (name) {
    case "checking":
      return { text: "Checking for an update", pulse: true };
    case "up-to-date": {
      const checked = status.checked_at != null ? ` Checked ${relativeTime(status.checked_at, nowMs)}.` : "";
      return {
        text: `The newest build.${checked} The Manager checks when it opens and every few hours while it stays open.`,
        pulse: false,
      };
    }
    case "available":
      return {
        text: `Version ${version} is ready. It installs when the Manager next opens, or now: the Manager closes, updates and reopens.`,
        pulse: false,
        notes: status.notes || null,
      };
    case "downloading": {
      const total = status.total;
      const received = status.received ?? 0;
      return {
        text:
          total != null
            ? `Downloading version ${version}, ${byteSize(received)} of ${byteSize(total)}`
            : `Downloading version ${version}`,
        pulse: false,
        bar: { percent: total > 0 ? Math.min(100, (received / total) * 100) : null },
      };
    }
    case "installing":
      return { text: `Installing version ${version}`, pulse: true };
    case "error":
      return { text: status.message ? sentenceCase(status.message) : "The update check failed.", pulse: false };
    default:
      return {
        text: appInfo?.debug
          ? "A development build does not check on its own."
          : "The Manager checks when it opens and installs what it finds.",
        pulse: false,
      };
  }
}

// The card's one button. It is busy (it keeps the focus and ignores presses) while its call runs and
// while the check, download or install it started goes on.
export function updateButton(status, calling) {
  const name = status?.status ?? "idle";
  if (name === "available") {
    return { label: "Install and restart", variant: "primary", action: "install", busy: calling };
  }
  return { label: "Check for updates", variant: "ghost", action: "check", busy: calling || WORKING_STATUSES.has(name) };
}

// The shop card's links, each opening a shop page in the browser.
export const shopLinks = (host) => [
  [`Open ${host}`, "/"],
  ["Your library on the shop", "/account/library"],
  ["Terms", "/legal/terms"],
  ["Privacy", "/legal/privacy"],
  ["About DarodeVev", "/about"],
];

// Background updates of apps (shown on Windows builds only)

export const appsCardShown = (platform) => !isMac(platform);

export function appStatusText(app, nowMs) {
  switch (app.status) {
    case "not-installed":
      return "Not installed";
    case "installed":
    case "current":
      return app.installed ? `Up to date, version ${app.installed}` : "Up to date";
    case "available":
      return app.message ? `Version ${app.latest} is out; ${app.message}` : `Version ${app.latest} is out`;
    case "updating":
      return `Updating to version ${app.latest}`;
    case "updated":
      return `Updated to version ${app.installed} ${relativeTime(app.at, nowMs)}`;
    default:
      return app.message ? sentenceCase(app.message) : sentenceCase(app.status);
  }
}
