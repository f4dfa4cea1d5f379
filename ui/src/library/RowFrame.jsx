import ProductArt from "../art/ProductArt.jsx";
import { useFrame } from "../frame/context.js";
import { longDate, simNames } from "../format/index.js";

// What every row shows whatever its kind: the art, the title that opens the listing, the byline;
// then the row's info area and its side area. `stage` (the last install event's) is kept on the
// row so that a driver of the window can wait for an install's end.
export default function RowFrame({ item, index, stage, info, side, children }) {
  const { openListing } = useFrame();
  const { product } = item;
  const byline = [product.vendor, simNames(product.sims), `Purchased ${longDate(item.purchased_at)}`].filter(Boolean);
  return (
    <article className="lib-row" style={{ "--i": index }} aria-label={product.title} data-slug={product.slug}
      data-stage={stage ?? ""}>
      <ProductArt product={product} className="lib-art" />
      <div className="lib-row-body">
        <h3 className="lib-title">
          <a
            href={`#${product.slug}`}
            onClick={(e) => {
              e.preventDefault();
              openListing(product.slug);
            }}
          >
            {product.title}
          </a>
        </h3>
        <p className="lib-byline">{byline.join(" · ")}</p>
        {info}
      </div>
      <div className="lib-row-side">{side}</div>
      {children}
    </article>
  );
}
