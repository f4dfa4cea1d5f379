import { useCallback, useEffect, useRef, useState } from "react";
import ConfirmDialog from "../frame/ConfirmDialog.jsx";
import { useFrame } from "../frame/context.js";
import { firstOf } from "../frame/focus.js";
import { errorText, shopHost } from "../format/index.js";
import { lookCache } from "./looks.js";
import { Chips, Messages, SideButtons } from "./parts.jsx";
import ProgressLine from "./ProgressLine.jsx";
import RowFrame from "./RowFrame.jsx";
import {
  autoUpdatesOn,
  findInstalled,
  keeperFor,
  namesProgram,
  planDecision,
  removalResult,
  removeDialogView,
  shopRowView,
} from "./rows.js";
import { useLoadingSwap } from "./swap.js";

// A cancelled install or removal was the user's own wish: it gets no words.
const isCancelled = (error) => error?.kind === "cancelled";

export default function ShopRow({ item, index }) {
  const { api, appInfo, installed, progress, appsState, nowMs, refreshInstalled, setView } = useFrame();
  const { product, download } = item;
  const slug = product.slug;
  const title = product.title;
  const program = namesProgram(download);

  const [plan, setPlan] = useState(null);
  const [choosing, setChoosing] = useState(false);
  const [working, setWorking] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [confirmRemove, setConfirmRemove] = useState(false);
  const [problem, setProblem] = useState(null);
  const [result, setResult] = useState(null);
  // undefined: not known yet; null: no look. Rows of products without a program never ask.
  const [look, setLook] = useState(() => (program ? lookCache.get(slug) : null));

  const lookSeq = useRef(0);
  const askLook = useCallback(() => {
    if (!program) return;
    const n = ++lookSeq.current;
    const keep = (answer) => {
      lookCache.set(slug, answer);
      if (n === lookSeq.current) setLook(answer);
    };
    // A failed look counts as no look: not running, no known program path.
    api.productLook(slug).then(keep, () => keep(null));
  }, [api, slug, program]);

  const record = download ? findInstalled(installed, slug) : null;
  const recordKey = record ? `${record.version}\u0000${record.installed_at}` : "";

  // On showing, and again whenever the installed record changes.
  useEffect(askLook, [askLook, recordKey]);

  useEffect(() => {
    if (!program) return undefined;
    window.addEventListener("focus", askLook);
    return () => window.removeEventListener("focus", askLook);
  }, [askLook, program]);

  const ready = !download || (installed != null && (!program || look !== undefined));
  const swap = useLoadingSwap(ready);

  const install = async (sim) => {
    setChoosing(false);
    setProblem(null);
    setResult(null);
    setWorking(true);
    try {
      await api.installProduct(slug, sim);
      refreshInstalled();
      askLook();
    } catch (error) {
      if (!isCancelled(error)) setProblem(errorText(error));
    } finally {
      setWorking(false);
    }
  };

  // The row is busy from the press on, also while the plan is asked, so that a second press
  // cannot start a second install; the mark also holds between the press and the next drawing.
  const pressed = useRef(false);
  const planThenInstall = async () => {
    if (pressed.current) return;
    pressed.current = true;
    setProblem(null);
    setResult(null);
    setWorking(true);
    try {
      let answer;
      try {
        answer = await api.installPlan(slug);
      } catch (error) {
        setProblem(errorText(error));
        return;
      }
      setPlan(answer);
      const decision = planDecision(answer);
      if (decision.install) await install(decision.sim);
      else setChoosing(true);
    } finally {
      pressed.current = false;
      setWorking(false);
    }
  };

  const remove = async () => {
    setConfirmRemove(false);
    setProblem(null);
    setRemoving(true);
    try {
      const answer = await api.uninstallProduct(slug);
      setResult(removalResult(title, answer));
      refreshInstalled();
      askLook();
    } catch (error) {
      if (!isCancelled(error)) setProblem(errorText(error));
    } finally {
      setRemoving(false);
    }
  };

  const attempt = (call) => {
    setProblem(null);
    return call().catch((error) => setProblem(errorText(error)));
  };

  const actions = {
    install: planThenInstall,
    "open-folder": () => attempt(() => api.openInstalled(slug)),
    launch: () => attempt(() => api.productLaunch(slug)).finally(askLook),
    "open-shop": () => attempt(() => api.openInBrowser("/account/library")),
  };

  const event = progress?.[slug] ?? null;
  const now = nowMs();
  const view = shopRowView({
    item,
    record,
    look: look ?? null,
    event,
    keeper: keeperFor(appsState, slug, download, now),
    autoOn: autoUpdatesOn(appsState),
    state: { working, removing, choosing, plan, problem, result },
    host: shopHost(appInfo),
    nowMs: now,
  });

  const info = (
    <>
      <Chips chips={view.chips} />
      {view.path && <p className="lib-path">{view.path}</p>}
      <p className="lib-note">
        {view.note.text}
        {view.note.link && (
          <>
            {" "}
            <button type="button" className="lib-link" onClick={() => setView("settings")}>
              {view.note.link}
            </button>
          </>
        )}
      </p>
      {view.progress && (
        <ProgressLine
          event={view.progress.event}
          name={view.progress.name}
          onCancel={view.progress.cancel ? () => attempt(() => api.installCancel(slug)) : undefined}
        />
      )}
      {view.choice && (
        <SimulatorChoice
          options={view.choice}
          onInstall={install}
          onSettings={() => setView("settings")}
          onClose={() => setChoosing(false)}
        />
      )}
      <Messages messages={view.messages} source={slug} />
    </>
  );

  const side = <SideButtons side={view.side} actions={actions} onRemove={() => setConfirmRemove(true)} />;

  const dialog = record && removeDialogView(title, record, download);

  return (
    <RowFrame
      item={item}
      index={index}
      stage={event?.stage}
      swap={download ? swap : null}
      checking={title}
      info={info}
      side={side}
    >
      {dialog && (
        <ConfirmDialog
          open={confirmRemove}
          title={dialog.title}
          body={dialog.body}
          action={dialog.action}
          onConfirm={remove}
          onClose={() => setConfirmRemove(false)}
        />
      )}
    </RowFrame>
  );
}

function SimulatorChoice({ options, onInstall, onSettings, onClose }) {
  const ref = useRef(null);
  // The choice opens from the row's own Install: the keyboard goes on to its first option, rather
  // than past the list, unless the user has gone elsewhere meanwhile.
  useEffect(() => {
    const choice = ref.current;
    const active = document.activeElement;
    if (active && active !== document.body && !choice.closest(".lib-row")?.contains(active)) return;
    firstOf(choice, ["button"])?.focus();
  }, []);
  return (
    <div className="lib-choice" ref={ref}>
      <p className="lib-choice-head">Which simulator is this install for?</p>
      <ul>
        {options.map((option) => (
          <li key={option.sim}>
            <button
              type="button"
              className="lib-btn ghost small"
              disabled={!option.enabled}
              onClick={() => onInstall(option.sim)}
            >
              Install for {option.label}
            </button>
            {option.folder && <span className="lib-choice-folder">{option.folder}</span>}
            {option.missing && (
              <span className="lib-choice-line">
                {option.missing}{" "}
                <button type="button" className="lib-link" onClick={onSettings}>
                  Choose one in Settings
                </button>
              </span>
            )}
            {option.unsupported && <span className="lib-choice-line">{option.unsupported}</span>}
          </li>
        ))}
      </ul>
      <button type="button" className="lib-btn quiet small" onClick={onClose}>
        Not now
      </button>
    </div>
  );
}
