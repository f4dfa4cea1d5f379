import { eventDate } from "../format/index.js";

// The running sale, under the masthead.
export default function SeasonStrip({ event, onShop }) {
  const text = event.tagline ? `${event.sale_name}: ${event.tagline}` : `${event.sale_name}, until ${eventDate(event.ends_at)}.`;
  return (
    <div className="season-strip">
      <p className="season-text">{text}</p>
      <button type="button" className="btn btn-small btn-primary" onClick={onShop}>
        Shop the sale
      </button>
    </div>
  );
}
