import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { eventDate, shopHost, simName } from "../format/index.js";
import ErrorNote from "../frame/ErrorNote.jsx";
import { useFrame } from "../frame/context.js";
import { firstOf, nearestControl, useFocusFallback } from "../frame/focus.js";
import Listing from "../listing/Listing.jsx";
import { useReducedMotion } from "./carousel.js";
import Doors from "./Doors.jsx";
import { chosenEdit, listedEdits, pickerSims, shelfProducts, shownDoors } from "./edits.js";
import Hero from "./Hero.jsx";
import ProductCard from "./ProductCard.jsx";
import { shopOpener } from "./product.js";
import SideSheet from "./SideSheet.jsx";
import SimPicker from "./SimPicker.jsx";
import "./store.css";

// Where the focus goes when "Try again" on the catalogue's note takes the note away: the loading line
// while the catalogue is asked again (it takes the focus from script only), then a new note's Try
// again, or the catalogue itself (the chosen edit, else the first card). A closed side sheet gives it
// back to its card by itself (SideSheet). A control that goes away elsewhere in the store hands it to
// its neighbour ("Reset the edit" to the shelf's first card).
const CATALOG_FOCUS_ORDER = ["[data-retry]", ".catalog-loading", '.edit[aria-pressed="true"]', ".shelf .card"];
function storeFocusTarget(root, parts, lost) {
  if (lost.closest(".sheet")) return null;
  if (lost.closest(".note, .catalog-loading")) return firstOf(root, CATALOG_FOCUS_ORDER);
  return nearestControl(parts);
}

// The last shelf request the store has answered. The store is mounted afresh each time its view is
// shown, and a request made from another view ("Shop the sale") must still scroll once it shows,
// while one already answered must not scroll again on every return to the store.
let answeredShelfRequest = 0;

export default function Store() {
  const frame = useFrame();
  const {
    api,
    appInfo,
    library,
    catalog,
    catalogError,
    catalogLoading,
    loadCatalog,
    openListing,
    openListingSlug,
    closeListing,
    selected,
    setSelected,
    storeEdit,
    setStoreEdit,
    shelfRequest,
    activeEvent,
    setView,
    nowMs,
  } = frame;

  // Held only while the store view stays shown, listing pages included.
  const [sim, setSim] = useState("");
  const shelfHeadRef = useRef(null);
  const shelfRef = useRef(null);
  // The store's own part is drawn only while no listing page shows in its place.
  const [storeRoot, setStoreRoot] = useState(null);
  useFocusFallback(storeRoot, storeFocusTarget);
  const reducedMotion = useReducedMotion();

  const platform = appInfo?.platform;
  const host = shopHost(appInfo);
  const openShop = useMemo(() => shopOpener(api), [api]);
  const owned = useMemo(() => new Set((library?.items ?? []).map((item) => item.product.slug)), [library]);
  const products = catalog?.products ?? [];
  const showLibrary = () => setView("library");

  const scrollToShelf = useCallback(
    (smooth = true) => {
      shelfHeadRef.current?.scrollIntoView?.({ block: "start", behavior: smooth && !reducedMotion ? "smooth" : "auto" });
    },
    [reducedMotion],
  );

  useEffect(() => {
    if (shelfRequest > answeredShelfRequest && shelfHeadRef.current) {
      answeredShelfRequest = shelfRequest;
      scrollToShelf();
    }
  }, [shelfRequest, openListingSlug, scrollToShelf]);

  if (openListingSlug) {
    return (
      <Listing
        slug={openListingSlug}
        card={products.find((p) => p.slug === openListingSlug) ?? null}
        owned={owned.has(openListingSlug)}
        platform={platform}
        event={activeEvent}
        onBack={closeListing}
        onLibrary={showLibrary}
      />
    );
  }

  const edits = listedEdits(products, activeEvent, sim);
  const edit = chosenEdit(storeEdit, edits);
  const shelf = shelfProducts(products, edit, activeEvent, sim);
  const simOptions = pickerSims(products);
  const doors = shownDoors(products, sim);
  const selectedProduct = selected ? products.find((p) => p.slug === selected) : null;
  const goToEdit = (id) => {
    setStoreEdit(id);
    scrollToShelf();
  };

  return (
    <div className="store" ref={setStoreRoot}>
      <Hero host={host} onExplore={() => scrollToShelf()} onOpenShop={() => openShop("/")} />

      <header className="shelf-head" ref={shelfHeadRef}>
        <div>
          <h2 className="shelf-title">
            Fresh in the <span className="accent-text">hangar.</span>
          </h2>
          <p className="shelf-line">Something new to fly. Somewhere worth landing. A little closer to real.</p>
        </div>
        {simOptions.length > 0 && <SimPicker options={simOptions} value={sim} onChange={setSim} />}
      </header>

      {catalogError && (
        <ErrorNote error={catalogError}>
          <button type="button" className="btn" onClick={() => openShop("/browse")}>
            {`Browse on ${host}`}
          </button>
          <button type="button" className="btn" data-retry onClick={() => loadCatalog({ force: true })}>
            Try again
          </button>
        </ErrorNote>
      )}

      {catalogLoading && !catalog && (
        <p className="pulse catalog-loading" tabIndex={-1}>
          Loading the catalog
        </p>
      )}

      {catalog && products.length === 0 && (
        <div className="empty">
          <h3>Nothing listed yet</h3>
          <p>The shop has no published products to show.</p>
        </div>
      )}

      {products.length > 0 && (
        <>
          <div className="edits" role="group" aria-label="Find your kind of flight">
            {edits.map((e) => (
              <button
                key={e.id}
                type="button"
                className={`edit${e.sale ? " is-sale" : ""}${e.id === edit ? " is-chosen" : ""}`}
                aria-pressed={e.id === edit}
                onClick={() => setStoreEdit(e.id)}
              >
                <span className="edit-label">{e.label}</span>
                <span className="edit-count">{e.count}</span>
                <span className="edit-description">{e.description}</span>
              </button>
            ))}
          </div>

          {edit === "sale" && activeEvent && <EventBanner event={activeEvent} />}

          <div className={`shelf-wrap${selectedProduct ? " has-sheet" : ""}`}>
            <div className="shelf-main">
              {shelf.length > 0 ? (
                <ul className="shelf" ref={shelfRef}>
                  {shelf.map((product) => (
                    <li key={product.slug}>
                      <ProductCard
                        product={product}
                        owned={owned.has(product.slug)}
                        selected={product.slug === selected}
                        platform={platform}
                        nowMs={nowMs()}
                        onToggle={() => setSelected(product.slug === selected ? null : product.slug)}
                      />
                    </li>
                  ))}
                </ul>
              ) : (
                <div className="empty">
                  <h3>Nothing in this edit. Yet.</h3>
                  <p>
                    {sim
                      ? `There is nothing in this selection for ${simName(sim)} right now.`
                      : "There is nothing in this selection right now."}
                  </p>
                  <button
                    type="button"
                    className="btn"
                    onClick={() => {
                      setStoreEdit("all");
                      setSim("");
                    }}
                  >
                    Reset the edit
                  </button>
                </div>
              )}
              {catalog?.source === "fixture" && (
                <p className="sample-line">{`Sample data: ${products.length} fictional listings.`}</p>
              )}
            </div>
            {selectedProduct && (
              <SideSheet
                product={selectedProduct}
                owned={owned.has(selectedProduct.slug)}
                sim={sim}
                platform={platform}
                event={activeEvent}
                host={host}
                nowMs={nowMs()}
                onClose={() => setSelected(null)}
                onListing={() => openListing(selectedProduct.slug)}
                onShop={openShop}
                onLibrary={showLibrary}
                onSale={() => goToEdit("sale")}
                card={() => cardOf(shelfRef.current, selectedProduct.slug)}
              />
            )}
          </div>
        </>
      )}

      {doors.length > 0 && <Doors ids={doors} onChoose={goToEdit} />}
    </div>
  );
}

// The element of a product's card on the shelf, or null when the shelf does not show it.
const cardOf = (shelf, slug) => [...(shelf?.querySelectorAll(".card") ?? [])].find((c) => c.dataset.slug === slug) ?? null;

// The running sale's banner: the shop's own wide image, or one drawn from the event's words.
function EventBanner({ event }) {
  if (event.banner_wide) {
    const alt = event.tagline ? `${event.sale_name}: ${event.tagline}` : event.sale_name;
    return (
      <div className="event-banner">
        <img src={event.banner_wide} alt={alt} />
      </div>
    );
  }
  return (
    <div className="event-banner is-drawn">
      <p className="event-name">{event.name}</p>
      {event.tagline && <p className="event-tagline">{event.tagline}</p>}
      <p className="event-until">{`Until ${eventDate(event.ends_at)}`}</p>
    </div>
  );
}
