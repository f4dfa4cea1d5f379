import ProductArt from "../art/ProductArt.jsx";
import { useFrame } from "../frame/context.js";
import { longDate, simNames } from "../format/index.js";
import SwapArea, { InfoSkeleton, SideSkeleton } from "./Swap.jsx";

// What every row shows whatever its kind: the art, the title that opens the listing, the byline;
// then the row's info area and its side area, both behind the row's loading swap when it has one
// (`swap`, with `checking` the name in its label). `stage` (the last install event's) is kept on the
// row so that a driver of the window can wait for an install's end.
export default function RowFrame({ item, index, stage, swap = null, checking, info, side, children }) {
  const { openListing } = useFrame();
  const { product } = item;
  const byline = [product.vendor, simNames(product.sims), `Purchased ${longDate(item.purchased_at)}`].filter(Boolean);
  return (
    <article className="lib-row" style={{ "--i": index }} aria-label={product.title} data-slug={product.slug}
      data-stage={stage ?? ""}>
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
