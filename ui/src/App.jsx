import { useCallback, useEffect, useState } from "react";
import { api, listen } from "./native/index.js";

const SECTIONS = [
  ["store", "Store"],
  ["library", "Library"],
  ["account", "Account"],
  ["settings", "Settings"],
];

// The newer update status wins: an equal or higher seq replaces the one held.
function newerStatus(held, incoming) {
  if (held && incoming && held.seq > incoming.seq) return held;
  return incoming ?? held;
}

export default function App() {
  const [appInfo, setAppInfo] = useState(null);
  const [view, setView] = useState("store");
  const [progress, setProgress] = useState({});
  const [installed, setInstalled] = useState(null);
  const [updateStatus, setUpdateStatus] = useState(null);
  const [appsState, setAppsState] = useState(null);

  const refreshInstalled = useCallback(() => {
    api.installed().then(setInstalled, () => setInstalled((old) => old ?? []));
  }, []);

  useEffect(() => {
    api.appInfo().then(setAppInfo, () => {});
    refreshInstalled();
    api.appsState().then(setAppsState, () => {});
  }, [refreshInstalled]);

  useEffect(() => {
    const stops = [
      listen("install-progress", (payload) => {
        setProgress((map) => ({ ...map, [payload.slug]: payload }));
        if (["done", "cancelled", "failed"].includes(payload.stage)) refreshInstalled();
      }),
      listen("apps-state", (payload) => {
        setAppsState(payload);
        if (!payload.busy) refreshInstalled();
      }),
      listen("update-state", (payload) => setUpdateStatus((held) => newerStatus(held, payload))),
    ];
    // Asked only once the update-state subscription stands, so no change falls between the two.
    api.updateState().then((status) => setUpdateStatus((held) => newerStatus(held, status)), () => {});
    return () => stops.forEach((stop) => stop());
  }, [refreshInstalled]);

  return (
    <div className="frame" data-installed={installed?.length ?? 0} data-progress={Object.keys(progress).length}
      data-update={updateStatus?.status ?? ""} data-apps={appsState ? "held" : ""}>
      <header className="masthead">
        <span className="wordmark">DarodeVev <b>Manager</b></span>
      </header>
      <div className="body">
        <nav className="rail" aria-label="Sections">
          {SECTIONS.map(([id, label]) => (
            <button key={id} type="button" aria-current={view === id ? "page" : undefined} onClick={() => setView(id)}>
              {label}
            </button>
          ))}
          <div className="rail-foot">{appInfo ? `Version ${appInfo.version}` : ""}</div>
        </nav>
        <main className="view" />
      </div>
    </div>
  );
}
