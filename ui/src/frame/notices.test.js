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

describe("a sign-out whose removal failed", () => {
  const LOCKED = "could not remove Keychain entry: the keyring is locked";
  const UNSAVED = `${LOCKED}, and the sign-out could not be saved (No space left on device (os error 28))`;
  const kept = (failures, message) => ({ failures, message, removed: false, held: true });

  it("each sign-out not finished is news again; a finished one, or no payload, ends it", () => {
    const cases = [
      [null, { removed: false, held: true, message: LOCKED }, kept(1, LOCKED)],
      [kept(1, "x"), { removed: false, held: true, message: LOCKED }, kept(2, LOCKED)],
      [kept(2, LOCKED), { removed: true, held: true, message: null }, null],
      [kept(2, LOCKED), null, null],
      [null, { removed: false }, kept(1, "")],
      [null, { removed: false, held: false, message: UNSAVED }, { failures: 1, message: UNSAVED, removed: false, held: false }],
      [null, { removed: true, held: false, message: "stuck" }, { failures: 1, message: "stuck", removed: true, held: false }],
    ];
    for (const [held, payload, expected] of cases) expect(signOutHeard(held, payload)).toEqual(expected);
  });

  it("tells what the next start does: removes the sign-in, brings it back, or ends every sign-in", () => {
    const line = (payload) => signOutNotice(signOutHeard(null, payload), false).line;
    expect(line({ removed: false, held: false, message: UNSAVED })).toBe(
      "Could not remove Keychain entry: the keyring is locked, and the sign-out could not be saved (No space left on " +
        "device (os error 28)). This PC is signed out only until the Manager closes: the sign-in comes back when it " +
        "next starts, unless you unlock your keyring and try again, or free the disk.",
    );
    expect(line({ removed: true, held: false, message: "the sign-out's record x can be neither read nor replaced" })).toBe(
      "The sign-out's record x can be neither read nor replaced. Remove it to stay signed in across restarts.",
    );
  });

  it("is a notice with what to do and a way to try again, until this PC is signed in again", () => {
    const notice = signOutNotice(kept(2, LOCKED), false);
    expect(notice).toMatchObject({
      key: "sign-out",
      stage: "failed:2",
      tone: "bad",
      title: "Sign-out not finished",
      action: { label: "Try again", command: "signOut" },
    });
    expect(notice.line).toBe(
      "Could not remove Keychain entry: the keyring is locked. This PC stays signed out. " +
        "Unlock your keyring and try again; else the Manager removes the sign-in when it next starts.",
    );
    expect(signOutNotice({ failures: 1, message: LOCKED }, true)).toBeNull();
    expect(signOutNotice(null, false)).toBeNull();
    // A saved sign-out that ends every sign-in is told signed in too, with nothing to try again.
    const unreadable = signOutHeard(null, { removed: true, held: false, message: "the sign-out's record x can be neither read nor replaced" });
    const signedIn = signOutNotice(unreadable, true);
    expect(signedIn).toMatchObject({ key: "sign-out", title: "Sign-in ends at the next start" });
    expect(signedIn.action).toBeUndefined();
    expect(signOutNotice(unreadable, false).action).toEqual({ label: "Try again", command: "signOut" });
    const built = buildNotices({ signOut: { failures: 1, message: LOCKED }, isSignedIn: false, nowMs: 0 });
    expect(built.map((n) => n.key)).toEqual(["sign-out"]);
    // Closed, it stays closed until the next failure.
    const closed = rememberClosed({}, built[0]);
    expect(visibleNotices(built, closed)).toEqual([]);
    const next = buildNotices({ signOut: { failures: 2, message: LOCKED }, isSignedIn: false, nowMs: 0 });
    expect(visibleNotices(next, closed).map((n) => n.key)).toEqual(["sign-out"]);
  });
});
