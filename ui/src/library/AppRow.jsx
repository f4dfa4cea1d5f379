import { useCallback, useEffect, useRef, useState } from "react";
import ConfirmDialog from "../frame/ConfirmDialog.jsx";
import { useFrame } from "../frame/context.js";
import { errorText, sentenceCase } from "../format/index.js";
import { Chips, Messages, SideButtons } from "./parts.jsx";
import ProgressLine from "./ProgressLine.jsx";
import RowFrame from "./RowFrame.jsx";
import { appRemoveDialogView, appRowView, removalResult } from "./rows.js";
import { useLoadingSwap } from "./swap.js";

// The program needs a moment to register as running before its status says so.
const RELAUNCH_LOOK_MS = 1500;

const isCancelled = (error) => error?.kind === "cancelled";

// A vendor app installed through its release feed: its state comes from app_status, not from the
// installed-products list.
export default function AppRow({ item, index }) {
  const { api, progress, appsState, nowMs, refreshInstalled } = useFrame();
  const { product, install: source } = item;
  const slug = product.slug;
  const name = source.name;

  const [status, setStatus] = useState(null);
  const [statusProblem, setStatusProblem] = useState(null);
  const [working, setWorking] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [confirmRemove, setConfirmRemove] = useState(false);
  const [move, setMove] = useState(null);
  const [chosen, setChosen] = useState(null);
  const [problem, setProblem] = useState(null);
  const [result, setResult] = useState(null);

  // Answers may come back in any order; an answer older than one already shown is dropped.
  const asked = useRef(0);
  const shown = useRef(0);
  const askStatus = useCallback(
    (askFeed) => {
      const n = ++asked.current;
      api.appStatus(slug, askFeed).then(
        (answer) => {
          if (n < shown.current) return;
          shown.current = n;
          setStatus(answer);
          setStatusProblem(null);
        },
        (error) => {
          if (n < shown.current) return;
          shown.current = n;
          setStatusProblem(errorText(error));
        },
      );
    },
    [api, slug],
  );

  // First what is known without the feed, then with it.
  useEffect(() => {
    askStatus(false);
    askStatus(true);
  }, [askStatus]);

  const event = progress?.[slug] ?? null;
  const entry = appsState?.apps?.find((app) => app.slug === slug);
  const changeKey = `${event?.stage ?? ""}\u0000${entry?.status ?? ""}\u0000${entry?.at ?? ""}`;
  const lastChange = useRef(changeKey);
  useEffect(() => {
    if (lastChange.current === changeKey) return;
    lastChange.current = changeKey;
    askStatus(true);
  }, [askStatus, changeKey]);

  useEffect(() => {
    const onFocus = () => askStatus(true);
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [askStatus]);

  const relaunchTimer = useRef(null);
  useEffect(() => () => clearTimeout(relaunchTimer.current), []);

  const swap = useLoadingSwap(status != null || statusProblem != null);

  const installApp = async (atLocation) => {
    setProblem(null);
    setResult(null);
    setWorking(true);
    try {
      if (atLocation) await api.installProductAtLocation(slug);
      else await api.installProduct(slug, null);
      setChosen(null);
      refreshInstalled();
      askStatus(true);
    } catch (error) {
      if (!isCancelled(error)) setProblem(errorText(error));
    } finally {
      setWorking(false);
    }
  };

  const pickFolder = async () => {
    setProblem(null);
    try {
      const folder = await api.pickAppInstallLocation(slug);
      if (!folder) return;
      if (status?.installed) setMove({ from: status.installed.dir, to: folder });
      else setChosen(folder);
    } catch (error) {
      setProblem(errorText(error));
    }
  };

  const launch = async () => {
    setProblem(null);
    try {
      await api.appLaunch(slug);
      clearTimeout(relaunchTimer.current);
      relaunchTimer.current = setTimeout(() => askStatus(true), RELAUNCH_LOOK_MS);
    } catch (error) {
      setProblem(errorText(error));
    }
  };

  const remove = async () => {
    setConfirmRemove(false);
    setProblem(null);
    setRemoving(true);
    try {
      const answer = await api.uninstallProduct(slug);
      setResult(removalResult(name, answer));
      refreshInstalled();
      askStatus(true);
    } catch (error) {
      if (!isCancelled(error)) setProblem(errorText(error));
    } finally {
      setRemoving(false);
    }
  };

  const view = appRowView({
    status,
    event,
    state: { working, removing, problem, result, chosen },
    name,
    nowMs: nowMs(),
  });
  const messages = statusProblem ? [{ text: sentenceCase(statusProblem), tone: "bad" }, ...view.messages] : view.messages;

  const actions = {
    install: () => installApp(chosen != null || status?.location_chosen === true),
    launch,
  };

  const info = (
    <>
      <Chips chips={view.chips} />
      {view.path && (
        <p className="lib-path">
          {view.path.text}
          {view.path.link && (
            <>
              {" "}
              <button type="button" className="lib-link" onClick={pickFolder}>
                {view.path.link}
              </button>
            </>
          )}
        </p>
      )}
      {view.progress && (
        <ProgressLine
          event={view.progress.event}
          name={view.progress.name}
          onCancel={
            view.progress.cancel ? () => api.installCancel(slug).catch((e) => setProblem(errorText(e))) : undefined
          }
        />
      )}
      <Messages messages={messages} source={slug} />
    </>
  );

  const side = <SideButtons side={view.side} actions={actions} onRemove={() => setConfirmRemove(true)} />;

  const dialog = appRemoveDialogView(slug, name);

  return (
    <RowFrame
      item={item}
      index={index}
      stage={event?.stage}
      swap={swap}
      checking={name}
      info={info}
      side={side}
    >
      <ConfirmDialog
        open={confirmRemove}
        title={dialog.title}
        body={dialog.body}
        action={dialog.action}
        onConfirm={remove}
        onClose={() => setConfirmRemove(false)}
      />
      <ConfirmDialog
        open={move != null}
        title={`Move ${name}?`}
        body={
          move && (
            <>
              <span className="lib-move-line">From: {move.from}</span>
              <span className="lib-move-line">To: {move.to}</span>
            </>
          )
        }
        action="Move installation"
        onConfirm={() => {
          setMove(null);
          installApp(true);
        }}
        onClose={() => setMove(null)}
      />
    </RowFrame>
  );
}
