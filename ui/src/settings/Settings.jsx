import { useCallback, useEffect, useId, useRef, useState } from "react";
import { useAnnounced } from "../frame/announce.js";
import { useFrame } from "../frame/context.js";
import { pressProps, useFocusFallback } from "../frame/focus.js";
import { errorText, sentenceCase, shopHost } from "../format/index.js";
import {
  appStatusText,
  appsCardShown,
  buildMarks,
  foldersIntro,
  keepsLine,
  locationView,
  previewRows,
  replaceLocation,
  REPORT_TEXT,
  reportFooter,
  reportingOn,
  reportLine,
  scanStatusText,
  shopLinks,
  shortcutDisabled,
  shortcutShown,
  startupDisabled,
  startupLine,
  startupTitle,
  trayLine,
  trayTitle,
  updateButton,
  updateView,
  WHAT_IS_SENT,
} from "./rows.js";
import "./settings.css";

export default function Settings() {
  const { appInfo } = useFrame();
  const platform = appInfo?.platform ?? "macos";
  // A control that goes away with its own press ("Use detected") hands the focus to its neighbour.
  const screenRef = useRef(null);
  useFocusFallback(screenRef);
  return (
    <div className="set-screen" ref={screenRef}>
      <header className="set-head">
        <h1 tabIndex={-1}>Settings</h1>
        <p className="set-lead">Where the Manager installs and keeps things, and what this build is.</p>
      </header>
      <div className="set-columns">
        <div className="set-main">
          {appsCardShown(platform) && <AppsCard />}
          <StartingCard platform={platform} />
          <LocationsCard platform={platform} />
          <FoldersCard platform={platform} />
          <ReportingCard />
        </div>
        <aside className="set-side">
          <ManagerCard />
          <ShopCard />
        </aside>
      </div>
    </div>
  );
}

// A card's own state: the last answer of its read, a busy flag while a change runs, and the problem
// of its last failed command. A change clears the problem first and keeps the last good state when
// it fails.
function useCard(read) {
  const [state, setState] = useState(null);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState(null);

  useEffect(() => {
    if (!read) return undefined;
    let live = true;
    read().then(
      (answer) => live && setState(answer),
      (error) => live && setProblem(errorText(error)),
    );
    return () => {
      live = false;
    };
  }, [read]);

  const change = useCallback(async (call, apply = setState) => {
    setProblem(null);
    setBusy(true);
    try {
      apply(await call());
    } catch (error) {
      setProblem(errorText(error));
    } finally {
      setBusy(false);
    }
  }, []);

  return { state, setState, busy, problem, setProblem, change };
}

// A card's problem (a change that failed) is told at once, once each time it shows.
function Card({ title, className = "", children, problem }) {
  const id = useId();
  useAnnounced(id, problem ? [{ text: sentenceCase(problem), urgent: true }] : [], { leaveWithPart: true });
  return (
    <section className={`set-card ${className}`} aria-labelledby={id}>
      <h2 id={id}>{title}</h2>
      {children}
      {problem && <p className="set-problem">{sentenceCase(problem)}</p>}
    </section>
  );
}

// `busy` while the card's change runs: the switch keeps the focus and ignores presses.
function Switch({ label, on, disabled, busy, onToggle }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={on ? "set-switch on" : "set-switch"}
      {...pressProps({ busy, disabled, onPress: () => onToggle(!on) })}
    >
      <span className="set-switch-track" aria-hidden="true" />
      {on ? "On" : "Off"}
    </button>
  );
}

function SwitchRow({ title, line, children }) {
  return (
    <div className="set-row" role="group" aria-label={title}>
      <div className="set-row-text">
        <h3>{title}</h3>
        {line && <p>{line}</p>}
      </div>
      <div className="set-row-control">{children}</div>
    </div>
  );
}

function StartingCard({ platform }) {
  const { api } = useFrame();
  const card = useCard(api.desktopState);
  const desktop = card.state;
  const startup = startupTitle(platform);
  const tray = trayTitle(platform);
  return (
    <Card title="Starting and closing" problem={card.problem}>
      <p className="set-text">Choose how you open the Manager and what closing its window does.</p>
      <SwitchRow title={startup} line={startupLine(desktop, platform)}>
        <Switch
          label={startup}
          on={desktop?.start_with_windows === true}
          disabled={startupDisabled(desktop)}
          busy={card.busy}
          onToggle={(on) => card.change(() => api.desktopSetStartup(on))}
        />
      </SwitchRow>
      <SwitchRow title={tray} line={trayLine(platform)}>
        <Switch
          label={tray}
          on={desktop?.close_to_tray === true}
          disabled={!desktop}
          busy={card.busy}
          onToggle={(on) => card.change(() => api.desktopSetTray(on))}
        />
      </SwitchRow>
      {shortcutShown(platform) && (
        <SwitchRow title="Desktop shortcut">
          <Switch
            label="Desktop shortcut"
            on={desktop?.desktop_shortcut === true}
            disabled={shortcutDisabled(desktop)}
            busy={card.busy}
            onToggle={(on) => card.change(() => api.desktopSetShortcut(on))}
          />
        </SwitchRow>
      )}
    </Card>
  );
}

function LocationsCard({ platform }) {
  const { api } = useFrame();
  const [locations, setLocations] = useState(null);
  const [scanning, setScanning] = useState(false);
  const [changing, setChanging] = useState(false);
  const [complete, setComplete] = useState(false);
  const [problem, setProblem] = useState(null);

  const scan = useCallback(
    async (isRescan) => {
      setProblem(null);
      setComplete(false);
      setScanning(true);
      try {
        setLocations(await api.installLocations());
        if (isRescan) setComplete(true);
      } catch (error) {
        setProblem(errorText(error));
      } finally {
        setScanning(false);
      }
    },
    [api],
  );

  useEffect(() => {
    scan(false);
  }, [scan]);

  const changeRow = async (call) => {
    setProblem(null);
    setComplete(false);
    setChanging(true);
    try {
      const answer = await call();
      setLocations((list) => replaceLocation(list, answer));
    } catch (error) {
      setProblem(errorText(error));
    } finally {
      setChanging(false);
    }
  };

  const locked = scanning || changing;
  return (
    <Card title="Simulator folders" problem={problem}>
      <p className="set-text">{foldersIntro(platform)}</p>
      <div className="set-locations">
        {(locations ?? []).map((location) => {
          const view = locationView(location);
          return (
            <div key={location.sim} className="set-row" role="group" aria-label={view.title}>
              <div className="set-row-text">
                <h3>
                  {view.title}
                  {view.badge && <span className="set-badge">{view.badge}</span>}
                </h3>
                {view.folder ? <p className="set-path">{view.folder}</p> : <p>{view.missing}</p>}
              </div>
              <div className="set-row-control">
                {view.useDetected && (
                  <button
                    type="button"
                    className="set-link"
                    {...pressProps({
                      busy: locked,
                      onPress: () => changeRow(() => api.clearInstallLocation(location.sim)),
                    })}
                  >
                    Use detected
                  </button>
                )}
                <button
                  type="button"
                  className="set-btn ghost small"
                  {...pressProps({
                    busy: locked,
                    onPress: () => changeRow(() => api.pickInstallLocation(location.sim)),
                  })}
                >
                  {view.pick}
                </button>
              </div>
            </div>
          );
        })}
      </div>
      <div className="set-footer">
        <button
          type="button"
          className="set-btn ghost small"
          {...pressProps({ busy: locked, onPress: () => scan(true) })}
        >
          {scanning ? "Scanning…" : "Rescan"}
        </button>
        <p role="status">{scanStatusText({ scanning, complete, locations })}</p>
      </div>
    </Card>
  );
}

function FoldersCard({ platform }) {
  const { api, appInfo } = useFrame();
  const card = useCard(null);
  const open = (which) => card.change(() => api.openFolder(which), () => {});
  const rows = [
    ["Manager data", appInfo?.data_dir ?? "", "data"],
    ["Log", appInfo?.log_file ?? "", "log"],
  ];
  return (
    <Card title="Folders" problem={card.problem}>
      <p className="set-text">{keepsLine(platform)}</p>
      {rows.map(([label, path, which]) => (
        <div key={which} className="set-row" role="group" aria-label={label}>
          <div className="set-row-text">
            <h3>{label}</h3>
            <p className="set-path">{path}</p>
          </div>
          <div className="set-row-control">
            <button
              type="button"
              className="set-btn ghost small"
              {...pressProps({ busy: card.busy, onPress: () => open(which) })}
            >
              Open
            </button>
          </div>
        </div>
      ))}
    </Card>
  );
}

function ReportingCard() {
  const { api, appInfo, nowMs } = useFrame();
  const card = useCard(api.reportState);
  const [shown, setShown] = useState(false);
  const report = card.state;
  const preview = report?.preview ?? null;
  const footer = reportFooter(report, nowMs());
  return (
    <Card title="Reporting" problem={card.problem}>
      <p className="set-text">{REPORT_TEXT}</p>
      <SwitchRow title="Send usage reports" line={reportLine(report, appInfo)}>
        <Switch
          label="Send usage reports"
          on={reportingOn(report)}
          disabled={!report || !report.allowed}
          busy={card.busy}
          onToggle={(on) => card.change(() => api.reportSetEnabled(on))}
        />
      </SwitchRow>
      <div className="set-row" role="group" aria-label="What is sent">
        <div className="set-row-text">
          <h3>What is sent</h3>
          <p>{WHAT_IS_SENT}</p>
        </div>
        <div className="set-row-control">
          <button
            type="button"
            className="set-link"
            aria-expanded={shown}
            aria-controls="report-values"
            disabled={!preview}
            onClick={() => setShown((value) => !value)}
          >
            {shown ? "Hide" : "Show"}
          </button>
        </div>
      </div>
      {shown && preview && (
        <dl id="report-values" className="set-values">
          {previewRows(preview).map(([label, value]) => (
            <div key={label}>
              <dt>{label}</dt>
              <dd className={label === "Install id" && preview.install_id ? "set-hash" : undefined}>{value}</dd>
            </div>
          ))}
        </dl>
      )}
      {footer && <p className="set-footnote">{footer}</p>}
    </Card>
  );
}

function ManagerCard() {
  const { api, appInfo, updateStatus, nowMs } = useFrame();
  const card = useCard(null);
  const view = updateView(updateStatus, appInfo, nowMs());
  const button = updateButton(updateStatus, card.busy);
  const marks = buildMarks(appInfo);
  // The status changes only through the app shell's update status, never from these answers.
  const press = () => card.change(button.action === "install" ? api.updateInstall : api.updateCheck, () => {});
  return (
    <Card title="This Manager" className="set-manager" problem={card.problem}>
      <p className="set-version">{appInfo?.version ?? ""}</p>
      {marks && <p className="set-quiet">{marks}</p>}
      <p className={view.pulse ? "set-status set-pulse" : "set-status"} role="status">
        {view.text}
      </p>
      {view.notes && <p className="set-quiet">{view.notes}</p>}
      {view.bar && (
        <div
          className="set-bar"
          role="progressbar"
          aria-label="Update download"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={view.bar.percent == null ? undefined : Math.round(view.bar.percent)}
        >
          <span
            className={view.bar.percent == null ? "set-bar-fill indeterminate" : "set-bar-fill"}
            style={view.bar.percent == null ? undefined : { width: `${view.bar.percent}%` }}
          />
        </div>
      )}
      <button
        type="button"
        className={`set-btn small ${button.variant}`}
        {...pressProps({ busy: button.busy, onPress: press })}
      >
        {button.label}
      </button>
    </Card>
  );
}

function ShopCard() {
  const { api, appInfo } = useFrame();
  const card = useCard(null);
  return (
    <Card title="DarodeVev" className="set-shop" problem={card.problem}>
      <p className="set-text">Buying, receipts and your account stay on the shop; the Manager installs what you bought there.</p>
      <ul className="set-links">
        {shopLinks(shopHost(appInfo)).map(([label, path]) => (
          <li key={path}>
            <button type="button" className="set-link" onClick={() => card.change(() => api.openInBrowser(path), () => {})}>
              {label}
            </button>
          </li>
        ))}
      </ul>
    </Card>
  );
}

// Background updates of release-feed products; Windows builds only.
function AppsCard() {
  const { api, appsState, nowMs } = useFrame();
  const card = useCard(api.appsState);
  const { setState } = card;
  // The app shell's copy follows the apps-state events; the newest word wins.
  useEffect(() => {
    if (appsState) setState(appsState);
  }, [appsState, setState]);
  const apps = card.state;
  return (
    <Card title="Installed products" problem={card.problem}>
      <SwitchRow title="Update in the background">
        <Switch
          label="Update in the background"
          on={apps?.enabled === true}
          disabled={!apps}
          busy={card.busy}
          onToggle={(on) => card.change(() => api.appsSetAuto(on))}
        />
      </SwitchRow>
      <ul className="set-apps">
        {(apps?.apps ?? []).map((app) => (
          <li key={app.slug}>
            <strong>{app.name}</strong> <span>{appStatusText(app, nowMs())}</span>
          </li>
        ))}
      </ul>
      <div className="set-footer">
        <button
          type="button"
          className="set-btn ghost small"
          {...pressProps({
            busy: card.busy || apps?.busy === true,
            onPress: () => card.change(() => api.appsCheck(true)),
          })}
        >
          Check now
        </button>
      </div>
    </Card>
  );
}
