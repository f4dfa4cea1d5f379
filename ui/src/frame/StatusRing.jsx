import { useId } from "react";
import Icon from "./icons.jsx";

const RADIUS = 15.5;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;
// Without a percent the arc is a fixed part of the circle (spinning for progress).
const OPEN_ARC = 0.28;

// A ring for a state or a progress: tone "progress", "ok", "warn" or "bad"; an optional percent
// and an optional glyph in the middle ("check", "cross", "pause", "arrow").
export default function StatusRing({ tone, percent, glyph, size = 36 }) {
  const gradient = useId();
  const known = typeof percent === "number" && Number.isFinite(percent);
  const part = known ? Math.max(0, Math.min(100, percent)) / 100 : OPEN_ARC;
  const progress = tone === "progress";
  const a11y = progress
    ? {
        role: "progressbar",
        "aria-valuemin": 0,
        "aria-valuemax": 100,
        ...(known ? { "aria-valuenow": Math.round(part * 100) } : {}),
      }
    : { "aria-hidden": true };
  return (
    <span
      className={`ring ring-${tone}${progress && !known ? " ring-spin" : ""}`}
      style={{ width: size, height: size }}
      {...a11y}
    >
      <svg width={size} height={size} viewBox="0 0 36 36" aria-hidden="true" focusable="false">
        {progress ? (
          <defs>
            <linearGradient id={gradient} x1="0" y1="0" x2="1" y2="1">
              <stop offset="0%" stopColor="#ff9d2f" />
              <stop offset="50%" stopColor="#ff5e6c" />
              <stop offset="100%" stopColor="#e5237e" />
            </linearGradient>
          </defs>
        ) : null}
        <circle className="ring-track" cx="18" cy="18" r={RADIUS} fill="none" strokeWidth="2.5" />
        <circle
          className="ring-arc"
          cx="18"
          cy="18"
          r={RADIUS}
          fill="none"
          strokeWidth="2.5"
          strokeLinecap="round"
          stroke={progress ? `url(#${gradient})` : undefined}
          strokeDasharray={`${part * CIRCUMFERENCE} ${CIRCUMFERENCE}`}
          transform="rotate(-90 18 18)"
        />
      </svg>
      {glyph ? (
        <span className="ring-glyph">
          <Icon name={glyph === "arrow" ? "up" : glyph} size={Math.round(size * 0.44)} stroke={2} />
        </span>
      ) : null}
    </span>
  );
}
