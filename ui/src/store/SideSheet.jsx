import { useEffect, useLayoutEffect, useRef } from "react";
import { FocusScope } from "react-aria";
import { kindLabel, notForMac, onSale, priceText, simName } from "../format/index.js";
import { useReducedMotion } from "../theme/motion.js";
import { inSale } from "./edits.js";
import { ArrowOut, Cross } from "./icons.jsx";
import MainButton from "./MainButton.jsx";
import ProductArt from "../art/ProductArt.jsx";
import { productPath, sheetPriceLine, studioPath } from "./product.js";

// The essentials of the selected product beside the shelf (above it in a narrow window). A panel
// beside the page, not over it: the card that opens it hands it the focus, Tab from its last control
// goes on along the shelf after that card, Escape closes it, and closing gives the focus back to the
// card (React Aria's FocusScope keeps the card and the order; `card()` finds the card's element, or
// null when the shelf does not show it).
export default function SideSheet({
  product,
  owned,
  sim,
  platform,
  event,
  host,
  nowMs,
  onClose,
  onListing,
  onShop,
  onLibrary,
  onSale: onShowSale,
  card,
}) {
  const sale = onSale(product);
  const sims = product.sims ?? [];
  const sheet = useRef(null);
  const heading = useRef(null);
  const reducedMotion = useReducedMotion();
  // Opened from its card (pressed with Enter, Space or a click), the sheet takes the focus at its
  // heading, the product's name. Shown again with the store it leaves the focus where it is.
  useLayoutEffect(() => {
    const opener = card();
    if (opener && document.activeElement === opener) heading.current?.focus({ preventScroll: true });
    // Only when another product is chosen.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [product.slug]);
  // In a narrow window the sheet lies above the shelf rather than beside it: a product chosen further
  // down brings it into view, as a sheet beside the shelf always is.
  useEffect(() => {
    const element = sheet.current;
    if (!element || getComputedStyle(element).position === "sticky") return;
    element.scrollIntoView?.({ block: "nearest", behavior: reducedMotion ? "auto" : "smooth" });
    // Only when another product is chosen, not when the motion setting changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [product.slug]);
  return (
    <FocusScope key={product.slug} restoreFocus={() => card() ?? true}>
      <aside
        className="sheet"
        aria-label={product.title}
        ref={sheet}
        onKeyDown={(event) => {
          if (event.key !== "Escape") return;
          event.preventDefault();
          onClose();
        }}
      >
        <ProductArt key={product.slug} product={product} className="sheet-art">
          <span className="sheet-kind">{kindLabel(product.kind)}</span>
          <button type="button" className="sheet-close" aria-label="Close" title="Close" onClick={onClose}>
            <Cross />
          </button>
        </ProductArt>
        <div className="sheet-body">
          <button type="button" className="sheet-byline" onClick={() => onShop(studioPath(product.vendor_slug))}>
            By {product.vendor}
            <ArrowOut size={13} />
          </button>
          <h2 className="sheet-title">
            <button type="button" ref={heading} onClick={onListing}>
              {product.title}
            </button>
          </h2>
          <p className="sheet-summary selectable">{product.summary}</p>

          <div className="sheet-sims">
            <span className="readout">{sim ? "For your simulator" : "Available for"}</span>
            {sims.length > 0 ? (
              <ul>
                {sims.map((id) => (
                  <li key={id} className={id === sim ? "is-chosen" : undefined} aria-current={id === sim ? "true" : undefined}>
                    {simName(id)}
                  </li>
                ))}
              </ul>
            ) : (
              <p className="muted">See the listing for compatibility</p>
            )}
          </div>

          <div className="sheet-price">
            <p className="price">
              {sale && <s>{priceText(product.compare_at_usd_cents)}</s>}
              <strong>{priceText(product.price_usd_cents)}</strong>
            </p>
            <p className="sheet-price-line">{sheetPriceLine(product, nowMs)}</p>
          </div>

          <MainButton product={product} owned={owned} onLibrary={onLibrary} onShop={onShop} />
          {notForMac(product, platform) && (
            <p className="nomac">Not available for Mac. It will not install on this computer.</p>
          )}

          <div className="sheet-links">
            <button type="button" className="link" onClick={onListing}>
              View the listing
            </button>
            {inSale(product, event) && (
              <button type="button" className="link link-sale" onClick={onShowSale}>
                {`Part of the ${event.sale_name}`}
              </button>
            )}
            <button type="button" className="link" onClick={() => onShop(studioPath(product.vendor_slug))}>
              Studio page
            </button>
            <button type="button" className="link" onClick={() => onShop(productPath(product.slug))}>
              {`Open on ${host}`}
            </button>
          </div>
        </div>
      </aside>
    </FocusScope>
  );
}
