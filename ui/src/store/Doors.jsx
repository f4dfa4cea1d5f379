import fogLandingLights from "../assets/fog-landing-lights.webp";
import lenticularWing from "../assets/lenticular-wing.webp";
import sunsetA350 from "../assets/sunset-a350.webp";
import { layerClass, useCarousel } from "./carousel.js";
import { ArrowRight } from "./icons.jsx";

export const DOORS = {
  destinations: {
    src: lenticularWing,
    position: "42% 50%",
    title: "Somewhere you’ve never been.",
    label: "Explore scenery & missions",
  },
  aircraft: { src: sunsetA350, position: "56% 50%", title: "Your next great aircraft.", label: "Explore aircraft & liveries" },
  immersion: { src: fogLandingLights, position: "64% 50%", title: "More than a view.", label: "Weather, sound & utilities" },
};

// The reasons to fly: one door per edit that has something for the chosen simulator. `ids` are
// the doors to show, in order; `onChoose(id)` goes into that edit.
export default function Doors({ ids, onChoose }) {
  const { index, choose, stepping, reducedMotion, bind, layers } = useCarousel(ids.length);
  return (
    <section className={`doors${stepping ? " is-stepping" : ""}${reducedMotion ? " is-still" : ""}`} {...bind}>
      <div className="doors-photos" aria-hidden="true">
        {ids.map((id, i) => (
          <div key={id} className={`doors-photo${layerClass(layers, i)}`}>
            <img src={DOORS[id].src} alt="" loading="lazy" decoding="async" style={{ objectPosition: DOORS[id].position }} />
          </div>
        ))}
      </div>
      <div className="doors-shade" aria-hidden="true" />
      <div className="doors-body">
        <div className="doors-lead">
          <h2 className="doors-title">
            Find your
            <br />
            <span className="accent-text">reason to fly.</span>
          </h2>
          <p className="doors-text">
            A short hop into the unknown. The approach you keep coming back to. There’s a whole world beyond your
            usual route.
          </p>
        </div>
        <div className="door-list">
          {ids.map((id, i) => (
            <button
              key={id}
              type="button"
              className={`door${i === index ? " is-current" : ""}`}
              onPointerEnter={() => choose(i)}
              onFocus={() => choose(i)}
              onClick={() => onChoose(id)}
            >
              <span className="door-title">{DOORS[id].title}</span>
              <span className="door-label">
                {DOORS[id].label}
                <ArrowRight />
              </span>
              <span className="bar" aria-hidden="true">
                <i />
              </span>
            </button>
          ))}
        </div>
      </div>
    </section>
  );
}
