import { ArrowRight } from "./icons.jsx";
import { mainAction, productPath } from "./product.js";

// The one action that matters for a product: an owned one leads to the library, anything else to
// its page on the shop (nothing is bought inside the Manager).
export default function MainButton({ product, owned, onLibrary, onShop }) {
  const open = owned ? onLibrary : () => onShop(productPath(product.slug));
  return (
    <button type="button" className="btn btn-primary btn-main" onClick={open}>
      {mainAction(product, owned)}
      <ArrowRight />
    </button>
  );
}
