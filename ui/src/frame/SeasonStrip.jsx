import { eventDate } from "../format/index.js";

// The running sale, under the masthead: a landmark of its own, named by the sale, beside the
// masthead's and the view's, so that a reader moving by landmarks meets it and nothing of the window
// stands outside one.
export default function SeasonStrip({ event, onShop }) {
  const text = event.tagline ? `${event.sale_name}: ${event.tagline}` : `${event.sale_name}, until ${eventDate(event.ends_at)}.`;
  return (
    <aside className="season-strip" aria-label={event.sale_name}>
      <p className="season-text">{text}</p>
      <button type="button" className="btn btn-small btn-primary" onClick={onShop}>
        Shop the sale
      </button>
    </aside>
  );
}
