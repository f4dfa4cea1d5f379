// Formatting helpers that every screen uses. Pure functions: the page clock is passed in (`nowMs`,
// milliseconds) wherever a text depends on it, so the rules are testable without real time.

// The shop this build belongs to, for the moments before the app info arrives.
const BUILT_IN_SHOP = "https://www.darodevevstore.com";

// The shop's address: the app info's, else the built-in one.
export const shopUrl = (appInfo) => appInfo?.shop_url || BUILT_IN_SHOP;

// The shop's host name, as every screen names the shop in its texts ("Open on ..."): the host
// alone, without a port, which is part of an address rather than of the shop's name. The shop-path
// rule compares whole addresses (`shopUrl`), not this.
export function shopHost(appInfo) {
  try {
    return new URL(shopUrl(appInfo)).hostname || new URL(BUILT_IN_SHOP).hostname;
  } catch {
    return new URL(BUILT_IN_SHOP).hostname;
  }
}

// The simulators the shop knows, in the order the store's picker lists them.
export const SIMULATORS = [
  ["msfs2024", "MSFS 2024"],
  ["msfs2020", "MSFS 2020"],
  ["xp12", "X-Plane 12"],
  ["xp11", "X-Plane 11"],
  ["p3dv5", "P3D v5"],
  ["p3dv4", "P3D v4"],
  ["p3d", "Prepar3D"],
  ["fsx", "FSX"],
  ["dcs", "DCS"],
];
const SIMULATOR_NAMES = new Map(SIMULATORS);

export const simName = (id) => SIMULATOR_NAMES.get(id) ?? id;
export const simNames = (ids) => (ids ?? []).map(simName).join(", ");

const KIND_LABELS = new Map([
  ["aircraft", "Aircraft"],
  ["scenery", "Scenery"],
  ["utility", "Utility"],
  ["livery", "Livery"],
  ["weather", "Weather"],
  ["sound", "Sound"],
  ["mission", "Mission"],
]);
export const kindLabel = (kind) => KIND_LABELS.get(kind) ?? kind;

export function relativeTime(t, nowMs = Date.now()) {
  const s = Math.max(0, Math.round(nowMs / 1000 - t));
  if (s < 90) return "a moment ago";
  const m = Math.round(s / 60);
  if (m < 60) return `${m} minutes ago`;
  const h = Math.round(m / 60);
  if (h < 36) return h === 1 ? "an hour ago" : `${h} hours ago`;
  const d = Math.round(h / 24);
  return d === 1 ? "yesterday" : `${d} days ago`;
}

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

export function byteSize(n) {
  if (n < KB) return `${n} B`;
  if (n < MB) return `${(n / KB).toFixed(0)} KB`;
  if (n < GB) return `${(n / MB).toFixed(1)} MB`;
  return `${(n / GB).toFixed(2)} GB`;
}

export const priceText = (cents) => (cents === 0 ? "Free" : `US$${(cents / 100).toFixed(2)}`);

// `item` is anything with `price_usd_cents` and an optional `compare_at_usd_cents` (a product or a
// listing).
export function onSale(item) {
  const price = item?.price_usd_cents ?? 0;
  const compareAt = item?.compare_at_usd_cents;
  return price > 0 && compareAt != null && compareAt > price;
}

export function percentOff(item) {
  const compareAt = item?.compare_at_usd_cents;
  if (compareAt == null) return 0;
  return Math.round((1 - item.price_usd_cents / compareAt) * 100);
}

export function saleEndText(t, nowMs = Date.now()) {
  const left = t * 1000 - nowMs;
  if (!Number.isFinite(left) || !(left > 0)) return "";
  const hours = left / 3_600_000;
  if (hours < 24) {
    if (hours < 1) return "Ends within the hour";
    const whole = Math.ceil(hours);
    return `Ends in ${whole} ${whole === 1 ? "hour" : "hours"}`;
  }
  const days = Math.max(1, Math.round(hours / 24));
  return days === 1 ? "Ends tomorrow" : `Ends in ${days} days`;
}

const EVENT_DATE = new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric", timeZone: "America/Denver" });
export const eventDate = (t) => EVENT_DATE.format(new Date(t * 1000));

export function longDate(t) {
  if (t == null || t === 0) return "";
  return new Date(t * 1000).toLocaleDateString(undefined, { year: "numeric", month: "long", day: "numeric" });
}

export const sentenceCase = (text) => (text ? text.charAt(0).toUpperCase() + text.slice(1) : "");

export function errorText(error) {
  if (error && typeof error === "object" && typeof error.message === "string") return error.message;
  return String(error);
}

// Whether `target` points into the shop: a path of the shop's own ("/..." but not "//..."), or the
// shop's base address itself or anything beneath it. `shopUrl` is "https://{host}".
export function isShopPath(target, shopUrl) {
  if (typeof target !== "string") return false;
  if (target.startsWith("/") && !target.startsWith("//")) return true;
  if (!shopUrl) return false;
  return target === shopUrl || target.startsWith(`${shopUrl}/`);
}

export const notForMac = (product, platform) => platform === "macos" && product?.mac_download === false;
