import { describe, expect, it } from "vitest";
import { longDate } from "../format/index.js";
import { facts, galleryItems, listingDelivery, saleNote, stepIndex, supportLine, worksWith } from "./page.js";

const EVENT = { slug: "fall-25", sale_name: "Fall Sale" };
const listingOf = (product, extra = {}) => ({
  product: { slug: "a", kind: "aircraft", sims: ["xp12"], price_usd_cents: 2000, ...product },
  compare_at_usd_cents: null,
  sale_ends_at: null,
  sims: [],
  version: null,
  total_bytes: 0,
  updated_at: 0,
  delivery: "",
  ...extra,
});

describe("sale note", () => {
  it("says what 2,000 against 2,500 cents saves, with the event and the end", () => {
    const ends = 1_800_000_000;
    const listing = listingOf({ sale_event: "fall-25" }, { compare_at_usd_cents: 2500, sale_ends_at: ends });
    expect(saleNote(listing, EVENT)).toBe(
      `Part of the Fall Sale: US$5.00 off the usual US$25.00, until ${longDate(ends)}. ` +
        "US$25.00 is the lowest price in the 30 days before the sale.",
    );
  });

  it("says only On sale for a sale of another event, and leaves out a missing end", () => {
    const listing = listingOf({ sale_event: "spring" }, { compare_at_usd_cents: 2500 });
    expect(saleNote(listing, EVENT)).toBe(
      "On sale: US$5.00 off the usual US$25.00. US$25.00 is the lowest price in the 30 days before the sale.",
    );
    expect(saleNote(listing, null)).toMatch(/^On sale: /);
  });

  it.each([
    ["free with a compare-at price", { price_usd_cents: 0 }, { compare_at_usd_cents: 2500 }],
    ["a compare-at price below the price", {}, { compare_at_usd_cents: 1500 }],
    ["the product's own compare-at price alone", { compare_at_usd_cents: 2500 }, {}],
  ])("has no note for %s", (_, product, extra) => {
    expect(saleNote(listingOf(product, extra), EVENT)).toBeNull();
  });
});

describe("listing facts", () => {
  it.each([
    ["api", ["A license key", "Issued the moment you pay"]],
    ["pool", ["A license key", "In your library after payment"]],
    ["", ["A download", "From your library, with every update"]],
    ["other", ["A download", "From your library, with every update"]],
  ])("delivery %j", (delivery, texts) => {
    expect(listingDelivery(delivery)).toEqual(texts);
  });

  it("names the listing's simulators with their notes, else the product's", () => {
    const notes = [{ sim: "xp12", note: "Needs 12.1" }, { sim: "msfs2024", note: null }, { sim: "dcs", note: "Beta" }];
    expect(worksWith(listingOf({}, { sims: notes }))).toEqual({
      names: "X-Plane 12, MSFS 2024, DCS",
      notes: "X-Plane 12: Needs 12.1. DCS: Beta",
    });
    expect(worksWith(listingOf({ sims: ["msfs2020"] }))).toEqual({ names: "MSFS 2020", notes: "" });
    expect(worksWith(listingOf({ sims: [] }))).toEqual({ names: "Not declared yet", notes: "" });
  });

  it("lists only the facts the listing has", () => {
    expect(facts(listingOf({}))).toEqual([]);
    const full = listingOf({}, { version: { version: "2.1" }, total_bytes: 1_572_864, updated_at: 1_800_000_000, delivery: "pool" });
    expect(facts(full)).toEqual([
      ["Version", "2.1"],
      ["Download", "1.5 MB"],
      ["Updated", longDate(1_800_000_000)],
      ["License", "Key issued at purchase"],
    ]);
  });

  it("names the web address for support before the mail address", () => {
    expect(supportLine({ name: "Acme", support_url: "https://acme.test/help", support_email: "a@acme.test" }).address).toBe(
      "https://acme.test/help",
    );
    expect(supportLine({ name: "Acme", support_url: null, support_email: "a@acme.test" })).toEqual({
      before: "Support for this product is provided by Acme at ",
      address: "a@acme.test",
      after: ". Billing and refunds are handled by DarodeVev.",
    });
    expect(supportLine({ name: "Acme", support_url: null, support_email: null })).toBeNull();
  });
});

describe("gallery items", () => {
  it("keeps videos and items with a picture, in order", () => {
    const media = [
      { id: "1", kind: "screenshot", src: "s1" },
      { id: "2", kind: "screenshot", src: null },
      { id: "3", kind: "video", src: null },
      { id: "4", kind: "clip", src: "p", clip: "c" },
    ];
    expect(galleryItems(media).map((m) => m.id)).toEqual(["1", "3", "4"]);
  });

  it.each([
    [0, 3, 1, 1],
    [2, 3, 1, 0],
    [0, 3, -1, 2],
    [0, 0, 1, 0],
  ])("from %i of %i by %i goes to %i", (index, count, delta, next) => {
    expect(stepIndex(index, count, delta)).toBe(next);
  });
});
