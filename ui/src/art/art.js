// A product's picture, the same everywhere it is shown (store cards, the side sheet, the listing's
// gallery, library rows): its cover, or a general photograph that suits its kind when it has none.

import overcastWing from "../assets/hero-overcast-wing-2400.webp";
import lenticularWing from "../assets/lenticular-wing.webp";
import sunsetA350 from "../assets/sunset-a350.webp";

// The stand-in photograph is labelled so nobody takes it for a screenshot of the product.
export const EDITORIAL_LABEL = "Editorial photo";
export const EDITORIAL_TOOLTIP = "General flight sim photo, not a screenshot of this product";

const FALLBACK_BY_KIND = new Map([
  ["scenery", lenticularWing],
  ["mission", lenticularWing],
  ["weather", overcastWing],
  ["utility", overcastWing],
  ["sound", overcastWing],
]);
export const fallbackPhoto = (kind) => FALLBACK_BY_KIND.get(kind) ?? sunsetA350;

// The image to show for a product and whether it is the editorial stand-in.
export function productArt(product) {
  if (product?.cover) return { src: product.cover, editorial: false };
  return { src: fallbackPhoto(product?.kind), editorial: true };
}
