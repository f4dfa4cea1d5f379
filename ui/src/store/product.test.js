import { describe, expect, it } from "vitest";
import { cardFlag, mainAction, sheetPriceLine } from "./product.js";

const NOW = 1_800_000_000_000;
const HOUR = 3600;
const base = { slug: "a", kind: "aircraft", protection: "none", version: null };

describe("card flags and price lines", () => {
  it.each([
    ["owned outranks everything", { price_usd_cents: 2000, compare_at_usd_cents: 2500 }, true, "In your library"],
    ["free, also with a compare-at price", { price_usd_cents: 0, compare_at_usd_cents: 2500 }, false, "Free"],
    ["2,000 against 2,500 cents is 20 percent off", { price_usd_cents: 2000, compare_at_usd_cents: 2500 }, false, "20% off"],
    ["a compare-at price below the price is no sale", { price_usd_cents: 2000, compare_at_usd_cents: 1500 }, false, null],
    ["no compare-at price", { price_usd_cents: 2000 }, false, null],
  ])("%s", (_, prices, owned, flag) => {
    expect(cardFlag({ ...base, ...prices }, owned)).toBe(flag);
  });

  it.each([
    ["plain download", { price_usd_cents: 2000 }, "Download"],
    ["key and version", { price_usd_cents: 2000, protection: "key", version: "1.2" }, "License key, version 1.2"],
    [
      "on sale with an end",
      { price_usd_cents: 2000, compare_at_usd_cents: 2500, sale_ends_at: NOW / 1000 + 60 * HOUR },
      "20% off, ends in 3 days. Download",
    ],
    ["on sale without an end", { price_usd_cents: 2000, compare_at_usd_cents: 2500 }, "20% off. Download"],
    ["on sale with an end passed", { price_usd_cents: 2000, compare_at_usd_cents: 2500, sale_ends_at: NOW / 1000 - 5 }, "20% off. Download"],
    ["free is never a sale", { price_usd_cents: 0, compare_at_usd_cents: 2500, sale_ends_at: NOW / 1000 + HOUR * 2 }, "Download"],
  ])("sheet line: %s", (_, fields, line) => {
    expect(sheetPriceLine({ ...base, ...fields }, NOW)).toBe(line);
  });

  it.each([
    [{ price_usd_cents: 0 }, true, "Open in Library"],
    [{ price_usd_cents: 0 }, false, "Get it on the shop"],
    [{ price_usd_cents: 100 }, false, "Buy on the shop"],
  ])("main action of %o (owned %s)", (prices, owned, text) => {
    expect(mainAction({ ...base, ...prices }, owned)).toBe(text);
  });
});
