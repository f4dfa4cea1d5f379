// The migration view's rules: what shows, which texts, when the view advances the move. Pure
// functions of the native side's answers (MigrationView, AdvanceReply, install-progress events)
// and the session.

export const ADVANCE_FIRST_MS = 250;
export const ADVANCE_EVERY_MS = 30_000;
export const RESEND_COOLDOWN_S = 60;

const PRODUCT_NAMES = new Map([
  ["tarnelwx-msfs-2024", "TarnelWx for MSFS 2024"],
  ["tarnelwx-msfs-2020", "TarnelWx for MSFS 2020"],
  ["tarnelwx-x-plane-12", "TarnelWx for X-Plane 12"],
]);

// A journal product's name in the list (another slug is shown as itself) and in the status line.
export const productName = (slug) => PRODUCT_NAMES.get(slug) ?? slug;
export const statusName = (slug) => PRODUCT_NAMES.get(slug) ?? "your app";

const STAGE_LABELS = new Map([
  ["downloading", "Downloading"],
  ["verifying", "Verifying download"],
  ["unpacking", "Unpacking files"],
  ["running", "Installing"],
  ["done", "Confirming installation"],
  ["failed", "Setup paused"],
  ["cancelled", "Setup paused"],
]);
export const stageLabel = (stage) => STAGE_LABELS.get(stage) ?? "Preparing";

const journalOf = (view) => view?.journal ?? null;
const productsOf = (view) => journalOf(view)?.products ?? [];
export const isComplete = (view) => journalOf(view)?.complete === true;
export const isStarted = (view) => (journalOf(view)?.started ?? 0) !== 0;
export const isGuided = (view) => journalOf(view)?.guided_account != null;
export const isSignedIn = (session) => session?.signed_in === true;

// Whether a view asks for the card by itself (the first read, a hand-off).
export const asksToOpen = (view) =>
  view?.enabled === true && !isComplete(view) && (view.requested === true || isStarted(view));

// Whether the view shows at all: enabled, asked for or started, and not confirmed for an account
// other than the signed-in one.
export function isVisible(view, session) {
  if (view?.enabled !== true) return false;
  if (view.requested !== true && !isStarted(view)) return false;
  const guided = journalOf(view)?.guided_account;
  if (guided == null || !isSignedIn(session)) return true;
  return guided === session.email;
}

// The ready products of the reply among the journal's.
export function readiness(view, reply) {
  const products = productsOf(view);
  const ready = new Set(reply?.ready ?? []);
  const readyCount = products.filter((slug) => ready.has(slug)).length;
  return { ready, readyCount, total: products.length, allReady: products.length > 0 && readyCount === products.length };
}

// Whether the advance loop may call migration_advance now.
export function canAdvance({ inFlight, view, session }) {
  return (
    !inFlight &&
    view?.enabled === true &&
    isGuided(view) &&
    !isComplete(view) &&
    isSignedIn(session) &&
    session.email === view.journal.guided_account
  );
}

// An install event counts only for a journal product and only while an advance is in flight.
export const takesProgress = (view, event, inFlight) => inFlight && productsOf(view).includes(event?.slug);

// Percent of a download with a known total, kept within 0 to 100; none otherwise.
export function downloadPercent(progress) {
  if (progress?.stage !== "downloading" || !(progress.total > 0)) return null;
  return Math.min(100, Math.max(0, Math.round((progress.received / progress.total) * 100)));
}

export function cardTitle(view, allReady) {
  if (isComplete(view)) return "Your move is complete";
  if (isGuided(view)) return allReady ? "Your apps are ready" : "Getting your apps ready";
  return "Bring your TarnelWx setup with you";
}

export function cardLead(view, allReady) {
  if (isGuided(view)) {
    return allReady
      ? "We’re confirming your installations and removing the old Manager."
      : "We’re bringing over your purchases and preparing each app on this PC.";
  }
  return "The Manager will bring over your purchases, install your apps and then remove the old Manager.";
}

// The three stages while the move is confirmed: done, current or waiting, with their marks.
export function stages(allReady) {
  return [
    { label: "Account confirmed", state: "done", mark: "✓" },
    { label: "Prepare apps", state: allReady ? "done" : "current", mark: allReady ? "✓" : "2" },
    { label: "Finish setup", state: allReady ? "current" : "waiting", mark: "3" },
  ];
}

export function statusLine({ progress, reply, allReady }) {
  if (progress) return `${stageLabel(progress.stage)} ${statusName(progress.slug)}…`;
  if (reply?.message) return reply.message;
  return allReady ? "Confirming setup…" : "Checking your purchases…";
}

// One journal product's row: its mark, name, status text and, while it is being installed, its bar.
export function productRow(slug, ready, progress, byteSize) {
  const name = productName(slug);
  if (ready.has(slug)) return { slug, name, mark: "✓", status: "Installed", ready: true, bar: null, bytes: null };
  const active = progress?.slug === slug;
  if (!active) return { slug, name, mark: "·", status: "Waiting for setup", ready: false, bar: null, bytes: null };
  const percent = downloadPercent(progress);
  const downloading = progress.stage === "downloading";
  const status = percent == null ? stageLabel(progress.stage) : `${stageLabel(progress.stage)} · ${percent}%`;
  const bar = { label: `${name} ${downloading ? "download" : "setup"}`, value: percent };
  let bytes = null;
  if (downloading) {
    const total = progress.total != null ? ` of ${byteSize(progress.total)}` : "";
    bytes = `${byteSize(progress.received ?? 0)}${total} downloaded`;
  }
  return { slug, name, mark: "↓", status, ready: false, bar, bytes };
}

// The notice while the card is closed.
export function notice(view, allReady) {
  if (isGuided(view)) {
    return allReady
      ? {
          title: "Your apps are ready",
          line: "Finishing setup and removing the old Manager.",
          button: "View progress",
          ok: true,
        }
      : {
          title: "Your setup is in progress",
          line: "Manager is getting your apps ready. You can keep browsing.",
          button: "View progress",
          ok: false,
        };
  }
  const line = "Continue when you’re ready. Your old Manager has been kept.";
  return isStarted(view)
    ? { title: "Your setup is paused", line, button: "Continue setup", ok: false }
    : { title: "Bring your TarnelWx setup with you", line, button: "Continue setup", ok: false };
}

// The account step: whether the sign-in panel takes over, and its heading otherwise.
export const SIGN_IN_STEPS = ["join", "setup", "signin"];
export const showsSignIn = (session, step) => session?.pending != null || SIGN_IN_STEPS.includes(step);
export const accountHeading = (step) => (step === "email" ? "First, enter your email" : "Check your email");
export const onlyDigits = (text) => text.replace(/\D/g, "");
