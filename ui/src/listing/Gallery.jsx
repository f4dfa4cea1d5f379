import { useEffect, useRef, useState } from "react";
import { EditorialTag } from "../art/ProductArt.jsx";
import { productPath } from "../store/product.js";
import { ChevronLeft, ChevronRight, Cross, Play } from "../store/icons.jsx";
import { galleryFallback, galleryItems, isClip, isScreenshot, stepIndex } from "./page.js";

// The listing's pictures, clips and videos, with the full-size view of a screenshot.
export default function Gallery({ listing, product, title, host, onShop }) {
  const items = galleryItems(listing.media);
  const fallback = galleryFallback(listing, product);
  const [chosen, setChosen] = useState(0);
  const [lightbox, setLightbox] = useState(false);
  const openerRef = useRef(null);
  const index = items.length > 0 ? Math.min(chosen, items.length - 1) : 0;
  const current = items[index];
  const many = items.length > 1;

  const step = (delta) => setChosen(stepIndex(index, items.length, delta));
  const showLightbox = lightbox && current != null && isScreenshot(current);

  // Stepping inside the full-size view onto a clip or a video leaves it: those play in the frame.
  const lightboxStep = (delta) => {
    const next = stepIndex(index, items.length, delta);
    setChosen(next);
    if (!isScreenshot(items[next])) setLightbox(false);
  };
  const closeLightbox = () => {
    setLightbox(false);
    openerRef.current?.focus();
  };

  let frame;
  if (!current) {
    frame = (
      <div className="gallery-still">
        <img src={fallback.src} alt={fallback.editorial ? "" : title} />
        {fallback.editorial && <EditorialTag />}
      </div>
    );
  } else if (isClip(current)) {
    frame = (
      <video
        key={current.id}
        className="gallery-clip"
        src={current.clip}
        poster={current.src ?? undefined}
        aria-label={current.alt}
        autoPlay
        muted
        loop
        playsInline
        preload="auto"
      />
    );
  } else if (current.kind === "video") {
    frame = (
      <button
        type="button"
        className="gallery-video"
        aria-label={`Watch on ${host}: ${current.alt}`}
        onClick={() => onShop(productPath(product.slug))}
      >
        <img src={fallback.src} alt="" />
        <span className="play-mark" aria-hidden="true">
          <Play size={28} />
        </span>
        <span className="gallery-video-text">
          <strong>{current.alt}</strong>
          <span>{`A video. Watch it on the listing at ${host}`}</span>
        </span>
      </button>
    );
  } else {
    frame = (
      <button
        type="button"
        ref={openerRef}
        className="gallery-shot"
        aria-label="Open the screenshot full size"
        onClick={() => setLightbox(true)}
      >
        <img key={current.id} src={current.src} alt={current.alt} />
      </button>
    );
  }

  return (
    <div className="gallery">
      <div className="gallery-frame">
        {frame}
        {many && (
          <>
            <button type="button" className="gallery-arrow is-prev" aria-label="Previous" onClick={() => step(-1)}>
              <ChevronLeft size={20} />
            </button>
            <button type="button" className="gallery-arrow is-next" aria-label="Next" onClick={() => step(1)}>
              <ChevronRight size={20} />
            </button>
            <span className="gallery-count">{`${index + 1} / ${items.length}`}</span>
          </>
        )}
      </div>
      {many && (
        <div className="gallery-thumbs">
          {items.map((item, i) => (
            <button
              key={item.id}
              type="button"
              className={`gallery-thumb${i === index ? " is-current" : ""}`}
              aria-label={isScreenshot(item) ? `Screenshot ${i + 1}` : `Video: ${item.alt}`}
              aria-current={i === index ? "true" : undefined}
              onClick={() => setChosen(i)}
            >
              <img src={item.thumb ?? fallback.src} alt="" loading="lazy" />
              {!isScreenshot(item) && (
                <span className="play-mark is-small" aria-hidden="true">
                  <Play size={14} />
                </span>
              )}
            </button>
          ))}
        </div>
      )}
      {showLightbox && (
        <Lightbox
          item={current}
          title={title}
          position={many ? `${index + 1} / ${items.length}` : null}
          onStep={lightboxStep}
          onClose={closeLightbox}
        />
      )}
    </div>
  );
}

// The full-size screenshot over the whole window, as a modal dialog so the page beneath cannot be
// reached while it is open. Its keys work only while it is open.
function Lightbox({ item, title, position, onStep, onClose }) {
  const dialogRef = useRef(null);
  const closeRef = useRef(null);
  const keys = useRef(null);
  keys.current = { onStep, onClose, many: position !== null };

  useEffect(() => {
    const dialog = dialogRef.current;
    if (typeof dialog.showModal === "function") {
      if (!dialog.open) dialog.showModal();
    } else {
      dialog.setAttribute("open", "");
    }
    closeRef.current?.focus();
    const pressed = (e) => {
      const { onStep: step, onClose: close, many } = keys.current;
      if (e.key === "Escape") close();
      else if (e.key === "ArrowRight" && many) step(1);
      else if (e.key === "ArrowLeft" && many) step(-1);
      else return;
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener("keydown", pressed);
    return () => {
      window.removeEventListener("keydown", pressed);
      if (dialog.open && typeof dialog.close === "function") dialog.close();
    };
  }, []);

  // A click anywhere but on the picture or a control closes it (the backdrop is the dialog itself).
  const clicked = (e) => {
    if (!e.target.closest("img, button")) onClose();
  };
  // The web view's own Escape handling would close the dialog behind the page's back.
  const cancelled = (e) => {
    e.preventDefault();
    onClose();
  };

  return (
    <dialog
      ref={dialogRef}
      className="lightbox"
      aria-label={`${title} screenshot, full size`}
      onClick={clicked}
      onCancel={cancelled}
    >
      <img src={item.src} alt={item.alt} />
      {position && (
        <>
          <button type="button" className="gallery-arrow is-prev" aria-label="Previous" onClick={() => onStep(-1)}>
            <ChevronLeft size={22} />
          </button>
          <button type="button" className="gallery-arrow is-next" aria-label="Next" onClick={() => onStep(1)}>
            <ChevronRight size={22} />
          </button>
          <span className="gallery-count">{position}</span>
        </>
      )}
      <button type="button" ref={closeRef} className="lightbox-close" aria-label="Close" onClick={onClose}>
        <Cross size={20} />
      </button>
    </dialog>
  );
}
