import { describe, expect, it } from "vitest";
import {
  appRemoveDialogView,
  appRowView,
  autoUpdatesOn,
  exeFolder,
  keeperFor,
  libraryCountText,
  planDecision,
  choiceOptions,
  progressView,
  removalResult,
  removalResultText,
  removeDialogView,
  rowKind,
  shopRowView,
} from "./rows.js";

const NOW_MS = 1_700_000_000_000;
const NOW_S = NOW_MS / 1000;
const MB = 1024 * 1024;

const product = (over = {}) => ({
  slug: "kodiak",
  title: "Kodiak 100",
  vendor: "Northwind",
  sims: ["xp12"],
  version: "2.0",
  kind: "aircraft",
  ...over,
});
const zipDownload = { kind: "zip", size: 52 * MB, url: "https://x/k.zip", sha256: "ab" };
const programDownload = { kind: "zip", size: 52 * MB, app: "KodiakApp", quiet_args: "/S" };
const item = (over = {}) => ({ entitlement_id: "e1", purchased_at: 1, product: product(), download: zipDownload, ...over });
const zipRecord = (over = {}) => ({
  slug: "kodiak",
  version: "2.0",
  kind: "zip",
  target: "/X-Plane 12/Aircraft",
  placed: ["Kodiak"],
  uninstall: [],
  path: "/X-Plane 12/Aircraft (Aircraft)",
  installed_at: 5,
});
const idle = { working: false, removing: false, choosing: false, plan: null, problem: null, result: null };

function view(over = {}) {
  return shopRowView({
    item: item(),
    record: null,
    look: null,
    event: null,
    keeper: null,
    autoOn: true,
    host: "shop.test",
    nowMs: NOW_MS,
    ...over,
    state: { ...idle, ...over.state },
  });
}

const texts = (v) => ({
  chips: v.chips.map((c) => (c.tone ? `${c.text} [${c.tone}]` : c.text)),
  path: v.path,
  note: v.note.text,
  progress: v.progress ? progressView(v.progress.event, v.progress.name).text : null,
  cancel: v.progress?.cancel ?? null,
  messages: v.messages.map((m) => (m.tone === "bad" ? m.text : `${m.text} [${m.tone}]`)),
  main: v.side?.main.label ?? null,
  lesser: v.side?.lesser?.label ?? null,
  remove: v.side?.remove ? "Remove" : null,
});

describe("shop-download row states", () => {
  it.each([
    [
      "not installed",
      {},
      {
        chips: ["Not installed"],
        path: null,
        note: "Downloads from the shop and unpacks into the simulator folder.",
        progress: null,
        cancel: null,
        messages: [],
        main: "Install (52.0 MB)",
        lesser: null,
        remove: null,
      },
    ],
    [
      "installed",
      { record: zipRecord() },
      {
        chips: ["Installed 2.0 [ok]"],
        path: "Installed in /X-Plane 12/Aircraft",
        note: "Placed in the simulator folder by the Manager; Remove deletes only what it placed.",
        progress: null,
        cancel: null,
        messages: [],
        main: "Open folder",
        lesser: "Install again",
        remove: "Remove",
      },
    ],
    [
      "update available (an older shop version counts too)",
      { record: { ...zipRecord(), version: "2.1" } },
      {
        chips: ["Installed 2.1 [ok]", "Version 2.0 is out [warn]"],
        path: "Installed in /X-Plane 12/Aircraft",
        note: "Placed in the simulator folder by the Manager; Remove deletes only what it placed.",
        progress: null,
        cancel: null,
        messages: [],
        main: "Update to 2.0 (52.0 MB)",
        lesser: "Open folder",
        remove: "Remove",
      },
    ],
    [
      "installing: the progress line replaces the buttons",
      { event: { slug: "kodiak", stage: "downloading", received: MB, total: 4 * MB, message: null } },
      {
        chips: ["Not installed"],
        path: null,
        note: "Downloads from the shop and unpacks into the simulator folder.",
        progress: "Downloading",
        cancel: true,
        messages: [],
        main: null,
        lesser: null,
        remove: null,
      },
    ],
    [
      "verifying offers no cancel",
      { event: { slug: "kodiak", stage: "verifying", received: 9, total: 9, message: null } },
      {
        chips: ["Not installed"],
        path: null,
        note: "Downloads from the shop and unpacks into the simulator folder.",
        progress: "Checking the file against what the shop published",
        cancel: false,
        messages: [],
        main: null,
        lesser: null,
        remove: null,
      },
    ],
    [
      "removing",
      { record: zipRecord(), state: { removing: true } },
      {
        chips: ["Installed 2.0 [ok]"],
        path: "Installed in /X-Plane 12/Aircraft",
        note: "Placed in the simulator folder by the Manager; Remove deletes only what it placed.",
        progress: "Removing Kodiak 100",
        cancel: false,
        messages: [],
        main: null,
        lesser: null,
        remove: null,
      },
    ],
    [
      "removing while another install holds the simulator folder",
      {
        record: zipRecord(),
        event: { slug: "kodiak", stage: "removing", received: 0, total: null, message: "waiting for another install or removal to finish" },
        state: { removing: true },
      },
      {
        chips: ["Installed 2.0 [ok]"],
        path: "Installed in /X-Plane 12/Aircraft",
        note: "Placed in the simulator folder by the Manager; Remove deletes only what it placed.",
        progress: "Waiting for another install or removal to finish",
        cancel: false,
        messages: [],
        main: null,
        lesser: null,
        remove: null,
      },
    ],
    [
      "installing, waiting for another install to finish placing",
      { event: { slug: "kodiak", stage: "waiting", received: 0, total: null, message: "waiting for another install or removal to finish" } },
      {
        chips: ["Not installed"],
        path: null,
        note: "Downloads from the shop and unpacks into the simulator folder.",
        progress: "Waiting for another install or removal to finish",
        cancel: false,
        messages: [],
        main: null,
        lesser: null,
        remove: null,
      },
    ],
    [
      "done with a note on what it replaced of another product",
      {
        record: zipRecord(),
        event: { slug: "kodiak", stage: "done", received: 0, total: null, message: "/X", note: "replaced Shared Library, which Bravo Field also placed" },
      },
      {
        chips: ["Installed 2.0 [ok]"],
        path: "Installed in /X-Plane 12/Aircraft",
        note: "Placed in the simulator folder by the Manager; Remove deletes only what it placed.",
        progress: null,
        cancel: null,
        messages: ["Replaced Shared Library, which Bravo Field also placed. [info]"],
        main: "Open folder",
        lesser: "Install again",
        remove: "Remove",
      },
    ],
    [
      "failed: the event's message when the row has no problem of its own",
      { event: { slug: "kodiak", stage: "failed", received: 0, total: null, message: "the download did not match" } },
      {
        chips: ["Not installed"],
        path: null,
        note: "Downloads from the shop and unpacks into the simulator folder.",
        progress: null,
        cancel: null,
        messages: ["The download did not match"],
        main: "Install (52.0 MB)",
        lesser: null,
        remove: null,
      },
    ],
    [
      "failed with the row's own problem: said once, not twice",
      {
        event: { slug: "kodiak", stage: "failed", received: 0, total: null, message: "the download did not match" },
        state: { problem: "the download did not match" },
      },
      {
        chips: ["Not installed"],
        path: null,
        note: "Downloads from the shop and unpacks into the simulator folder.",
        progress: null,
        cancel: null,
        messages: ["The download did not match"],
        main: "Install (52.0 MB)",
        lesser: null,
        remove: null,
      },
    ],
    [
      "held by the background updater",
      {
        item: item({ download: programDownload }),
        record: { ...zipRecord(), version: "1.9" },
        keeper: { slug: "kodiak", status: "held", message: "version 2.0 did not install after three tries", at: NOW_S - 60 },
      },
      {
        chips: ["Installed 1.9 [ok]", "Version 2.0 is out [warn]"],
        path: "Installed in /X-Plane 12/Aircraft",
        note: "Kept up to date in the background while Kodiak 100 is closed.",
        progress: null,
        cancel: null,
        messages: ["Version 2.0 did not install after three tries."],
        main: "Update to 2.0 (52.0 MB)",
        lesser: "Open folder",
        remove: "Remove",
      },
    ],
    [
      "no compatible download, even with a record for its slug",
      { item: item({ download: null }), record: zipRecord() },
      {
        chips: ["Not installed"],
        path: null,
        note: "No compatible download is available for this operating system.",
        progress: null,
        cancel: null,
        messages: [],
        main: "Open on shop.test",
        lesser: null,
        remove: null,
      },
    ],
  ])("%s", (_name, over, expected) => {
    expect(texts(view(over))).toEqual(expected);
  });

  it("a finished, failed or cancelled event, or a removal's, no longer counts as installing", () => {
    for (const stage of ["done", "failed", "cancelled", "removing"]) {
      expect(view({ event: { slug: "kodiak", stage, received: 0, total: null, message: null } }).progress).toBeNull();
    }
  });

  it("a removal that went on after waiting says only that it removes, and its result replaces an install's note", () => {
    const wentOn = { slug: "kodiak", stage: "removing", received: 0, total: null, message: null };
    expect(texts(view({ record: zipRecord(), event: wentOn, state: { removing: true } })).progress).toBe("Removing Kodiak 100");
    const done = { slug: "kodiak", stage: "done", received: 0, total: null, message: "/X", note: "replaced Shared Library, which Bravo Field also placed" };
    const result = removalResult("Kodiak 100", { removed: true, kind: "zip", opened_windows: false, note: null });
    expect(texts(view({ event: done, state: { result } })).messages).toEqual(["Kodiak 100 was removed from the simulator folder. [ok]"]);
  });

  it("while working the install buttons are busy, not disabled: they keep the focus", () => {
    const working = view({ state: { working: true } }).side.main;
    expect(working).toMatchObject({ label: "Working", busy: true, disabled: false });
    const installed = view({ record: zipRecord(), state: { working: true } }).side;
    expect(installed.lesser).toMatchObject({ label: "Install again", busy: true, disabled: false });
    expect(installed.remove).toMatchObject({ busy: true, disabled: false });
    expect(view({ state: { working: false } }).side.main).toMatchObject({ busy: false, disabled: false });
  });

  it("a running program disables update, open, install again and remove, with a tooltip", () => {
    const v = view({
      item: item({ download: { ...programDownload, kind: "installer" } }),
      record: { ...zipRecord(), kind: "installer", target: null, uninstall: ["HKLM\\x"], version: "1.0" },
      look: { slug: "kodiak", app: "KodiakApp", running: true, exe: "C:\\Apps\\Kodiak\\Kodiak.exe" },
    });
    expect(v.chips.map((c) => c.text)).toContain("Kodiak 100 is open");
    expect(v.path).toBe("Installed in C:\\Apps\\Kodiak");
    expect(v.note.text).toBe("Version 2.0 installs on its own once Kodiak 100 is closed.");
    for (const button of [v.side.main, v.side.lesser, v.side.remove]) {
      expect(button).toMatchObject({ disabled: true, title: "Close Kodiak 100 first" });
    }
    expect(v.side.lesser.label).toBe("Open");
  });

  it.each([
    ["program, background updates off", { download: programDownload, record: zipRecord(), autoOn: false }, "Auto-updates off.", "Manage in Settings"],
    [
      "installer with an uninstaller",
      { download: { kind: "installer", size: 1 }, record: { ...zipRecord(), kind: "installer", uninstall: ["k"] } },
      "Remove runs its own uninstaller and waits for it.",
      undefined,
    ],
    [
      "record without an uninstaller",
      { download: { kind: "installer", size: 1 }, record: { ...zipRecord(), kind: "app", uninstall: [] } },
      "Remove opens Apps and features, where its uninstaller is.",
      undefined,
    ],
    ["not installed, a zip naming a program unpacks", { download: programDownload, record: null }, "Downloads from the shop and unpacks into the simulator folder.", undefined],
    ["not installed, program", { download: { ...programDownload, kind: "installer" }, record: null }, "Downloads from the shop and installs quietly; nothing else opens.", undefined],
    ["not installed, setup program", { download: { kind: "installer", size: 1 }, record: null }, "Downloads from the shop and runs its setup program.", undefined],
  ])("note line: %s", (_name, { download, record, autoOn = true }, text, link) => {
    const v = view({ item: item({ download }), record, autoOn });
    expect(v.note).toEqual(link ? { text, link } : { text });
  });

  it("path line falls back to the record's path in sentence case", () => {
    const v = view({ record: { ...zipRecord(), kind: "installer", target: null, path: "its own setup chose" } });
    expect(v.path).toBe("Its own setup chose");
  });

  it("a recent background update adds a chip unless an update is out", () => {
    const keeper = { slug: "kodiak", status: "updated", at: NOW_S - 2 * 3600 };
    const on = view({ item: item({ download: programDownload }), record: zipRecord(), keeper });
    expect(on.chips.at(-1)).toEqual({ text: "Updated in the background 2 hours ago", tone: "ok" });
    const outdated = view({ item: item({ download: programDownload }), record: { ...zipRecord(), version: "1" }, keeper });
    expect(outdated.chips.map((c) => c.text)).not.toContain("Updated in the background 2 hours ago");
  });
});

describe("background updater entry of a row", () => {
  const apps = (at) => ({ enabled: true, apps: [{ slug: "kodiak", status: "failed", message: "no", at }] });
  it("is used only for programs and only within a day", () => {
    expect(keeperFor(apps(NOW_S - 86_399), "kodiak", programDownload, NOW_MS)).not.toBeNull();
    expect(keeperFor(apps(NOW_S - 86_400), "kodiak", programDownload, NOW_MS)).toBeNull();
    expect(keeperFor(apps(NOW_S), "kodiak", zipDownload, NOW_MS)).toBeNull();
    expect(keeperFor(apps(NOW_S), "other", programDownload, NOW_MS)).toBeNull();
  });
  it("missing apps state counts as background updates on", () => {
    expect(autoUpdatesOn(null)).toBe(true);
    expect(autoUpdatesOn({ enabled: false })).toBe(false);
  });
});

describe("progress line", () => {
  it.each([
    [{ stage: "downloading", received: 512 * 1024, total: 2 * MB }, null, { percent: 25, text: "Downloading", pulse: false, right: "512 KB of 2.0 MB" }],
    [{ stage: "downloading", received: 3 * MB, total: 2 * MB }, null, { percent: 100, text: "Downloading", pulse: false, right: "3.0 MB of 2.0 MB" }],
    [{ stage: "verifying", received: 10, total: 10 }, null, { percent: 100, text: "Checking the file against what the shop published", pulse: true, right: "" }],
    [{ stage: "verifying", received: 0, total: null }, null, { percent: null, text: "Checking the file against what the shop published", pulse: true, right: "" }],
    [{ stage: "unpacking", received: 0, total: null, message: "/X-Plane 12" }, null, { percent: null, text: "Unpacking into the simulator folder", pulse: false, right: "" }],
    [{ stage: "unpacking", received: 3, total: 12 }, null, { percent: 25, text: "Unpacking into the simulator folder", pulse: false, right: "3 of 12 files" }],
    [{ stage: "running", received: 0, total: null, message: "KodiakSetup.exe" }, "Kodiak", { percent: null, text: "Running KodiakSetup.exe", pulse: true, right: "" }],
    [{ stage: "running", received: 0, total: null }, "Kodiak", { percent: null, text: "Running the Kodiak setup", pulse: true, right: "" }],
    [{ stage: "running", received: 0, total: null }, undefined, { percent: null, text: "Running the setup program", pulse: true, right: "" }],
    [{ stage: "removing", received: 0, total: null }, "Kodiak", { percent: null, text: "Removing Kodiak", pulse: true, right: "" }],
    [{ stage: "removing", received: 0, total: null }, undefined, { percent: null, text: "Removing", pulse: true, right: "" }],
    [
      { stage: "removing", received: 0, total: null, message: "waiting for another install or removal to finish" },
      "Kodiak",
      { percent: null, text: "Waiting for another install or removal to finish", pulse: true, right: "" },
    ],
    [
      { stage: "waiting", received: 0, total: null, message: "waiting for another install or removal to finish" },
      undefined,
      { percent: null, text: "Waiting for another install or removal to finish", pulse: true, right: "" },
    ],
    [{ stage: "done", received: 0, total: null }, undefined, { percent: null, text: "Done", pulse: false, right: "" }],
    [{ stage: "downloading", received: 0, total: 0 }, undefined, { percent: null, text: "Downloading", pulse: false, right: "0 B of 0 B" }],
  ])("%o named %s", (event, name, expected) => {
    expect(progressView(event, name)).toEqual(expected);
  });
});

describe("install plan", () => {
  const xp = { sim: "xp12", label: "X-Plane 12", folder: "/X/Aircraft", what: "Aircraft", supported: true };
  const msfs = { sim: "msfs2020", label: "MSFS 2020", folder: null, what: null, supported: false };
  it.each([
    ["one usable option installs at once", { kind: "zip", options: [xp] }, { install: true, sim: "xp12" }],
    ["an installer installs with no simulator", { kind: "installer", options: [] }, { install: true, sim: null }],
    ["two options, one usable, opens the choice", { kind: "zip", options: [xp, msfs] }, { install: false, sim: null }],
    ["one option without a folder opens the choice", { kind: "zip", options: [{ ...xp, folder: null }] }, { install: false, sim: null }],
    ["no options opens the choice", { kind: null, options: [] }, { install: false, sim: null }],
  ])("%s", (_name, plan, expected) => {
    expect(planDecision(plan)).toEqual(expected);
  });

  it("the choice words each option by what is known of it", () => {
    expect(choiceOptions({ options: [xp, { ...xp, folder: null }, msfs] })).toEqual([
      { sim: "xp12", label: "X-Plane 12", enabled: true, folder: "/X/Aircraft" },
      { sim: "xp12", label: "X-Plane 12", enabled: false, missing: "No X-Plane 12 folder is known on this PC." },
      {
        sim: "msfs2020",
        label: "MSFS 2020",
        enabled: false,
        unsupported: "The Manager cannot install for MSFS 2020 yet; download it from the shop.",
      },
    ]);
  });
});

describe("removal", () => {
  it.each([
    [{ removed: true, kind: "zip", opened_windows: false, note: null }, "Kodiak was removed from the simulator folder."],
    [{ removed: true, kind: "zip", opened_windows: false, note: "one file was in use" }, "Kodiak was removed from the simulator folder. One file was in use."],
    [{ removed: true, kind: "installer", opened_windows: false, note: null }, "Kodiak was removed from this PC."],
    [
      { removed: false, kind: "app", opened_windows: true, note: null },
      "Kodiak has its own uninstaller, which the Manager does not know. Apps and features was opened for it.",
    ],
    [{ removed: false, kind: "app", opened_windows: false, note: null }, "Kodiak has its own uninstaller; remove it from Apps and features."],
  ])("result of %o", (answer, text) => {
    expect(removalResultText("Kodiak", answer)).toBe(text);
  });

  it("a removal's result reads in its own tone among the row's messages: done as good news", () => {
    const removed = removalResult("Kodiak", { removed: true, kind: "zip", opened_windows: false, note: null });
    const elsewhere = removalResult("Kodiak", { removed: false, kind: "app", opened_windows: true, note: null });
    expect([removed.tone, elsewhere.tone]).toEqual(["ok", "info"]);
    const v = view({ record: zipRecord(), state: { result: removed, problem: "could not open the folder" } });
    expect(v.messages).toEqual([
      { text: "Could not open the folder", tone: "bad" },
      { text: "Kodiak was removed from the simulator folder.", tone: "ok" },
    ]);
  });

  it.each([
    [zipRecord(), zipDownload, "Remove Kodiak", "Only what the Manager placed in the simulator folder is deleted."],
    [
      { ...zipRecord(), kind: "installer", uninstall: ["k"] },
      programDownload,
      "Remove Kodiak",
      "The Manager runs its own uninstaller quietly and waits for it to finish.",
    ],
    [
      { ...zipRecord(), kind: "installer", uninstall: ["k"] },
      { kind: "installer" },
      "Remove Kodiak",
      "The Manager runs its own uninstaller and waits for it to finish.",
    ],
    [
      { ...zipRecord(), kind: "app", uninstall: [] },
      { kind: "installer" },
      "Open Apps and features",
      "It has its own uninstaller, which the Manager does not know. Apps and features opens so you can remove it there.",
    ],
  ])("dialog for a %o record", (record, download, action, body) => {
    expect(removeDialogView("Kodiak", record, download)).toEqual({ title: "Remove Kodiak?", action, body });
  });
});

describe("head and helpers", () => {
  it.each([
    [{ items: [], source: "live" }, "0 products"],
    [{ items: [1], source: "live" }, "1 product"],
    [{ items: [1, 2], source: "fixture" }, "2 products, sample data"],
  ])("count of %o", (library, text) => {
    expect(libraryCountText(library)).toBe(text);
  });

  it.each([
    ["C:\\Apps\\Kodiak\\Kodiak.exe", "C:\\Apps\\Kodiak"],
    ["/Applications/Kodiak/kodiak", "/Applications/Kodiak"],
    ["/kodiak", "/kodiak"],
    ["kodiak.exe", "kodiak.exe"],
  ])("program %s lies in %s", (exe, folder) => {
    expect(exeFolder(exe)).toBe(folder);
  });

  it("row kinds: only an item with an install source and no download is an app", () => {
    expect(rowKind({ download: null, install: { kind: "feed" } })).toBe("app");
    expect(rowKind({ download: zipDownload, install: { kind: "feed" } })).toBe("shop");
    expect(rowKind({ download: null, install: null })).toBe("shop");
  });
});

describe("release-feed app row", () => {
  const status = (over = {}) => ({
    slug: "wx",
    name: "TarnelWX",
    installed: null,
    latest: "3.1",
    size: 2 * MB,
    running: false,
    update_available: false,
    installing: false,
    keeper: null,
    auto: true,
    checked: true,
    install_target: "C:\\Apps\\TarnelWX",
    can_choose_location: true,
    location_chosen: false,
    ...over,
  });
  const state = { working: false, removing: false, problem: null, result: null, chosen: null };

  it("not installed: where it goes and the install button", () => {
    const v = appRowView({ status: status(), event: null, state, name: "TarnelWX", nowMs: NOW_MS });
    expect(v.path).toEqual({ text: "Install in C:\\Apps\\TarnelWX", link: "Change" });
    expect(v.side.main.label).toBe("Install (2.0 MB)");
    expect(
      appRowView({ status: status(), event: null, state: { ...state, chosen: "D:\\WX" }, name: "TarnelWX", nowMs: NOW_MS }).path.text,
    ).toBe("Install in D:\\WX");
  });

  it("installed with an update: chips, move link and buttons", () => {
    const v = appRowView({
      status: status({ installed: { version: "3.0", dir: "C:\\Apps\\TarnelWX" }, update_available: true }),
      event: null,
      state,
      name: "TarnelWX",
      nowMs: NOW_MS,
    });
    expect(v.chips.map((c) => c.text)).toEqual(["Installed 3.0", "Version 3.1 is out"]);
    expect(v.path).toEqual({ text: "Installed in C:\\Apps\\TarnelWX", link: "Move installation" });
    expect([v.side.main.label, v.side.lesser.label]).toEqual(["Update to 3.1 (2.0 MB)", "Open"]);
  });

  it("offers cancel only while downloading", () => {
    const at = (stage) => appRowView({ status: status(), event: { slug: "wx", stage, received: 0, total: null }, state, name: "TarnelWX", nowMs: NOW_MS });
    expect(at("downloading").progress.cancel).toBe(true);
    expect(at("running").progress.cancel).toBe(false);
  });

  it("the remove dialog of a shared edition says what stays", () => {
    expect(appRemoveDialogView("tarnelwx-msfs-2024", "TarnelWX").body).toBe(
      "Removing this edition leaves your other simulator apps and purchases in place. The Manager runs its uninstaller quietly and waits for it.",
    );
    expect(appRemoveDialogView("wx", "TarnelWX")).toEqual({
      title: "Remove TarnelWX?",
      action: "Remove TarnelWX",
      body: "The Manager runs its uninstaller quietly and waits for it.",
    });
  });
});
