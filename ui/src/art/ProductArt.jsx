import { EDITORIAL_LABEL, EDITORIAL_TOOLTIP, productArt } from "./art.js";
import "./art.css";

// A product's picture: its cover, or a labelled general photograph when it has none. A cover that
// fails to load is left empty rather than replaced, so a broken image is not passed off as the
// product. `className` sizes it for its place; `children` are laid over the picture (tags, a close
// button).
export default function ProductArt({ product, className = "", children }) {
  const { src, editorial } = productArt(product);
  return (
    <div className={`art ${className}`.trim()}>
      <img src={src} alt="" loading="lazy" decoding="async" />
      {editorial && <EditorialTag />}
      {children}
    </div>
  );
}

// The label on a general photograph shown in place of the product's own pictures.
export function EditorialTag() {
  return (
    <span className="art-editorial" title={EDITORIAL_TOOLTIP}>
      {EDITORIAL_LABEL}
    </span>
  );
}
