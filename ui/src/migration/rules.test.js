import { describe, expect, it } from "vitest";
import { byteSize } from "../format/index.js";
import {
  asksToOpen,
  canAdvance,
  cardTitle,
  downloadPercent,
  isVisible,
  notice,
  productRow,
  readiness,
  stageLabel,
  statusLine,
  takesProgress,
} from "./rules.js";

const XP = "tarnelwx-x-plane-12";
const MSFS = "tarnelwx-msfs-2020";

function view({ enabled = true, requested = false, started = 0, products = [XP, MSFS], guided = null, complete = false } = {}) {
  return {
    enabled,
    eligible: true,
    reason: "",
    journal: { started, products, verified: {}, complete, guided_account: guided },
    requested,
    email_hint: null,
  };
}
const me = { signed_in: true, email: "pilot@example.com", pending: null };

describe("what shows", () => {
  it.each([
    ["disabled", view({ enabled: false, requested: true }), me, false],
    ["neither asked for nor started", view(), me, false],
    ["asked for", view({ requested: true }), me, true],
    ["started", view({ started: 1 }), me, true],
    ["confirmed for the signed-in account", view({ started: 1, guided: "pilot@example.com" }), me, true],
    ["confirmed for another account", view({ started: 1, guided: "other@example.com" }), me, false],
    ["confirmed, nobody signed in", view({ started: 1, guided: "other@example.com" }), { signed_in: false }, true],
    ["no view yet", null, me, false],
  ])("%s", (_, v, session, visible) => {
    expect(isVisible(v, session)).toBe(visible);
  });

  it.each([
    [view({ requested: true }), true],
    [view({ started: 7 }), true],
    [view({ started: 7, complete: true }), false],
    [view({ enabled: false, requested: true }), false],
    [view(), false],
  ])("the card opens by itself for %j: %s", (v, opens) => {
    expect(asksToOpen(v)).toBe(opens);
  });
});

describe("advancing", () => {
  const guided = view({ started: 1, guided: "pilot@example.com" });
  it.each([
    ["guided and signed in as that account", { inFlight: false, view: guided, session: me }, true],
    ["one already in flight", { inFlight: true, view: guided, session: me }, false],
    ["not guided", { inFlight: false, view: view({ started: 1 }), session: me }, false],
    ["complete", { inFlight: false, view: view({ started: 1, guided: me.email, complete: true }), session: me }, false],
    ["disabled", { inFlight: false, view: { ...guided, enabled: false }, session: me }, false],
    ["signed out", { inFlight: false, view: guided, session: { signed_in: false, email: me.email } }, false],
    ["another account", { inFlight: false, view: guided, session: { ...me, email: "x@y.z" } }, false],
  ])("%s", (_, state, may) => {
    expect(canAdvance(state)).toBe(may);
  });

  it("takes install events only of journal products and only while an advance is in flight", () => {
    const v = view({ started: 1 });
    expect(takesProgress(v, { slug: XP }, true)).toBe(true);
    expect(takesProgress(v, { slug: "cessna" }, true)).toBe(false);
    expect(takesProgress(v, { slug: XP }, false)).toBe(false);
  });
});

describe("progress", () => {
  it.each([
    ["downloading", "Downloading"],
    ["verifying", "Verifying download"],
    ["unpacking", "Unpacking files"],
    ["running", "Installing"],
    ["done", "Confirming installation"],
    ["failed", "Setup paused"],
    ["cancelled", "Setup paused"],
    ["queued", "Preparing"],
    [undefined, "Preparing"],
  ])("stage %s reads %s", (stage, label) => {
    expect(stageLabel(stage)).toBe(label);
  });

  it.each([
    [{ stage: "downloading", received: 512, total: 1024 }, 50],
    [{ stage: "downloading", received: 1, total: 3 }, 33],
    [{ stage: "downloading", received: 2048, total: 1024 }, 100],
    [{ stage: "downloading", received: 5, total: null }, null],
    [{ stage: "downloading", received: 5, total: 0 }, null],
    [{ stage: "unpacking", received: 1, total: 2 }, null],
  ])("percent of %j is %s", (progress, percent) => {
    expect(downloadPercent(progress)).toBe(percent);
  });

  it("counts only journal products as ready, and an empty journal is never all ready", () => {
    expect(readiness(view(), { ready: [XP, "cessna"] })).toMatchObject({ readyCount: 1, total: 2, allReady: false });
    expect(readiness(view(), { ready: [MSFS, XP] })).toMatchObject({ readyCount: 2, allReady: true });
    expect(readiness(view({ products: [] }), { ready: [] })).toMatchObject({ readyCount: 0, total: 0, allReady: false });
    expect(readiness(view(), null)).toMatchObject({ readyCount: 0, allReady: false });
  });

  it("words each row by its state", () => {
    const ready = new Set([XP]);
    expect(productRow(XP, ready, null, byteSize)).toMatchObject({ mark: "✓", name: "TarnelWx for X-Plane 12", status: "Installed", ready: true });
    expect(productRow(MSFS, ready, null, byteSize)).toMatchObject({ mark: "·", status: "Waiting for setup", bar: null });
    expect(productRow(MSFS, ready, { slug: MSFS, stage: "downloading", received: 512, total: 2048 }, byteSize)).toEqual({
      slug: MSFS,
      name: "TarnelWx for MSFS 2020",
      mark: "↓",
      status: "Downloading · 25%",
      ready: false,
      bar: { label: "TarnelWx for MSFS 2020 download", value: 25 },
      bytes: "512 B of 2 KB downloaded",
    });
    expect(productRow(MSFS, ready, { slug: MSFS, stage: "downloading", received: 512, total: null }, byteSize)).toMatchObject({
      status: "Downloading",
      bar: { value: null },
      bytes: "512 B downloaded",
    });
    expect(productRow(MSFS, ready, { slug: MSFS, stage: "unpacking", received: 1, total: 4 }, byteSize)).toMatchObject({
      status: "Unpacking files",
      bar: { label: "TarnelWx for MSFS 2020 setup", value: null },
      bytes: null,
    });
    expect(productRow("other-app", new Set(), null, byteSize).name).toBe("other-app");
  });

  it.each([
    [{ progress: { slug: XP, stage: "verifying" } }, "Verifying download TarnelWx for X-Plane 12…"],
    [{ progress: { slug: "other-app", stage: "downloading" } }, "Downloading your app…"],
    [{ reply: { message: "TarnelWxXP is installed. Setup continues." } }, "TarnelWxXP is installed. Setup continues."],
    [{ allReady: true }, "Confirming setup…"],
    [{}, "Checking your purchases…"],
  ])("status line for %j", (state, line) => {
    expect(statusLine(state)).toBe(line);
  });
});

describe("texts", () => {
  it.each([
    [view({ complete: true, guided: "a" }), false, "Your move is complete"],
    [view({ guided: "a" }), true, "Your apps are ready"],
    [view({ guided: "a" }), false, "Getting your apps ready"],
    [view({ started: 1 }), false, "Bring your TarnelWx setup with you"],
  ])("card title", (v, allReady, title) => {
    expect(cardTitle(v, allReady)).toBe(title);
  });

  it.each([
    [view({ guided: "a" }), true, ["Your apps are ready", "Finishing setup and removing the old Manager.", "View progress", true]],
    [view({ guided: "a" }), false, ["Your setup is in progress", "Manager is getting your apps ready. You can keep browsing.", "View progress", false]],
    [view({ started: 3 }), false, ["Your setup is paused", "Continue when you’re ready. Your old Manager has been kept.", "Continue setup", false]],
    [view({ requested: true }), false, ["Bring your TarnelWx setup with you", "Continue when you’re ready. Your old Manager has been kept.", "Continue setup", false]],
  ])("notice", (v, allReady, [title, line, button, ok]) => {
    expect(notice(v, allReady)).toEqual({ title, line, button, ok });
  });
});
