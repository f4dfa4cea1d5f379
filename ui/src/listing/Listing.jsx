import { useEffect, useMemo, useRef, useState } from "react";
import { kindLabel, longDate, notForMac, priceText, simNames } from "../format/index.js";
import ErrorNote from "../frame/ErrorNote.jsx";
import { useFrame } from "../frame/context.js";
import { firstOf, nearestControl, useFocusFallback } from "../frame/focus.js";
import MainButton from "../store/MainButton.jsx";
import { shopHost, shopUrl } from "../format/index.js";
import { productPath, shopOpener, studioPath } from "../store/product.js";
import Gallery from "./Gallery.jsx";
import Markdown from "./Markdown.jsx";
import { isBlank } from "./markdown.js";
import { facts, listingDelivery, listingOnSale, saleNote, supportLine, worksWith } from "./page.js";
import Stars from "./Stars.jsx";
import "./listing.css";

// Where the focus goes when "Try again" takes the note away, and when the answer replaces what stood
// while it came: the page's title (or the loading line, before the title is known), then the answer's
// title or a new note's Try again. A control that goes away elsewhere hands it to its neighbour.
const LISTING_FOCUS_ORDER = ["[data-retry]", "h1", ".listing-loading"];
const listingFocusTarget = (root, parts, lost) =>
  lost.closest(".note, .listing-waiting") ? firstOf(root, LISTING_FOCUS_ORDER) : nearestControl(parts);

// One product in full, inside the store view. `card` is the catalogue's product while the page's
// own answer is on its way (or none when the product is not in the catalogue).
export default function Listing({ slug, card, owned, platform, event, onBack, onLibrary }) {
  const { api, appInfo } = useFrame();
  const [retry, setRetry] = useState(0);
  const [state, setState] = useState({ answer: null, error: null, loading: true });
  const host = shopHost(appInfo);
  const openShop = useMemo(() => shopOpener(api), [api]);
  const pageRef = useRef(null);
  useFocusFallback(pageRef, listingFocusTarget);

  // Each opening and each "Try again" asks afresh; an answer for a page no longer shown (another
  // slug, or the store again) is dropped.
  useEffect(() => {
    let current = true;
    setState({ answer: null, error: null, loading: true });
    api.listing(slug).then(
      (answer) => current && setState({ answer, error: null, loading: false }),
      (error) => current && setState({ answer: null, error, loading: false }),
    );
    return () => {
      current = false;
    };
  }, [api, slug, retry]);

  const { answer, error, loading } = state;
  const product = answer?.product ?? card;
  const title = product?.title ?? slug;

  return (
    <div className="listing" ref={pageRef}>
      <nav className="crumbs" aria-label="Where this is">
        <button type="button" className="link" onClick={onBack}>
          Store
        </button>
        {product && (
          <>
            <span aria-hidden="true">/</span>
            <span>{kindLabel(product.kind)}</span>
          </>
        )}
        <span aria-hidden="true">/</span>
        <span aria-current="page">{title}</span>
      </nav>

      {error && (
        <ErrorNote error={error}>
          <button type="button" className="btn" onClick={() => openShop(productPath(slug))}>
            {`Open the listing on ${host}`}
          </button>
          <button type="button" className="btn" data-retry onClick={() => setRetry((n) => n + 1)}>
            Try again
          </button>
          <button type="button" className="btn" onClick={onBack}>
            Back to the Store
          </button>
        </ErrorNote>
      )}

      {!answer && !error && (
        <div className="listing-waiting">
          {card && (
            <>
              <h1 className="listing-title" tabIndex={-1}>
                {card.title}
              </h1>
              <p className="listing-summary">{card.summary}</p>
            </>
          )}
          {loading && (
            <p className="pulse listing-loading" tabIndex={-1}>
              Loading the listing
            </p>
          )}
        </div>
      )}

      {answer && (
        <ListingBody
          listing={answer}
          owned={owned}
          platform={platform}
          event={event}
          host={host}
          shopUrl={shopUrl(appInfo)}
          onShop={openShop}
          onLibrary={onLibrary}
        />
      )}
    </div>
  );
}

function ListingBody({ listing, owned, platform, event, host, shopUrl: shop, onShop, onLibrary }) {
  const { product, vendor } = listing;
  const [deliveredAs, deliveredLine] = listingDelivery(listing.delivery);
  const works = worksWith(listing);
  const version = listing.version;
  const free = product.price_usd_cents === 0;
  const sale = listingOnSale(listing);
  const note = saleNote(listing, event);
  const support = supportLine(vendor);
  const md = (text, features = false) => <Markdown text={text} shopUrl={shop} onOpen={onShop} features={features} />;
  const studio = () => onShop(studioPath(vendor.slug));

  return (
    <div className="listing-grid">
      <div className="listing-main">
        <Gallery key={product.slug} listing={listing} product={product} title={product.title} host={host} onShop={onShop} />

        <header className="listing-head">
          <div className="listing-chips">
            <span className="readout">{kindLabel(product.kind)}</span>
            {free && <span className="chip">Free</span>}
            {owned && <span className="chip is-ok">In your library</span>}
            {listing.source === "fixture" && <span className="chip">Sample data, fictional</span>}
          </div>
          <h1 className="listing-title" tabIndex={-1}>
            {product.title}
          </h1>
          {listing.subtitle && <p className="listing-subtitle selectable">{listing.subtitle}</p>}
          <div className="listing-byline">
            <button type="button" className="link" onClick={studio}>
              {vendor.name}
            </button>
            {listing.rating_count > 0 && <Stars rating={listing.rating_avg} count={listing.rating_count} showValue />}
          </div>
        </header>

        <section className="glance" aria-label="At a glance">
          <div className="tile is-wide">
            <span className="readout">Works with</span>
            <strong>{works.names}</strong>
            {works.notes && <small>{works.notes}</small>}
          </div>
          <div className="tile">
            <span className="readout">Delivered as</span>
            <strong>{deliveredAs}</strong>
            <small>{deliveredLine}</small>
          </div>
          <div className="tile">
            <span className="readout">Type</span>
            <strong>{kindLabel(product.kind)}</strong>
            <small>{`By ${vendor.name}`}</small>
          </div>
          <div className="tile">
            <span className="readout">{version ? "Version" : "Updated"}</span>
            <strong>{version ? version.version : longDate(listing.updated_at)}</strong>
            {version?.released_at != null && <small>{`Released ${longDate(version.released_at)}`}</small>}
          </div>
        </section>

        {!isBlank(listing.description_md) && (
          <section className="listing-section">
            <h2>
              About this <em>add-on.</em>
            </h2>
            {md(listing.description_md, true)}
          </section>
        )}

        {listing.specs.length > 0 && (
          <section className="listing-section">
            <h2>
              System <em>requirements.</em>
            </h2>
            <dl className="specs">
              {listing.specs.map((spec, i) => (
                <div key={i} className="spec">
                  <dt>{spec.label}</dt>
                  <dd className="selectable">{spec.value}</dd>
                </div>
              ))}
            </dl>
          </section>
        )}

        {version && !isBlank(version.changelog_md) && (
          <section className="listing-section">
            <h2>{`What is new in ${version.version}`}</h2>
            {version.released_at != null && <p className="muted">{`Released ${longDate(version.released_at)}`}</p>}
            {md(version.changelog_md)}
          </section>
        )}

        <section className="listing-section reviews">
          <h2>
            <em>Reviews.</em>
            {listing.rating_count > 0 && <span className="reviews-count">{listing.rating_count}</span>}
          </h2>
          {listing.reviews.length === 0 ? (
            <div className="empty">
              <h3>No reviews yet.</h3>
              <p>Only people who own it can leave one, so every review here is from a real pilot.</p>
            </div>
          ) : (
            <ul className="review-list">
              {listing.reviews.map((review) => (
                <li key={review.id} className="review">
                  <div className="review-meta">
                    <Stars rating={review.rating} size={12} />
                    <span className="review-author">{review.reviewer}</span>
                    {review.verified && <span className="chip is-ok">Verified purchase</span>}
                    {review.free_copy && <span className="chip">{`Got a free copy from ${vendor.name}`}</span>}
                    <span className="muted">{longDate(review.created_at)}</span>
                  </div>
                  {review.title && <h3 className="review-title">{review.title}</h3>}
                  {md(review.body_md)}
                  {review.vendor_reply_md && (
                    <div className="review-reply">
                      <span className="readout">{`${vendor.name} replied`}</span>
                      {md(review.vendor_reply_md)}
                    </div>
                  )}
                </li>
              ))}
            </ul>
          )}
          {owned && (
            <button type="button" className="link" onClick={() => onShop(`${productPath(product.slug)}#reviews`)}>
              {`Write yours on ${host}`}
            </button>
          )}
          {listing.reviews.some((r) => r.free_copy) && (
            <p className="muted">Reviews from free copies the developer sent are shown, and not counted in the rating.</p>
          )}
        </section>
      </div>

      <aside className="listing-side">
        <div className="buy-box">
          <p className="price">
            {sale && <s>{priceText(listing.compare_at_usd_cents)}</s>}
            <strong>{priceText(product.price_usd_cents)}</strong>
          </p>
          {!free && !owned && <p className="fine">In US dollars. The shop shows your currency and any tax at checkout.</p>}
          <MainButton product={product} owned={owned} onLibrary={onLibrary} onShop={onShop} />
          {notForMac(product, platform) && (
            <p className="nomac">Not available for Mac. It will not install on this computer.</p>
          )}
          {listing.requires_sims?.length > 0 && (
            <p className="fine">
              {`Offered to owners of a ${simNames(listing.requires_sims)} build. The shop checks your library when you buy.`}
            </p>
          )}
          <button type="button" className="link buy-link" onClick={() => onShop(productPath(product.slug))}>
            {`View on ${host}`}
          </button>
        </div>

        <dl className="facts">
          {facts(listing).map(([label, value]) => (
            <div key={label} className="fact">
              <dt>{label}</dt>
              <dd>{value}</dd>
            </div>
          ))}
          <div className="fact">
            <dt>Developer</dt>
            <dd>
              <button type="button" className="link" onClick={studio}>
                {vendor.name}
              </button>
            </dd>
          </div>
        </dl>

        {note && <p className="sale-note">{note}</p>}

        {support && (
          <p className="support-line">
            {support.before}
            <span className="selectable">{support.address}</span>
            {support.after}
          </p>
        )}
      </aside>
    </div>
  );
}
