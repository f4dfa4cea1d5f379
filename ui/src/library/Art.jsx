import lenticularWing from "../assets/lenticular-wing.webp";
import overcastWing from "../assets/hero-overcast-wing-2400.webp";
import sunsetA350 from "../assets/sunset-a350.webp";

// Without a cover a product gets a general photograph that suits its kind, marked so that nobody
// takes it for a screenshot of the product.
const FALLBACK_BY_KIND = {
  scenery: lenticularWing,
  mission: lenticularWing,
  weather: overcastWing,
  utility: overcastWing,
  sound: overcastWing,
};

export default function Art({ product }) {
  if (product.cover) {
    return (
      <div className="lib-art">
        <img src={product.cover} alt="" loading="lazy" />
      </div>
    );
  }
  return (
    <div className="lib-art">
      <img src={FALLBACK_BY_KIND[product.kind] ?? sunsetA350} alt="" loading="lazy" />
      <span className="lib-art-tag" title="General flight sim photo, not a screenshot of this product">
        Editorial photo
      </span>
    </div>
  );
}
