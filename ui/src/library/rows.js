// What a library row shows, as pure rules over the records the screen reads: the library item, the
// installed record, the product's program look, the last install-progress event, the background
// updater's entry and the row's own page state. The components only draw what these answer.

import { byteSize, relativeTime, sentenceCase } from "../format/index.js";

// The stages after which an install no longer runs.
const FINAL_STAGES = new Set(["done", "failed", "cancelled"]);

// A background updater's word older than a day is no longer news on the row.
const KEEPER_MAX_AGE_S = 86_400;

export function libraryCountText(library) {
  const n = library.items.length;
  return `${n} ${n === 1 ? "product" : "products"}${library.source === "fixture" ? ", sample data" : ""}`;
}

// An item without a download but with a release-feed install source is a vendor app; every other
// item, including one with neither, is a shop download.
export const rowKind = (item) => (!item.download && item.install ? "app" : "shop");

export const namesProgram = (download) => typeof download?.app === "string" && download.app !== "";

export const findInstalled = (installed, slug) => (installed ?? []).find((record) => record.slug === slug) ?? null;

// Any difference counts, older or newer: the shop's version is the one to have.
export const isUpdateAvailable = (record, product) =>
  record != null && product.version != null && record.version !== product.version;

// "removing" is an uninstall's own word (it says so only while it waits for another install to
// finish), never an install's.
export const isInstalling = (event) => event != null && !FINAL_STAGES.has(event.stage) && event.stage !== "removing";

// Missing apps state counts as on: the updater is on unless it said otherwise.
export const autoUpdatesOn = (appsState) => appsState?.enabled !== false;

export function keeperFor(appsState, slug, download, nowMs) {
  if (!namesProgram(download)) return null;
  const entry = appsState?.apps?.find((app) => app.slug === slug);
  if (!entry) return null;
  return nowMs / 1000 - entry.at < KEEPER_MAX_AGE_S ? entry : null;
}

export const hasUninstaller = (record) => record.kind === "zip" || (record.uninstall?.length ?? 0) > 0;

// The folder of a program path: the text before its last separator, unless that separator is the
// first character (a root path names no folder worth showing).
export function exeFolder(exe) {
  const cut = Math.max(exe.lastIndexOf("\\"), exe.lastIndexOf("/"));
  return cut > 0 ? exe.slice(0, cut) : exe;
}

export function stageText(stage, name, message) {
  switch (stage) {
    case "downloading":
      return "Downloading";
    case "verifying":
      return "Checking the file against what the shop published";
    case "unpacking":
      return "Unpacking into the simulator folder";
    case "running":
      if (message) return `Running ${message}`;
      return name ? `Running the ${name} setup` : "Running the setup program";
    case "waiting":
      return sentenceCase(message ?? "waiting for another install or removal to finish");
    case "removing":
      if (message) return sentenceCase(message);
      return name ? `Removing ${name}` : "Removing";
    default:
      return sentenceCase(stage);
  }
}

const PULSING_STAGES = new Set(["running", "verifying", "removing", "waiting"]);

// The progress line of an install-progress event (or the page's own "removing" stage). `percent` is
// null when the bar runs as an indeterminate stripe.
export function progressView(event, name) {
  const { stage, received = 0, total = null, message = null } = event;
  const percent = total > 0 ? Math.min(100, (received / total) * 100) : null;
  let right = "";
  if (stage === "downloading" && total != null) right = `${byteSize(received)} of ${byteSize(total)}`;
  else if (stage === "unpacking" && total != null) right = `${received} of ${total} files`;
  return { percent, text: stageText(stage, name, message), pulse: PULSING_STAGES.has(stage), right };
}

// What an install plan asks for: install at once (for a simulator, or none) or let the user choose.
export function planDecision(plan) {
  if (plan.kind === "installer") return { install: true, sim: null };
  const options = plan.options ?? [];
  const usable = options.filter(isUsable);
  if (options.length === 1 && usable.length === 1) return { install: true, sim: usable[0].sim };
  return { install: false, sim: null };
}

const isUsable = (option) => option.supported === true && Boolean(option.folder);

// One line of the simulator choice per plan option.
export function choiceOptions(plan) {
  return (plan.options ?? []).map((option) => {
    if (isUsable(option)) return { sim: option.sim, label: option.label, enabled: true, folder: option.folder };
    if (option.supported) {
      return {
        sim: option.sim,
        label: option.label,
        enabled: false,
        missing: `No ${option.label} folder is known on this PC.`,
      };
    }
    return {
      sim: option.sim,
      label: option.label,
      enabled: false,
      unsupported: `The Manager cannot install for ${option.label} yet; download it from the shop.`,
    };
  });
}

export function removeDialogView(title, record, download) {
  const uninstaller = hasUninstaller(record);
  let body;
  if (record.kind === "zip") body = "Only what the Manager placed in the simulator folder is deleted.";
  else if (uninstaller) {
    body = `The Manager runs its own uninstaller${namesProgram(download) ? " quietly" : ""} and waits for it to finish.`;
  } else {
    body = "It has its own uninstaller, which the Manager does not know. Apps and features opens so you can remove it there.";
  }
  return { title: `Remove ${title}?`, action: uninstaller ? `Remove ${title}` : "Open Apps and features", body };
}

export function removalResultText(name, answer) {
  const note = answer.note ? ` ${sentenceCase(answer.note)}.` : "";
  if (answer.removed && answer.kind === "zip") return `${name} was removed from the simulator folder.${note}`;
  if (answer.removed) return `${name} was removed from this PC.${note}`;
  if (answer.opened_windows) {
    return `${name} has its own uninstaller, which the Manager does not know. Apps and features was opened for it.`;
  }
  return `${name} has its own uninstaller; remove it from Apps and features.`;
}

// A removal's outcome in the tone it deserves: done is good news, a pointer elsewhere is plain
// information; neither is a fault.
export const removalResult = (name, answer) => ({
  text: removalResultText(name, answer),
  tone: answer.removed ? "ok" : "info",
});

// What an install changed or left beyond its own product ("replaced Shared Library, which KDFW
// Scenery also placed"), told with its "done" as a removal tells its note; a later removal's own
// result takes its place.
export function installNote(event, result) {
  if (result || event?.stage !== "done" || !event.note) return null;
  return { text: `${sentenceCase(event.note)}.`, tone: "info" };
}

// The message lines under a row's chips, each {text, tone}, in their order: the background updater's
// failure, the row's problem, the removal result ({text, tone}) or the install's note, the failed
// install's own words.
function rowMessages({ keeper, problem, result, event }) {
  const messages = [];
  if ((keeper?.status === "failed" || keeper?.status === "held") && keeper.message && !problem) {
    messages.push({ text: `${sentenceCase(keeper.message)}.`, tone: "bad" });
  }
  if (problem) messages.push({ text: problem, tone: "bad" });
  if (result) messages.push(result);
  const note = installNote(event, result);
  if (note) messages.push(note);
  if (!problem && event?.stage === "failed" && event.message) {
    messages.push({ text: sentenceCase(event.message), tone: "bad" });
  }
  return messages;
}

function noteLine({ record, download, title, autoOn, updateAvailable, running, product }) {
  if (record) {
    if (namesProgram(download)) {
      if (autoOn && updateAvailable && running) {
        return { text: `Version ${product.version} installs on its own once ${title} is closed.` };
      }
      if (autoOn) return { text: `Kept up to date in the background while ${title} is closed.` };
      return { text: "Auto-updates off.", link: "Manage in Settings" };
    }
    if (record.kind === "zip") {
      return { text: "Placed in the simulator folder by the Manager; Remove deletes only what it placed." };
    }
    if (hasUninstaller(record)) return { text: "Remove runs its own uninstaller and waits for it." };
    return { text: "Remove opens Apps and features, where its uninstaller is." };
  }
  if (download.kind === "zip") return { text: "Downloads from the shop and unpacks into the simulator folder." };
  if (namesProgram(download)) return { text: "Downloads from the shop and installs quietly; nothing else opens." };
  return { text: "Downloads from the shop and runs its setup program." };
}

function pathLine(record, look) {
  if (!record) return null;
  if (record.kind === "zip" && record.target) return `Installed in ${record.target}`;
  if (look?.exe) return `Installed in ${exeFolder(look.exe)}`;
  return sentenceCase(record.path);
}

// The side area's buttons. `action` names what the row does when pressed. A button is `busy` while
// an install of the row runs (it keeps the focus and ignores presses) and `disabled` while the
// product's program is open (it cannot be used until it is closed).
function sideButtons({ record, updateAvailable, look, working, running, closeFirst, product, download }) {
  const size = byteSize(download.size);
  const guarded = { busy: working, disabled: running, title: closeFirst };
  const installing = { busy: working, disabled: false };
  if (!record) {
    return {
      main: { label: working ? "Working" : `Install (${size})`, variant: "primary", ...installing, action: "install" },
      lesser: null,
    };
  }
  let main;
  let lesser;
  if (updateAvailable) {
    main = {
      label: working ? "Working" : `Update to ${product.version} (${size})`,
      variant: "primary",
      ...guarded,
      action: "install",
    };
    if (record.kind === "zip") lesser = { label: "Open folder", action: "open-folder", disabled: false };
    else if (look?.exe) lesser = { label: "Open", action: "launch", ...guarded };
    else lesser = { label: "Install again", action: "install", ...installing };
  } else if (record.kind === "zip") {
    main = { label: "Open folder", variant: "ghost", action: "open-folder", disabled: false };
    lesser = { label: "Install again", action: "install", ...installing };
  } else if (look?.exe) {
    main = { label: "Open", variant: "primary", action: "launch", ...guarded };
    lesser = { label: "Install again", action: "install", ...guarded };
  } else {
    main = { label: "Install again", variant: "ghost", action: "install", ...installing };
    lesser = null;
  }
  return { main, lesser, remove: { label: "Remove", ...guarded } };
}

// The whole view of a shop-download row.
//   item, record (installed record or null), look (product look or null), event (last
//   install-progress event or null), keeper (background updater entry in force, or null), autoOn,
//   state {working, removing, choosing, plan, problem, result}, host (the shop's host name), nowMs.
export function shopRowView({ item, record, look, event, keeper, autoOn, state, host, nowMs }) {
  const { product, download } = item;
  const title = product.title;
  const problem = state.problem ? sentenceCase(state.problem) : null;

  if (!download) {
    return {
      chips: [{ text: "Not installed" }],
      path: null,
      note: { text: "No compatible download is available for this operating system." },
      progress: null,
      choice: null,
      messages: rowMessages({ keeper: null, problem, result: null, event: null }),
      side: { main: { label: `Open on ${host}`, variant: "ghost", action: "open-shop", disabled: false }, lesser: null },
    };
  }

  const updateAvailable = isUpdateAvailable(record, product);
  const running = look?.running === true;
  const closeFirst = running ? `Close ${title} first` : undefined;
  const installing = isInstalling(event);

  const chips = [record ? { text: `Installed ${record.version}`, tone: "ok" } : { text: "Not installed" }];
  if (updateAvailable) chips.push({ text: `Version ${product.version} is out`, tone: "warn" });
  if (running) chips.push({ text: `${title} is open` });
  if (keeper?.status === "updated" && !updateAvailable) {
    chips.push({ text: `Updated in the background ${relativeTime(keeper.at, nowMs)}`, tone: "ok" });
  }

  let progress = null;
  if (state.removing) {
    // While another install holds the simulator folder, the removal says that it waits.
    const message = event?.stage === "removing" ? event.message ?? null : null;
    progress = { event: { stage: "removing", received: 0, total: null, message }, name: title, cancel: false };
  } else if (installing) {
    progress = { event, name: undefined, cancel: event.stage === "downloading" || event.stage === "unpacking" };
  }

  const messages = rowMessages({ keeper, problem, result: state.result, event });

  return {
    chips,
    path: pathLine(record, look),
    note: noteLine({ record, download, title, autoOn, updateAvailable, running, product }),
    progress,
    choice: state.choosing && state.plan ? choiceOptions(state.plan) : null,
    messages,
    side:
      state.removing || installing
        ? null
        : sideButtons({
            record,
            updateAvailable,
            look,
            working: state.working,
            running,
            closeFirst,
            product,
            download,
          }),
  };
}

// The release-feed app row, from the last `app_status` answer (`status`, or null before the first).
export function appRowView({ status, event, state, name, nowMs }) {
  const installed = status?.installed ?? null;
  const installing = isInstalling(event) || status?.installing === true;
  const chips = [installed ? { text: `Installed ${installed.version}`, tone: "ok" } : { text: "Not installed" }];
  if (status?.update_available) chips.push({ text: `Version ${status.latest} is out`, tone: "warn" });
  if (status?.running) chips.push({ text: `${name} is open` });
  const keeper = status?.keeper && nowMs / 1000 - status.keeper.at < KEEPER_MAX_AGE_S ? status.keeper : null;
  if (keeper?.status === "updated" && !status?.update_available) {
    chips.push({ text: `Updated in the background ${relativeTime(keeper.at, nowMs)}`, tone: "ok" });
  }

  let path = null;
  if (installed) path = { text: `Installed in ${installed.dir}`, link: status.can_choose_location ? "Move installation" : null };
  else if (status) {
    path = {
      text: `Install in ${state.chosen ?? status.install_target}`,
      link: status.can_choose_location ? "Change" : null,
    };
  }

  let progress = null;
  if (state.removing) progress = { event: { stage: "removing", received: 0, total: null }, name, cancel: false };
  else if (installing && event && !FINAL_STAGES.has(event.stage)) {
    progress = { event, name, cancel: event.stage === "downloading" };
  }

  const problem = state.problem ? sentenceCase(state.problem) : null;
  const messages = rowMessages({ keeper, problem, result: state.result, event });

  let side = null;
  if (status && !state.removing && !installing) {
    const running = status.running === true;
    const guarded = { busy: state.working, disabled: running, title: running ? `Close ${name} first` : undefined };
    const size = status.size != null ? ` (${byteSize(status.size)})` : "";
    if (!installed) {
      side = {
        main: {
          label: state.working ? "Working" : `Install${size}`,
          variant: "primary",
          action: "install",
          busy: state.working,
          disabled: false,
        },
        lesser: null,
      };
    } else if (status.update_available) {
      side = {
        main: { label: state.working ? "Working" : `Update to ${status.latest}${size}`, variant: "primary", action: "install", ...guarded },
        lesser: { label: "Open", action: "launch", ...guarded },
        remove: { label: "Remove", ...guarded },
      };
    } else {
      side = {
        main: { label: "Open", variant: "primary", action: "launch", ...guarded },
        lesser: null,
        remove: { label: "Remove", ...guarded },
      };
    }
  }
  return { chips, path, progress, messages, side };
}

// Two editions of one vendor's simulator app share the vendor's other apps; removing one must not
// sound as if it took them along.
const SHARED_EDITIONS = new Set(["tarnelwx-msfs-2024", "tarnelwx-msfs-2020"]);

export function appRemoveDialogView(slug, name) {
  const line = "The Manager runs its uninstaller quietly and waits for it.";
  return {
    title: `Remove ${name}?`,
    action: `Remove ${name}`,
    body: SHARED_EDITIONS.has(slug)
      ? `Removing this edition leaves your other simulator apps and purchases in place. ${line}`
      : line,
  };
}
