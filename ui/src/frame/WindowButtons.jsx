import Icon from "./icons.jsx";

// The window's own buttons, drawn by the page where the system draws none over it.
export default function WindowButtons({ windowOps }) {
  return (
    <div className="window-buttons" data-no-drag>
      <button type="button" className="window-button" aria-label="Minimize" onClick={() => windowOps.minimize()}>
        <Icon name="minimize" size={14} />
      </button>
      <button type="button" className="window-button" aria-label="Maximize" onClick={() => windowOps.toggleMaximize()}>
        <Icon name="maximize" size={14} />
      </button>
      <button
        type="button"
        className="window-button window-button-close"
        aria-label="Close"
        onClick={() => windowOps.close()}
      >
        <Icon name="close" size={14} />
      </button>
    </div>
  );
}
