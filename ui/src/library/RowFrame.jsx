import { useRef } from "react";
import ProductArt from "../art/ProductArt.jsx";
import { useFrame } from "../frame/context.js";
import { firstOf, useFocusFallback } from "../frame/focus.js";
import { longDate, simNames } from "../format/index.js";
import SwapArea, { InfoSkeleton, SideSkeleton } from "./Swap.jsx";

// Where the focus goes when the control that held it in a row goes away (an install starting or
// ending, a removal, a closed choice or dialog): what the user acts on next, the first of these the
// row shows. The running stage takes it while nothing can be pressed, and gives it up again when
// the row's buttons come back.
const ROW_FOCUS_ORDER = [
  ".lib-choice button", // the simulator choice's first option
  ".lib-progress button", // Cancel
  ".lib-side-buttons button", // the row's main button
  ".lib-progress",
  ".lib-title a",
];
const rowFocusTarget = (row) => firstOf(row, ROW_FOCUS_ORDER);

// What every row shows whatever its kind: the art, the title that opens the listing, the byline;
// then the row's info area and its side area, both behind the row's loading swap when it has one
// (`swap`, with `checking` the name in its label). `stage` (the last install event's) is kept on the
// row so that a driver of the window can wait for an install's end.
export default function RowFrame({ item, index, stage, swap = null, checking, info, side, children }) {
  const { openListing } = useFrame();
  const rowRef = useRef(null);
  useFocusFallback(rowRef, rowFocusTarget);
  const { product } = item;
  const byline = [product.vendor, simNames(product.sims), `Purchased ${longDate(item.purchased_at)}`].filter(Boolean);
  return (
    <article
      ref={rowRef}
      className="lib-row"
      style={{ "--i": index }}
      aria-label={product.title}
      data-slug={product.slug}
      data-stage={stage ?? ""}
    >
      <ProductArt product={product} className="lib-art" />
      <div className="lib-row-body">
        <h2 className="lib-title">
          <a
            href={`#${product.slug}`}
            onClick={(e) => {
              e.preventDefault();
              openListing(product.slug);
            }}
          >
            {product.title}
          </a>
        </h2>
        <p className="lib-byline">{byline.join(" · ")}</p>
        {swap ? (
          <SwapArea swap={swap} label={`Checking this PC for ${checking}`} skeleton={<InfoSkeleton />}>
            {info}
          </SwapArea>
        ) : (
          info
        )}
      </div>
      <div className="lib-row-side">
        {swap ? (
          <SwapArea swap={swap} skeleton={<SideSkeleton />}>
            {side}
          </SwapArea>
        ) : (
          side
        )}
      </div>
      {children}
    </article>
  );
}
