// What the store says about one product: its flag, price line and delivery, and the shop addresses
// its buttons open. Shared by the store and the listing page; a product's picture is drawn by ../art/.

import { onSale, percentOff, saleEndText } from "../format/index.js";

export const productPath = (slug) => `/p/${slug}`;

// Opens a shop page in the browser. A failure is not shown: the browser either opens or the user
// presses again, and the page has nowhere sensible to put the message.
export const shopOpener = (api) => (path) => {
  api.openInBrowser(path).catch(() => {});
};
export const studioPath = (vendorSlug) => `/dev/${vendorSlug}`;

export const deliveryLabel = (protection) => (protection === "key" ? "License key" : "Download");

// The corner flag of a card. Ownership outranks the price; a free product is never "on sale", even
// with a compare-at price.
export function cardFlag(product, owned) {
  if (owned) return "In your library";
  if (product.price_usd_cents === 0) return "Free";
  if (onSale(product)) return `${percentOff(product)}% off`;
  return null;
}

const lowerFirst = (text) => (text ? text.charAt(0).toLowerCase() + text.slice(1) : "");

// The side sheet's line under the price, e.g. "20% off, ends in 3 days. License key, version 1.2".
export function sheetPriceLine(product, nowMs) {
  let line = "";
  if (onSale(product)) {
    const ends = product.sale_ends_at != null ? saleEndText(product.sale_ends_at, nowMs) : "";
    line = `${percentOff(product)}% off${ends ? `, ${lowerFirst(ends)}` : ""}. `;
  }
  line += deliveryLabel(product.protection);
  if (product.version) line += `, version ${product.version}`;
  return line;
}

// The main action's wording: an owned product leads to the library, anything else to the shop.
export function mainAction(product, owned) {
  if (owned) return "Open in Library";
  return product.price_usd_cents === 0 ? "Get it on the shop" : "Buy on the shop";
}
