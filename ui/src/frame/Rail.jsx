import logoRail from "../assets/logo-rail.svg";

const SECTIONS = [
  ["store", "Store"],
  ["library", "Library"],
  ["account", "Account"],
  ["settings", "Settings"],
];

// The section rail: the four views, with counts once their data is held, and the build's version.
export default function Rail({ view, onView, catalog, library, appInfo }) {
  const counts = {
    store: catalog ? (catalog.products ?? []).length : null,
    library: library ? (library.items ?? []).length : null,
  };
  return (
    <nav className="rail" aria-label="Sections">
      <ul className="rail-list">
        {SECTIONS.map(([id, label]) => (
          <li key={id}>
            <button
              type="button"
              className="rail-entry"
              aria-current={view === id ? "page" : undefined}
              onClick={() => onView(id)}
            >
              <span className="rail-label">{label}</span>
              {counts[id] != null ? <span className="rail-count">{counts[id]}</span> : null}
            </button>
          </li>
        ))}
      </ul>
      <div className="rail-foot">
        <img className="rail-logo" src={logoRail} alt="" draggable={false} />
        {appInfo ? <p className="rail-version">Version {appInfo.version}</p> : null}
        {appInfo?.debug ? <p className="rail-build">Development build</p> : null}
        {appInfo?.staging ? <p className="rail-build">Private staging</p> : null}
      </div>
    </nav>
  );
}
