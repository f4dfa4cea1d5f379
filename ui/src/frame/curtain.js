// The update curtain: it covers the window until the Manager knows it is the version to run and
// the shop has had its chance to answer, and whenever an update downloads or installs.
import { byteSize } from "../format/index.js";

// After the update check is done, the shop gets this long before the curtain lifts without it.
export const SETTLE_WAIT_MS = 2_500;

const COVERING = new Set(["downloading", "installing"]);

// `status` is the held UpdateStatus or null; `settled` whether the first catalog load has ended.
export function curtainShown(status, settled) {
  if (!status || status.holding) return true;
  if (!settled) return true;
  return COVERING.has(status.status);
}

// Whether the settle timer runs: the check is done (a status without `holding`) but the catalog
// has not settled yet.
export const settleTimerRuns = (status, settled) => Boolean(status) && !status.holding && !settled;

// Title, line and bar of the curtain. `bar` is a percent (0 to 100) or null for a moving bar.
export function curtainText(status) {
  const version = status?.version ?? "";
  if (status?.status === "installing") {
    return {
      title: `Installing version ${version}`,
      line: "The Manager closes, installs the update and reopens by itself.",
      bar: null,
    };
  }
  if (status?.status === "downloading") {
    const total = status.total ?? 0;
    if (total > 0) {
      const received = status.received ?? 0;
      return {
        title: `Downloading version ${version}`,
        line: `Downloading, ${byteSize(received)} of ${byteSize(total)}.`,
        bar: Math.min(100, (received / total) * 100),
      };
    }
    return { title: `Downloading version ${version}`, line: "Downloading the update.", bar: null };
  }
  return {
    title: "Checking for updates",
    line: "Making sure this is the newest version before anything starts.",
    bar: null,
  };
}
