import { describe, expect, it } from "vitest";
import {
  appNotice,
  buildNotices,
  rememberClosed,
  selfUpdateNotice,
  signOutHeard,
  signOutNotice,
  visibleNotices,
} from "./notices.js";

const NOW = 1_700_000_000_000;
const nowS = NOW / 1000;
const app = (fields) => ({
  slug: "wx",
  name: "TarnelWx",
  installed: "1.0",
  latest: "1.1",
  status: "updating",
  message: null,
  at: nowS - 60,
  ...fields,
});

describe("app notices", () => {
  it.each([
    ["updating, downloading with a total", app({}), { stage: "downloading", received: 1_048_576, total: 4_194_304 },
      { key: "app:wx:1.1", tone: "progress", title: "Updating TarnelWx", line: "Downloading, 1.0 MB of 4.0 MB.", percent: 25 }],
    ["updating, downloading without a total", app({}), { stage: "downloading", received: 5, total: 0 },
      { line: "Downloading.", percent: null }],
    ["updating, verifying", app({}), { stage: "verifying", received: 0, total: 0 },
      { line: "Checking the download against what was published.", percent: null }],
    ["updating, unpacking", app({}), { stage: "unpacking", received: 3, total: 12 },
      { line: "Unpacking, 3 of 12 files.", percent: 25 }],
    ["updating, unpacking without a total", app({}), { stage: "unpacking", received: 3, total: 0 },
      { line: "Unpacking.", percent: null }],
    ["updating, its setup running", app({}), { stage: "running" }, { line: "Running the TarnelWx setup.", percent: null }],
    ["updating, the install already ended", app({}), { stage: "done" }, { line: "Installing version 1.1.", percent: null }],
    ["updating, no progress yet", app({}), undefined, { line: "Installing version 1.1.", percent: null }],
    ["updated an hour ago", app({ status: "updated", installed: "1.1", at: nowS - 3_600 }), undefined,
      { key: "app:wx:1.1", tone: "ok", glyph: "check", title: "TarnelWx updated",
        line: "Updated to version 1.1 an hour ago.", percent: 100 }],
    ["waiting", app({ status: "waiting" }), undefined,
      { key: "app:wx:1.1", stage: "waiting", tone: "warn", glyph: "pause", title: "TarnelWx update waiting",
        line: "Version 1.1 installs once TarnelWx is closed." }],
    ["failed with a message", app({ status: "failed", message: "the download did not match" }), undefined,
      { stage: `failed:${nowS - 60}`, tone: "bad", glyph: "cross", title: "TarnelWx did not update",
        line: "The download did not match." }],
    ["held without a message", app({ status: "held", message: null }), undefined,
      { stage: "held", line: "The last update did not install; the Manager tries again later." }],
    ["no latest version", app({ status: "waiting", latest: null }), undefined, { key: "app:wx:?" }],
  ])("%s", (_, entry, progress, expected) => {
    expect(appNotice(entry, progress, NOW)).toMatchObject(expected);
  });

  it.each([
    ["updated over a day ago", app({ status: "updated", at: nowS - 86_401 })],
    ["failed over a day ago", app({ status: "failed", at: nowS - 86_401 })],
    ["up to date", app({ status: "current" })],
  ])("%s shows nothing", (_, entry) => {
    expect(appNotice(entry, undefined, NOW)).toBeNull();
  });

  it("a failure at another time is a new stage of the same notice", () => {
    const first = appNotice(app({ status: "failed", at: nowS - 100 }), undefined, NOW);
    const again = appNotice(app({ status: "failed", at: nowS - 10 }), undefined, NOW);
    expect(again.key).toBe(first.key);
    expect(visibleNotices([again], rememberClosed({}, first))).toEqual([again]);
  });
});

describe("the Manager's update notice", () => {
  const available = (version) => ({ status: "available", version, seq: 1 });

  it("shows a ready update with its action", () => {
    expect(selfUpdateNotice(available("0.3.0"))).toMatchObject({
      key: "self:0.3.0",
      tone: "warn",
      glyph: "arrow",
      title: "Manager 0.3.0 is ready",
      line: "It installs when the Manager next opens, or now: the Manager closes, updates and reopens.",
      action: { label: "Install and restart", command: "updateInstall" },
    });
    expect(selfUpdateNotice({ status: "up-to-date", seq: 1 })).toBeNull();
    expect(selfUpdateNotice({ status: "available", version: null, seq: 1 })).toBeNull();
  });

  it("stays closed for that version and comes back for a newer one", () => {
    let closed = {};
    const first = buildNotices({ updateStatus: available("0.3.0"), nowMs: NOW });
    closed = rememberClosed(closed, first[0]);
    expect(visibleNotices(buildNotices({ updateStatus: available("0.3.0"), nowMs: NOW }), closed)).toEqual([]);
    const newer = buildNotices({ updateStatus: available("0.3.1"), nowMs: NOW });
    expect(visibleNotices(newer, closed).map((n) => n.key)).toEqual(["self:0.3.1"]);
  });

  it("comes after the apps' notices", () => {
    const list = buildNotices({
      appsState: { apps: [app({ status: "waiting" }), app({ slug: "other", status: "current" })] },
      progress: {},
      updateStatus: available("0.3.0"),
      nowMs: NOW,
    });
    expect(list.map((n) => n.key)).toEqual(["app:wx:1.1", "self:0.3.0"]);
  });
});

describe("a sign-out that is not finished", () => {
  const LOCKED = "could not remove Keychain entry: the keyring is locked";
  const FULL = "No space left on device (os error 28)";
  const RECORD = "/home/p/Library/Application Support/DarodeVev/Manager/sign-out.json";
  const payload = (fields) => ({
    removed: false,
    held: true,
    message: LOCKED,
    keyring: "locked",
    unsaved: null,
    stuck: null,
    ...fields,
  });
  const FINISHED = { removed: true, held: true, message: null, keyring: null, unsaved: null, stuck: null };
  const TRY_AGAIN = { label: "Try again", command: "signOut" };

  it("each payload not finished is news again; a finished one, or none, ends it", () => {
    const cases = [
      [null, payload({}), { failures: 1, removed: false, held: true, keyring: "locked", unsaved: "", stuck: null }],
      [{ failures: 1 }, payload({ keyring: "stopped" }), { failures: 2, keyring: "stopped" }],
      [{ failures: 2 }, FINISHED, null],
      [{ failures: 2 }, null, null],
      // Removed and held, but a record that ends every sign-in still stands.
      [null, { ...FINISHED, stuck: RECORD }, { failures: 1, removed: true, held: true, stuck: RECORD }],
    ];
    for (const [held, told, expected] of cases) {
      const heard = signOutHeard(held, told);
      if (expected === null) expect(heard).toBeNull();
      else expect(heard).toMatchObject(expected);
    }
  });

  // One outcome per state, said in one sentence, and Try again only where pressing it can change
  // something; the keyring is called what the user knows it as, never by the log's word.
  it.each([
    [
      "kept by a locked keyring, saved",
      payload({}),
      "Sign-out not finished",
      "This PC is signed out, but your keyring is locked, so the sign-in is still in it: unlock the keyring and " +
        "press Try again, or the Manager removes it when it next starts.",
      TRY_AGAIN,
    ],
    [
      "kept by a keyring service that stopped, saved",
      payload({ keyring: "stopped", message: "could not remove Keychain entry: the keyring has stopped" }),
      "Sign-out not finished",
      "This PC is signed out, but the keyring service is not running, so the sign-in is still in the keyring: the " +
        "Manager removes it when the service returns, or when it next starts.",
      undefined,
    ],
    [
      "kept by a keyring service that does not answer, saved",
      payload({ keyring: "not-answering" }),
      "Sign-out not finished",
      "This PC is signed out, but the keyring service is not running, so the sign-in is still in the keyring: the " +
        "Manager removes it when the service returns, or when it next starts.",
      undefined,
    ],
    [
      "kept by a keyring that failed otherwise, saved",
      payload({ keyring: "failed" }),
      "Sign-out not finished",
      "This PC is signed out, but the keyring did not remove the sign-in: press Try again, or the Manager removes " +
        "it when it next starts.",
      TRY_AGAIN,
    ],
    [
      "saved, its removal under way",
      payload({ keyring: null }),
      "Sign-out not finished",
      "This PC is signed out; the Manager is removing the sign-in from your keyring.",
      undefined,
    ],
    [
      "kept by a locked keyring, not saved",
      payload({ held: false, unsaved: FULL }),
      "Signed out until the Manager closes",
      `The sign-out could not be saved (${FULL}) and your keyring is locked, so the sign-in comes back when the ` +
        "Manager next starts unless you unlock the keyring or fix the disk, then press Try again.",
      TRY_AGAIN,
    ],
    [
      "kept by a keyring service that stopped, not saved",
      payload({ held: false, unsaved: FULL, keyring: "stopped" }),
      "Signed out until the Manager closes",
      `The sign-out could not be saved (${FULL}) and the keyring service is not running, so the sign-in comes back ` +
        "when the Manager next starts unless the service returns first, when the Manager tries again by itself, or " +
        "you fix the disk and press Try again.",
      TRY_AGAIN,
    ],
    [
      "kept by a keyring that failed otherwise, not saved",
      payload({ held: false, unsaved: FULL, keyring: "failed" }),
      "Signed out until the Manager closes",
      `The sign-out could not be saved (${FULL}) and the keyring did not remove the sign-in, so it comes back when ` +
        "the Manager next starts unless you fix the disk or the keyring and press Try again.",
      TRY_AGAIN,
    ],
    [
      "not saved, its removal under way",
      payload({ held: false, unsaved: FULL, keyring: null }),
      "Signed out until the Manager closes",
      `The sign-out could not be saved (${FULL}), so it holds only while the Manager runs unless the sign-in leaves ` +
        "your keyring, which the Manager is trying now.",
      undefined,
    ],
    [
      "removed, but a record that ends every sign-in stands",
      { ...FINISHED, stuck: RECORD },
      "Signed out on this PC",
      `The sign-out's record ${RECORD} can be neither read nor replaced, so every sign-in on this PC ends when the ` +
        "Manager next starts until you remove it.",
      undefined,
    ],
    [
      "kept by a locked keyring, and a record that ends every sign-in stands",
      payload({ stuck: RECORD }),
      "Signed out on this PC",
      `The sign-out's record ${RECORD} can be neither read nor replaced, so every sign-in on this PC ends when the ` +
        "Manager next starts until you remove it.",
      undefined,
    ],
  ])("%s", (_, told, title, line, action) => {
    const notice = signOutNotice(signOutHeard(null, told), false);
    expect(notice).toMatchObject({ key: "sign-out", stage: "failed:1", tone: "bad", title, line });
    expect(notice.action).toEqual(action);
    expect(notice.line).not.toMatch(/Keychain/);
  });

  it("gives way to a new sign-in, unless every sign-in ends at the next start", () => {
    expect(signOutNotice(signOutHeard(null, payload({})), true)).toBeNull();
    expect(signOutNotice(signOutHeard(null, payload({ held: false, unsaved: FULL })), true)).toBeNull();
    const stuck = signOutNotice(signOutHeard(null, { ...FINISHED, stuck: RECORD }), true);
    expect(stuck).toMatchObject({ key: "sign-out", title: "Sign-in ends at the next start" });
    expect(stuck.action).toBeUndefined();
    expect(signOutNotice(null, false)).toBeNull();
  });

  it("stays closed until the next news", () => {
    const heard = signOutHeard(null, payload({}));
    const built = buildNotices({ signOut: heard, isSignedIn: false, nowMs: 0 });
    expect(built.map((n) => n.key)).toEqual(["sign-out"]);
    const closed = rememberClosed({}, built[0]);
    expect(visibleNotices(built, closed)).toEqual([]);
    const next = buildNotices({ signOut: signOutHeard(heard, payload({})), isSignedIn: false, nowMs: 0 });
    expect(visibleNotices(next, closed).map((n) => n.key)).toEqual(["sign-out"]);
  });
});
