import { describe, expect, it } from "vitest";
import {
  byteSize, errorText, eventDate, isShopPath, kindLabel, notForMac, onSale, percentOff, priceText,
  relativeTime, saleEndText, sentenceCase, shopHost, shopUrl, simNames,
} from "./index.js";

const NOW = 1_800_000_000_000; // page clock in milliseconds
const ago = (s) => NOW / 1000 - s;

describe("relative time", () => {
  it.each([
    [0, "a moment ago"],
    [89, "a moment ago"],
    [-500, "a moment ago"], // a time in the future counts as now
    [90, "2 minutes ago"],
    [59 * 60 + 29, "59 minutes ago"],
    [59 * 60 + 30, "an hour ago"],
    [2 * 3600, "2 hours ago"],
    [35 * 3600, "35 hours ago"],
    [36 * 3600, "2 days ago"],
    [3 * 86400, "3 days ago"],
  ])("%i seconds ago reads %s", (s, text) => {
    expect(relativeTime(ago(s), NOW)).toBe(text);
  });
});

describe("byte sizes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1_572_864, "1.5 MB"],
    [1_073_741_823, "1024.0 MB"],
    [1_073_741_824, "1.00 GB"],
    [5_905_580_032, "5.50 GB"],
  ])("%i bytes read %s", (n, text) => {
    expect(byteSize(n)).toBe(text);
  });
});

describe("prices and sales", () => {
  it.each([
    [0, "Free"],
    [1, "US$0.01"],
    [2000, "US$20.00"],
    [123456, "US$1234.56"],
  ])("%i cents read %s", (cents, text) => expect(priceText(cents)).toBe(text));

  it.each([
    [{ price_usd_cents: 2000, compare_at_usd_cents: 2500 }, true, 20],
    [{ price_usd_cents: 2000 }, false, 0],
    [{ price_usd_cents: 2500, compare_at_usd_cents: 2500 }, false, 0],
    [{ price_usd_cents: 0, compare_at_usd_cents: 2500 }, false, 100],
  ])("%o is on sale: %s, percent off %i", (item, sale, off) => {
    expect(onSale(item)).toBe(sale);
    expect(percentOff(item)).toBe(off);
  });

  it.each([
    [30 * 60, "Ends within the hour"],
    [3600, "Ends in 1 hour"],
    [3601, "Ends in 2 hours"],
    [23.5 * 3600, "Ends in 24 hours"],
    [25 * 3600, "Ends tomorrow"],
    [60 * 3600, "Ends in 3 days"],
    [0, ""],
    [-10, ""],
  ])("a sale ending in %i s reads %j", (left, text) => {
    expect(saleEndText(NOW / 1000 + left, NOW)).toBe(text);
  });
  it("has no sale-end text for a time that is not a number", () => {
    expect(saleEndText(undefined, NOW)).toBe("");
    expect(saleEndText(Number.NaN, NOW)).toBe("");
  });
});

describe("texts", () => {
  it("dates an event in Denver's calendar", () => {
    // 2026-11-01 05:00 UTC is still Oct 31 in Denver.
    expect(eventDate(Date.UTC(2026, 10, 1, 5) / 1000)).toBe("Oct 31");
  });
  it.each([
    ["", ""],
    ["offline", "Offline"],
    ["éa", "Éa"],
    ["Already", "Already"],
  ])("sentence case of %j is %j", (input, out) => expect(sentenceCase(input)).toBe(out));
  it.each([
    [{ kind: "network", message: "no route" }, "no route"],
    [new Error("boom"), "boom"],
    ["plain", "plain"],
    [42, "42"],
  ])("error text of %o is %j", (error, text) => expect(errorText(error)).toBe(text));
  it("names simulators and kinds, keeping unknown ids", () => {
    expect(simNames(["xp12", "msfs2024", "zz"])).toBe("X-Plane 12, MSFS 2024, zz");
    expect(kindLabel("scenery")).toBe("Scenery");
    expect(kindLabel("boat")).toBe("boat");
  });
});

describe("shop paths and Mac availability", () => {
  const shop = "https://www.darodevevstore.com";
  it.each([
    ["/products/ace", true],
    ["//evil.example/x", false],
    [shop, true],
    [`${shop}/account`, true],
    [`${shop}.evil.example/x`, false],
    ["https://evil.example/", false],
    ["javascript:alert(1)", false],
    [undefined, false],
  ])("%j is a shop path: %s", (target, yes) => expect(isShopPath(target, shop)).toBe(yes));
  it.each([
    [null, "www.darodevevstore.com"],
    [{ shop_url: "https://www.darodevevstore.com" }, "www.darodevevstore.com"],
    [{ shop_url: "https://127.0.0.1:8443" }, "127.0.0.1"],
    [{ shop_url: "not an address" }, "www.darodevevstore.com"],
  ])("the shop of %o is named %s on every screen", (appInfo, host) => {
    expect(shopHost(appInfo)).toBe(host);
  });
  it("the shop's address keeps its port: the shop-path rule compares addresses", () => {
    expect(shopUrl({ shop_url: "https://127.0.0.1:8443" })).toBe("https://127.0.0.1:8443");
    expect(shopUrl(null)).toBe("https://www.darodevevstore.com");
  });
  it("marks a product without a Mac download only on macOS", () => {
    expect(notForMac({ mac_download: false }, "macos")).toBe(true);
    expect(notForMac({ mac_download: null }, "macos")).toBe(false);
    expect(notForMac({ mac_download: false }, "linux")).toBe(false);
  });
});
