import { describe, expect, it } from "vitest";
import { curtainShown, curtainText, settleTimerRuns } from "./curtain.js";

const status = (fields) => ({ status: "idle", holding: false, seq: 1, received: 0, ...fields });

describe("update curtain", () => {
  it.each([
    ["no status yet", null, true, true],
    ["the start-up check holds", status({ holding: true }), true, true],
    ["check done, catalog not settled", status({ status: "up-to-date" }), false, true],
    ["check done, catalog settled", status({ status: "up-to-date" }), true, false],
    ["an update available does not cover", status({ status: "available", version: "0.3.0" }), true, false],
    ["downloading covers at any time", status({ status: "downloading" }), true, true],
    ["installing covers at any time", status({ status: "installing" }), true, true],
    ["an error does not cover", status({ status: "error" }), true, false],
  ])("%s", (_, held, settled, shown) => {
    expect(curtainShown(held, settled)).toBe(shown);
  });

  it.each([
    [null, false, false],
    [status({ holding: true }), false, false],
    [status({}), false, true],
    [status({}), true, false],
  ])("the settle timer runs for %o settled %s: %s", (held, settled, runs) => {
    expect(settleTimerRuns(held, settled)).toBe(runs);
  });

  it.each([
    [
      null,
      {
        title: "Checking for updates",
        line: "Making sure this is the newest version before anything starts.",
        bar: null,
      },
    ],
    [
      status({ status: "installing", version: "0.3.0" }),
      {
        title: "Installing version 0.3.0",
        line: "The Manager closes, installs the update and reopens by itself.",
        bar: null,
      },
    ],
    [
      status({ status: "downloading", version: "0.3.0", received: 1_572_864, total: 3_145_728 }),
      { title: "Downloading version 0.3.0", line: "Downloading, 1.5 MB of 3.0 MB.", bar: 50 },
    ],
    [
      status({ status: "downloading", version: "0.3.0", received: 9_000, total: 4_000 }),
      { title: "Downloading version 0.3.0", line: "Downloading, 9 KB of 4 KB.", bar: 100 },
    ],
    [
      status({ status: "downloading", version: "0.3.0", received: 5, total: null }),
      { title: "Downloading version 0.3.0", line: "Downloading the update.", bar: null },
    ],
    [
      status({ status: "checking", holding: true }),
      {
        title: "Checking for updates",
        line: "Making sure this is the newest version before anything starts.",
        bar: null,
      },
    ],
  ])("texts for %o", (held, expected) => {
    expect(curtainText(held)).toEqual(expected);
  });
});
