import { useLayoutEffect, useRef, useState } from "react";
import auroraWing1600 from "../assets/hero-aurora-wing-1600.webp";
import auroraWing from "../assets/hero-aurora-wing-2400.webp";
import cockpitDeck1600 from "../assets/hero-cockpit-deck-1600.webp";
import cockpitDeck from "../assets/hero-cockpit-deck-2400.webp";
import cumulusA3211600 from "../assets/hero-cumulus-a321-1600.webp";
import cumulusA321 from "../assets/hero-cumulus-a321-2400.webp";
import overcastWing1600 from "../assets/hero-overcast-wing-1600.webp";
import overcastWing from "../assets/hero-overcast-wing-2400.webp";
import riverWindow1600 from "../assets/hero-river-window-1600.webp";
import riverWindow from "../assets/hero-river-window-2400.webp";
import { layerClass, useCarousel } from "./carousel.js";
import { ArrowOut, ArrowRight, Pause, Play } from "./icons.jsx";

// Each photograph comes in two widths: a window of ordinary density takes the 1,600-pixel one, a
// quarter of the pixels to decode and scale each time a photograph comes round, and a dense screen
// the 2,400-pixel one. The photographs span the window but for the rail.
export const PHOTOGRAPHS = [
  { name: "Above the clouds", src: cumulusA321, small: cumulusA3211600, position: "62% 50%" },
  { name: "On the flight deck", src: cockpitDeck, small: cockpitDeck1600, position: "50% 42%" },
  { name: "Under the aurora", src: auroraWing, small: auroraWing1600, position: "50% 36%" },
  { name: "Over the cloud layer", src: overcastWing, small: overcastWing1600, position: "50% 40%" },
  { name: "A view from the window", src: riverWindow, small: riverWindow1600, position: "50% 58%" },
];
// The rail is 232 pixels wide (a length here: the attribute takes no custom property).
const PHOTO_SIZES = "calc(100vw - 232px)";

// Which tabs' names the window cuts short with an ellipsis: those show their whole name above the
// tab on hover and focus. Measured again as the tabs' room or the fonts change.
function useCutNames(tabsRef) {
  const [cut, setCut] = useState([]);
  useLayoutEffect(() => {
    const tabs = tabsRef.current;
    if (!tabs) return undefined;
    let live = true;
    const measure = () => {
      if (!live) return;
      const next = [...tabs.querySelectorAll(".hero-tab-name")].map((name) => name.scrollWidth > name.clientWidth);
      setCut((was) => (was.length === next.length && was.every((v, i) => v === next[i]) ? was : next));
    };
    measure();
    document.fonts?.ready.then(measure);
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    observer?.observe(tabs);
    return () => {
      live = false;
      observer?.disconnect();
    };
  }, [tabsRef]);
  return cut;
}

// The store's opening: the photograph carousel with its title, the two ways in and the tabs.
export default function Hero({ host, onExplore, onOpenShop }) {
  const [paused, setPaused] = useState(false);
  const { index, choose, stepping, reducedMotion, bind, layers } = useCarousel(PHOTOGRAPHS.length, { paused });
  const count = PHOTOGRAPHS.length;
  const tabsRef = useRef(null);
  const cut = useCutNames(tabsRef);

  return (
    <section
      className={`hero${stepping ? " is-stepping" : ""}${reducedMotion ? " is-still" : ""}`}
      {...bind}
    >
      <div className="hero-photos" aria-hidden="true">
        {PHOTOGRAPHS.map((photo, i) => (
          <div key={photo.name} className={`hero-photo${layerClass(layers, i)}`}>
            <img
              src={photo.src}
              srcSet={`${photo.small} 1600w, ${photo.src} 2400w`}
              sizes={PHOTO_SIZES}
              alt=""
              style={{ objectPosition: photo.position }}
              fetchPriority={i === 0 ? "high" : "low"}
              decoding="async"
            />
          </div>
        ))}
      </div>
      <div className="hero-shade" aria-hidden="true" />
      <div className="hero-body">
        <h1 className="hero-title" tabIndex={-1}>
          Go beyond
          <br />
          the <span className="accent-text">ordinary.</span>
        </h1>
        <div className="hero-actions">
          <button type="button" className="btn btn-primary" onClick={onExplore}>
            Explore the catalog
            <ArrowRight />
          </button>
          <button type="button" className="btn btn-glass" onClick={onOpenShop}>
            {`Open ${host}`}
            <ArrowOut />
          </button>
        </div>
      </div>
      <div className="hero-controls">
        <div className="hero-tabs" role="group" aria-label="Photographs" ref={tabsRef}>
          {PHOTOGRAPHS.map((photo, i) => (
            <button
              key={photo.name}
              type="button"
              className={`hero-tab${i === index ? " is-current" : ""}`}
              aria-label={`Photograph ${i + 1} of ${count}: ${photo.name}`}
              aria-pressed={i === index}
              onClick={() => choose(i)}
            >
              <span className="hero-tab-name">{photo.name}</span>
              {cut[i] && (
                <span className="hero-tab-tip" aria-hidden="true">
                  {photo.name}
                </span>
              )}
              <span className="bar" aria-hidden="true">
                <i />
              </span>
            </button>
          ))}
        </div>
        <button
          type="button"
          className="hero-pause"
          aria-label={paused ? "Play the photographs" : "Pause the photographs"}
          aria-pressed={paused}
          onClick={() => setPaused((p) => !p)}
        >
          {paused ? <Play /> : <Pause />}
        </button>
      </div>
    </section>
  );
}
