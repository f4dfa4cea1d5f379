import { kindLabel, notForMac, onSale, priceText, saleEndText, simNames } from "../format/index.js";
import ProductArt from "../art/ProductArt.jsx";
import { cardFlag, deliveryLabel } from "./product.js";

// One product on the shelf: a toggle that opens (or closes) its side sheet.
export default function ProductCard({ product, owned, selected, platform, nowMs, onToggle }) {
  const flag = cardFlag(product, owned);
  const sale = onSale(product);
  const ends = sale && product.sale_ends_at != null ? saleEndText(product.sale_ends_at, nowMs) : "";
  return (
    <button
      type="button"
      className={`card${selected ? " is-selected" : ""}`}
      aria-pressed={selected}
      data-slug={product.slug}
      onClick={onToggle}
    >
      <ProductArt product={product} className="card-art">
        {flag && <span className={`flag${owned ? " is-owned" : sale ? " is-sale" : ""}`}>{flag}</span>}
      </ProductArt>
      <span className="card-body">
        <span className="card-meta">
          {kindLabel(product.kind)} · {product.vendor}
        </span>
        <span className="card-title">{product.title}</span>
        <span className="card-sims">{simNames(product.sims)}</span>
        <span className="card-price">
          {sale && <s>{priceText(product.compare_at_usd_cents)}</s>}
          <strong>{priceText(product.price_usd_cents)}</strong>
          <span className="card-delivery">{deliveryLabel(product.protection)}</span>
        </span>
        {ends && <span className="card-ends">{ends}</span>}
        {notForMac(product, platform) && <span className="card-nomac">Not available for Mac</span>}
      </span>
    </button>
  );
}
