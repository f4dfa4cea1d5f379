// The listing page's rules: what it says about delivery, compatibility, the sale and the facts,
// and which gallery items it shows. Pure functions over the `listing` answer (and the catalogue's
// card while the answer is on its way).

import { byteSize, longDate, onSale, priceText, simName, simNames } from "../format/index.js";
import { productArt } from "../art/art.js";

const DELIVERY = {
  api: ["A license key", "Issued the moment you pay"],
  pool: ["A license key", "In your library after payment"],
};
export const listingDelivery = (delivery) => DELIVERY[delivery] ?? ["A download", "From your library, with every update"];
export const issuesKey = (delivery) => delivery === "api" || delivery === "pool";

// "Works with": the listing's own simulators with their notes, else the product's list.
export function worksWith(listing) {
  const notes = listing.sims ?? [];
  const ids = notes.length > 0 ? notes.map((n) => n.sim) : (listing.product?.sims ?? []);
  return {
    names: ids.length > 0 ? simNames(ids) : "Not declared yet",
    notes: notes
      .filter((n) => n.note)
      .map((n) => `${simName(n.sim)}: ${n.note}`)
      .join(". "),
  };
}

// The listing page prices against the listing's own compare-at price.
export const listingPrices = (listing) => ({
  price_usd_cents: listing.product.price_usd_cents,
  compare_at_usd_cents: listing.compare_at_usd_cents,
});
export const listingOnSale = (listing) => onSale(listingPrices(listing));

// The note under the facts while the product is on sale, or null.
export function saleNote(listing, event) {
  if (!listingOnSale(listing)) return null;
  const price = listing.product.price_usd_cents;
  const usual = listing.compare_at_usd_cents;
  const partOf = event && listing.product.sale_event === event.slug ? `Part of the ${event.sale_name}` : "On sale";
  const until = listing.sale_ends_at != null ? `, until ${longDate(listing.sale_ends_at)}` : "";
  return (
    `${partOf}: ${priceText(usual - price)} off the usual ${priceText(usual)}${until}. ` +
    `${priceText(usual)} is the lowest price in the 30 days before the sale.`
  );
}

// The facts of the side column as [label, value] pairs; the developer row is the component's (it is
// a link).
export function facts(listing) {
  const rows = [];
  if (listing.version) rows.push(["Version", listing.version.version]);
  if (listing.total_bytes > 0) rows.push(["Download", byteSize(listing.total_bytes)]);
  if (listing.updated_at) rows.push(["Updated", longDate(listing.updated_at)]);
  if (issuesKey(listing.delivery)) rows.push(["License", "Key issued at purchase"]);
  return rows;
}

// The support line, or null when the vendor names no way to reach them.
export function supportLine(vendor) {
  const address = vendor?.support_url || vendor?.support_email;
  if (!address) return null;
  return { before: `Support for this product is provided by ${vendor.name} at `, address, after: ". Billing and refunds are handled by DarodeVev." };
}

// A clip plays in place only with its looping video; without one it is shown like a screenshot.
export const isClip = (item) => item.kind === "clip" && Boolean(item.clip);
export const isScreenshot = (item) => item.kind !== "video" && !isClip(item);

// The gallery shows the videos (watched on the shop) and every item that has a picture.
export const galleryItems = (media) => (media ?? []).filter((m) => m.kind === "video" || m.src);

// The picture to show where the gallery has none: the listing's hero, the product's cover, or the
// general photograph of its kind (then labelled).
export function galleryFallback(listing, product) {
  if (listing?.hero) return { src: listing.hero, editorial: false };
  return productArt(product);
}

// One step forward (+1) or back (-1), going round at both ends.
export const stepIndex = (index, count, delta) => (count > 0 ? (((index + delta) % count) + count) % count : 0);

export const ratingShare = (rating) => Math.min(100, Math.max(0, (rating / 5) * 100));
