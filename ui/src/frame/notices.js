// The notice toasts: built afresh from the apps state, the progress map and the update status on
// every change. A closed notice stays closed while its stage stays the same.
import { byteSize, relativeTime, sentenceCase } from "../format/index.js";

// Updated and failed apps are news for a day.
const RECENT_S = 86_400;
const recent = (at, nowMs) => typeof at === "number" && nowMs / 1000 - at <= RECENT_S;

const ENDED_STAGES = new Set(["done", "failed", "cancelled"]);

// The line and ring of an app that is updating, from its install progress.
function updatingProgress(entry, progress) {
  const p = progress && !ENDED_STAGES.has(progress.stage) ? progress : null;
  const total = p?.total ?? 0;
  const percent = total > 0 ? Math.min(100, ((p.received ?? 0) / total) * 100) : null;
  switch (p?.stage) {
    case "downloading":
      return total > 0
        ? { line: `Downloading, ${byteSize(p.received ?? 0)} of ${byteSize(total)}.`, percent }
        : { line: "Downloading.", percent: null };
    case "verifying":
      return { line: "Checking the download against what was published.", percent: null };
    case "unpacking":
      return total > 0
        ? { line: `Unpacking, ${p.received ?? 0} of ${total} files.`, percent }
        : { line: "Unpacking.", percent: null };
    case "running":
      return { line: `Running the ${entry.name} setup.`, percent: null };
    default:
      return { line: `Installing version ${entry.latest ?? ""}.`, percent: null };
  }
}

// One apps-state entry's notice, or null when its status shows none.
export function appNotice(entry, progress, nowMs) {
  const { slug, name, status } = entry;
  const version = (status === "updated" ? entry.installed : entry.latest) ?? "?";
  const key = `app:${slug}:${version}`;
  switch (status) {
    case "updating": {
      const { line, percent } = updatingProgress(entry, progress);
      return { key, stage: status, tone: "progress", glyph: null, title: `Updating ${name}`, line, percent };
    }
    case "updated":
      if (!recent(entry.at, nowMs)) return null;
      return {
        key,
        stage: status,
        tone: "ok",
        glyph: "check",
        title: `${name} updated`,
        line: `Updated to version ${entry.installed} ${relativeTime(entry.at, nowMs)}.`,
        percent: 100,
      };
    case "waiting":
      return {
        key,
        stage: status,
        tone: "warn",
        glyph: "pause",
        title: `${name} update waiting`,
        line: `Version ${entry.latest} installs once ${name} is closed.`,
        percent: 100,
      };
    case "failed":
    case "held":
      if (!recent(entry.at, nowMs)) return null;
      return {
        key,
        // A new failure is news again, though the key stays the same.
        stage: status === "failed" ? `failed:${entry.at}` : status,
        tone: "bad",
        glyph: "cross",
        title: `${name} did not update`,
        line: entry.message
          ? `${sentenceCase(entry.message)}.`
          : "The last update did not install; the Manager tries again later.",
        percent: 100,
      };
    default:
      return null;
  }
}

// The Manager's own update, once it is ready to install.
export function selfUpdateNotice(status) {
  if (status?.status !== "available" || !status.version) return null;
  return {
    key: `self:${status.version}`,
    stage: "available",
    tone: "warn",
    glyph: "arrow",
    title: `Manager ${status.version} is ready`,
    line: "It installs when the Manager next opens, or now: the Manager closes, updates and reopens.",
    percent: 100,
    action: { label: "Install and restart", command: "updateInstall" },
  };
}

// The `sign-out` event (and `sign_out_state`'s answer): how a sign-out stands, fact by fact. One
// that is not finished (its sign-in still in the keyring, its sign-out not saved for the next start,
// or a record that ends every sign-in) is counted, so that each one is news again though its key
// stays; a finished one ends it.
export function signOutHeard(held, payload) {
  if (!payload) return null;
  const removed = payload.removed !== false;
  const kept = payload.held !== false;
  const stuck = typeof payload.stuck === "string" ? payload.stuck : null;
  if (removed && kept && stuck === null) return null;
  return {
    failures: (held?.failures ?? 0) + 1,
    removed,
    held: kept,
    keyring: payload.keyring ?? null,
    unsaved: payload.unsaved ?? "",
    stuck,
  };
}

// Why the keyring still holds the sign-in, as the advice goes: its removal not tried yet, a locked
// keyring (the user can unlock it), a keyring service that is gone or stalled (it comes back by
// itself and the Manager hears it, so Try again is not offered for it), or any other failure.
function keyringCause(keyring) {
  if (keyring === null) return "under-way";
  if (keyring === "locked") return "locked";
  if (keyring === "stopped" || keyring === "not-answering") return "not-running";
  return "failed";
}

// The sign-out is saved: this PC stays signed out, and the sign-in left in the keyring is removed
// when it can be, at the latest when the Manager next starts.
const STILL_IN_THE_KEYRING = {
  "under-way": {
    line: "This PC is signed out; the Manager is removing the sign-in from your keyring.",
    canRetry: false,
  },
  locked: {
    line:
      "This PC is signed out, but your keyring is locked, so the sign-in is still in it: unlock the keyring and " +
      "press Try again, or the Manager removes it when it next starts.",
    canRetry: true,
  },
  "not-running": {
    line:
      "This PC is signed out, but the keyring service is not running, so the sign-in is still in the keyring: " +
      "the Manager removes it when the service returns, or when it next starts.",
    canRetry: false,
  },
  failed: {
    line:
      "This PC is signed out, but the keyring did not remove the sign-in: press Try again, or the Manager removes " +
      "it when it next starts.",
    canRetry: true,
  },
};

// The sign-out is not saved for the next start (`disk` says why): it holds while the Manager runs,
// and after only if the keyring lets the sign-in go first. Try again writes it again.
const NOT_SAVED = {
  "under-way": {
    line: (disk) =>
      `${disk}, so it holds only while the Manager runs unless the sign-in leaves your keyring, which the ` +
      "Manager is trying now.",
    canRetry: false,
  },
  locked: {
    line: (disk) =>
      `${disk} and your keyring is locked, so the sign-in comes back when the Manager next starts unless you ` +
      "unlock the keyring or fix the disk, then press Try again.",
    canRetry: true,
  },
  "not-running": {
    line: (disk) =>
      `${disk} and the keyring service is not running, so the sign-in comes back when the Manager next starts ` +
      "unless the service returns first, when the Manager tries again by itself, or you fix the disk and press " +
      "Try again.",
    canRetry: true,
  },
  failed: {
    line: (disk) =>
      `${disk} and the keyring did not remove the sign-in, so it comes back when the Manager next starts unless ` +
      "you fix the disk or the keyring and press Try again.",
    canRetry: true,
  },
};

// Every sign-in ends at the next start: a saved sign-out that can be neither read nor replaced.
// True signed in too (a later sign-in ends as well); only removing the file changes it.
function endsEverySignIn(signOut, isSignedIn) {
  return {
    title: isSignedIn ? "Sign-in ends at the next start" : "Signed out on this PC",
    line:
      `The sign-out's record ${signOut.stuck} can be neither read nor replaced, so every sign-in on this PC ` +
      "ends when the Manager next starts until you remove it.",
    canRetry: false,
  };
}

// What the notice says: one outcome, chosen from the facts, in one sentence.
export function signOutStory(signOut, isSignedIn) {
  if (signOut.stuck !== null) return endsEverySignIn(signOut, isSignedIn);
  // A new sign-in replaced the one the keyring kept.
  if (isSignedIn) return null;
  const cause = keyringCause(signOut.keyring);
  if (!signOut.held) {
    const { line, canRetry } = NOT_SAVED[cause];
    return {
      title: "Signed out until the Manager closes",
      line: line(`The sign-out could not be saved (${signOut.unsaved})`),
      canRetry,
    };
  }
  return { title: "Sign-out not finished", ...STILL_IN_THE_KEYRING[cause] };
}

// A sign-out that is not finished, told wherever the user is, until it finishes or the user signs
// in again.
export function signOutNotice(signOut, isSignedIn) {
  const story = signOut ? signOutStory(signOut, isSignedIn) : null;
  if (!story) return null;
  return {
    key: "sign-out",
    stage: `failed:${signOut.failures}`,
    tone: "bad",
    glyph: "cross",
    title: story.title,
    line: story.line,
    percent: 100,
    ...(story.canRetry ? { action: { label: "Try again", command: "signOut" } } : {}),
  };
}

export function buildNotices({ appsState, progress, updateStatus, nowMs, signOut = null, isSignedIn = false }) {
  const out = [];
  for (const entry of appsState?.apps ?? []) {
    const notice = appNotice(entry, progress?.[entry.slug], nowMs);
    if (notice) out.push(notice);
  }
  const self = selfUpdateNotice(updateStatus);
  if (self) out.push(self);
  const ended = signOutNotice(signOut, isSignedIn);
  if (ended) out.push(ended);
  return out;
}

// `closed` maps a notice key to the stage it was closed at.
export const visibleNotices = (notices, closed) => notices.filter((n) => closed[n.key] !== n.stage);

export const rememberClosed = (closed, notice) => ({ ...closed, [notice.key]: notice.stage });
