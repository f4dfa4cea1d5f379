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

// The `sign-out` event (and `sign_out_state`'s answer): how a sign-out stands. One that is not
// finished (its sign-in not yet removed from the keyring, or its sign-out not saved for the next
// start) is counted, so that each one is news again though its key stays; a finished one ends it.
export function signOutHeard(held, payload) {
  if (!payload || (payload.removed !== false && payload.held !== false)) return null;
  return {
    failures: (held?.failures ?? 0) + 1,
    message: payload.message ?? "",
    removed: payload.removed !== false,
    held: payload.held !== false,
  };
}

// What the next start will do, told as it is: the sign-in is removed then (the sign-out is saved),
// or it comes back (neither the keyring nor the disk took the sign-out), or every sign-in then ends
// (a saved sign-out that can be neither read nor replaced).
function signOutLine(signOut) {
  if (signOut.held === false && signOut.removed === false) {
    return (
      "This PC is signed out only until the Manager closes: the sign-in comes back when it next starts, " +
      "unless you unlock your keyring and try again, or free the disk."
    );
  }
  if (signOut.held === false) return "Remove it to stay signed in across restarts.";
  return "This PC stays signed out. Unlock your keyring and try again; else the Manager removes the sign-in when it next starts.";
}

// A saved sign-out that can be neither read nor replaced ends every sign-in at the next start, a
// later one too: that is told signed in as well, without Try again, which would sign this one out.
const endsEverySignIn = (signOut) => signOut.held === false && signOut.removed !== false;

// A sign-out that is not finished, told wherever the user is, until it finishes or the user signs
// in again (the new sign-in replaces the one the keyring kept).
export function signOutNotice(signOut, isSignedIn) {
  if (!signOut || (isSignedIn && !endsEverySignIn(signOut))) return null;
  const reason = signOut.message ? `${sentenceCase(signOut.message)}. ` : "";
  return {
    key: "sign-out",
    stage: `failed:${signOut.failures}`,
    tone: "bad",
    glyph: "cross",
    title: isSignedIn ? "Sign-in ends at the next start" : "Sign-out not finished",
    line: `${reason}${signOutLine(signOut)}`,
    percent: 100,
    ...(isSignedIn ? {} : { action: { label: "Try again", command: "signOut" } }),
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
