import { describe, expect, it } from "vitest";
import { memoryStorage } from "../test/fakes.js";
import { activeEvent, applySeason, readStoredEvent, STORED_EVENT_KEY, storeCatalogEvent } from "./season.js";

const NOW = 1_700_000_000;
const event = (fields) => ({
  slug: "fall",
  name: "Fall",
  sale_name: "Fall Sale",
  tagline: null,
  starts_at: NOW - 100,
  ends_at: NOW + 100,
  theme: "spooky",
  banner_wide: null,
  ...fields,
});

describe("the stored event", () => {
  it.each([
    ["a stored event", JSON.stringify(event({})), event({})],
    ["nothing", undefined, null],
    ["text that does not parse", "{nope", null],
    ["a value that is no object", "[1,2]", null],
  ])("reads %s", (_, text, expected) => {
    const storage = memoryStorage(text === undefined ? {} : { [STORED_EVENT_KEY]: text });
    expect(readStoredEvent(storage)).toEqual(expected);
  });

  it("reads as none when the storage itself fails", () => {
    const broken = {
      getItem() {
        throw new Error("denied");
      },
    };
    expect(readStoredEvent(broken)).toBeNull();
    expect(() => storeCatalogEvent({ setItem: broken.getItem, removeItem: broken.getItem }, { source: "live" })).not.toThrow();
  });

  it.each([
    ["a live catalog with an event stores it", { source: "live", event: event({}) }, JSON.stringify(event({}))],
    ["a live catalog without an event removes it", { source: "live", event: null }, null],
    ["a fixture catalog leaves it as it was", { source: "fixture", event: null }, "old"],
  ])("%s", (_, catalog, expected) => {
    const storage = memoryStorage({ [STORED_EVENT_KEY]: "old" });
    storeCatalogEvent(storage, catalog);
    expect(storage.getItem(STORED_EVENT_KEY)).toEqual(expected);
  });
});

describe("the active event", () => {
  it.each([
    ["the catalog's running event", { event: event({}) }, null, event({})],
    ["the catalog wins over the stored one, also without an event", { event: null }, event({}), null],
    ["the stored one before a catalog is held", null, event({ slug: "stored" }), event({ slug: "stored" })],
    ["one that starts later is none", { event: event({ starts_at: NOW + 1 }) }, null, null],
    ["one that has ended is none", null, event({ ends_at: NOW }), null],
    ["one starting now is active", { event: event({ starts_at: NOW }) }, null, event({ starts_at: NOW })],
  ])("%s", (_, catalog, stored, expected) => {
    expect(activeEvent(catalog, stored, NOW)).toEqual(expected);
  });

  it.each([
    [event({ theme: "spooky" }), "spooky"],
    [event({ theme: "none" }), null],
    [event({ theme: "" }), null],
    [null, null],
  ])("wears the look of %o", (ev, attribute) => {
    const root = document.createElement("html");
    root.setAttribute("data-season", "old");
    applySeason(root, ev);
    expect(root.getAttribute("data-season")).toBe(attribute);
  });
});
