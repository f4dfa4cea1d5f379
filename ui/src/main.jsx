import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import ErrorBoundary from "./frame/ErrorBoundary.jsx";
import Frame from "./frame/Frame.jsx";
import { activeEvent, applySeason, readStoredEvent } from "./theme/season.js";
import "./theme/tokens.css";

// The last run's season, before the first paint, so the page does not change its look when the
// catalog arrives.
let storage = null;
try {
  storage = window.localStorage;
} catch {
  // No storage: no remembered season.
}
applySeason(document.documentElement, activeEvent(null, readStoredEvent(storage), Date.now() / 1000));

document.addEventListener("contextmenu", (event) => event.preventDefault());

createRoot(document.getElementById("root")).render(
  <StrictMode>
    <ErrorBoundary className="page">
      <Frame />
    </ErrorBoundary>
  </StrictMode>,
);
