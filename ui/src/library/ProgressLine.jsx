import { progressView } from "./rows.js";

export default function ProgressLine({ event, name, onCancel }) {
  const view = progressView(event, name);
  const determinate = view.percent != null;
  // The line takes the focus while nothing of its row can be pressed (RowFrame), never by Tab.
  return (
    <div className="lib-progress" tabIndex={-1}>
      <div className="lib-progress-head">
        <span className={view.pulse ? "lib-stage lib-pulse" : "lib-stage"}>{view.text}</span>
        <span className="lib-progress-right">{view.right}</span>
        {onCancel && (
          <button type="button" className="lib-btn quiet small" onClick={onCancel}>
            Cancel
          </button>
        )}
      </div>
      <div
        className="lib-bar"
        role="progressbar"
        aria-label={view.text}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={determinate ? Math.round(view.percent) : undefined}
      >
        <span className={determinate ? "lib-bar-fill" : "lib-bar-fill indeterminate"}
          style={determinate ? { width: `${view.percent}%` } : undefined} />
      </div>
    </div>
  );
}
