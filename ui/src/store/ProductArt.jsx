import { EDITORIAL_LABEL, EDITORIAL_TOOLTIP, productArt } from "./product.js";

// A product's picture: its cover, or a labelled general photograph when it has none. A cover that
// fails to load is left empty rather than replaced, so a broken image is not passed off as the
// product. `children` are laid over the picture (tags, a close button).
export default function ProductArt({ product, className = "", children }) {
  const { src, editorial } = productArt(product);
  return (
    <div className={`art ${className}`.trim()}>
      <img src={src} alt="" loading="lazy" decoding="async" />
      {editorial && (
        <span className="art-editorial" title={EDITORIAL_TOOLTIP}>
          {EDITORIAL_LABEL}
        </span>
      )}
      {children}
    </div>
  );
}
