import { describe, expect, it } from "vitest";
import { chosenEdit, listedEdits, pickerSims, shelfProducts, shownDoors } from "./edits.js";

const product = (slug, kind, sims, extra = {}) => ({ slug, kind, sims, price_usd_cents: 1000, ...extra });
const EVENT = { slug: "fall-25", sale_name: "Fall Sale", ends_at: 1_761_955_200 }; // Oct 31 in Denver

const CATALOG = [
  product("a320", "aircraft", ["msfs2020", "msfs2024"], { compare_at_usd_cents: 1500, sale_event: "fall-25" }),
  product("c172-livery", "livery", ["xp12"]),
  product("kbos", "scenery", ["msfs2024"]),
  product("wx", "weather", ["xp12", "msfs2024"], { compare_at_usd_cents: 1200, sale_event: "spring" }),
  product("free-tool", "utility", ["xp12"], { price_usd_cents: 0, compare_at_usd_cents: 900, sale_event: "fall-25" }),
];

const counts = (edits) => Object.fromEntries(edits.map((e) => [e.id, e.count]));

describe("edits", () => {
  it("lists the sale first and counts each edit's products", () => {
    const edits = listedEdits(CATALOG, EVENT, "");
    expect(edits.map((e) => e.id)).toEqual(["sale", "all", "aircraft", "destinations", "immersion"]);
    expect(edits[0]).toMatchObject({ label: "Fall Sale", description: "Deals until Oct 31", sale: true });
    // The free product is tagged with the event but is never on sale; the weather product's sale
    // belongs to another event.
    expect(counts(edits)).toEqual({ sale: 1, all: 5, aircraft: 2, destinations: 1, immersion: 2 });
  });

  it("follows the simulator filter in the counts and keeps edits that only the filter empties", () => {
    const edits = listedEdits(CATALOG, EVENT, "xp12");
    expect(counts(edits)).toEqual({ sale: 0, all: 3, aircraft: 1, destinations: 0, immersion: 2 });
    expect(shelfProducts(CATALOG, "all", EVENT, "xp12").map((p) => p.slug)).toEqual(["c172-livery", "wx", "free-tool"]);
    expect(shelfProducts(CATALOG, "destinations", EVENT, "xp12")).toEqual([]);
  });

  it("leaves out an edit no product of the catalogue matches, and the sale without its products", () => {
    const aircraftOnly = [CATALOG[0], CATALOG[1]];
    expect(listedEdits(aircraftOnly, { ...EVENT, slug: "other" }, "").map((e) => e.id)).toEqual(["all", "aircraft"]);
    expect(listedEdits(aircraftOnly, null, "").map((e) => e.id)).toEqual(["all", "aircraft"]);
    expect(listedEdits([], EVENT, "")).toEqual([]);
  });

  it.each([
    ["a listed edit stays", "aircraft", EVENT, "aircraft"],
    ["the sale without an event shows all", "sale", null, "all"],
    ["an unknown edit shows all", "bogus", EVENT, "all"],
    ["the sale with its event", "sale", EVENT, "sale"],
  ])("%s", (_, storeEdit, event, expected) => {
    expect(chosenEdit(storeEdit, listedEdits(CATALOG, event, ""))).toBe(expected);
  });

  it("shelves the sale edit's products in the catalogue's order", () => {
    expect(shelfProducts(CATALOG, "sale", EVENT, "").map((p) => p.slug)).toEqual(["a320"]);
  });
});

describe("simulator picker and doors", () => {
  it("offers the listed simulators of the names table in its order, and no unknown ids", () => {
    const products = [...CATALOG, product("odd", "aircraft", ["sim-x", "dcs"])];
    expect(pickerSims(products).map(([id]) => id)).toEqual(["msfs2024", "msfs2020", "xp12", "dcs"]);
    expect(pickerSims([product("odd", "aircraft", ["sim-x"])])).toEqual([]);
  });

  it("shows only the doors whose edit holds a product passing the filter", () => {
    expect(shownDoors(CATALOG, "")).toEqual(["destinations", "aircraft", "immersion"]);
    expect(shownDoors(CATALOG, "xp12")).toEqual(["aircraft", "immersion"]);
    expect(shownDoors(CATALOG, "dcs")).toEqual([]);
  });
});
