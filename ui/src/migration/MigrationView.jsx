import { useCallback, useEffect, useId, useRef, useState } from "react";
import { useAnnounced } from "../frame/announce.js";
import ErrorNote from "../frame/ErrorNote.jsx";
import NoteBox from "../frame/NoteBox.jsx";
import { useFrame } from "../frame/context.js";
import { firstOf, nearestControl, pressProps, useFocusFallback } from "../frame/focus.js";
import { byteSize } from "../format/index.js";
import { invoke, listen } from "../native/index.js";
import AccountStep from "./AccountStep.jsx";
import {
  ADVANCE_EVERY_MS,
  ADVANCE_FIRST_MS,
  asksToOpen,
  canAdvance,
  cardLead,
  cardTitle,
  isComplete,
  isGuided,
  isSignedIn,
  isStarted,
  isVisible,
  notice,
  productRow,
  readiness,
  stages,
  statusLine,
  takesProgress,
} from "./rules.js";
import "./migration.css";

const PAUSED =
  "Your move is paused. The old Manager has been kept. Correct the issue, then resume here; completed steps are remembered.";

// Where the focus goes as the card's part changes under the control that changed it: to the e-mail
// or code field of the account step (after "Use another account", "Use a different email", "Change
// email"), into the sign-in once the shop has said how to sign in, to the button that starts or
// resumes the move (after a pause, or once signed in), else to the card's title, which says where
// the move stands (after it starts).
const MIGRATION_FOCUS_ORDER = [
  ".migration-inset input",
  ".signin-code",
  ".signin-opening",
  ".signin-actions .btn-primary",
  ".migration-confirm .cta",
  'h1[tabindex="-1"]',
];
const migrationFocusTarget = (root, parts) => firstOf(root, MIGRATION_FOCUS_ORDER) ?? nearestControl(parts);

// The page's side of the move from the older Manager: a full-page card while it is open, a notice
// at the top of the page while it is closed, nothing at all while the native side says the move is
// not available (then it never calls any migration command but migration_view). It calls its
// migration commands by name and follows `migration-handoff` and `install-progress` itself.
export default function MigrationView({ onCover, onSessionRefresh }) {
  const { api, session, setView } = useFrame();
  const [view, setMigrationView] = useState(null);
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [reply, setReply] = useState(null);
  const [progress, setProgress] = useState(null);
  // The card is drawn only while it is open.
  const [card, setCard] = useState(null);
  useFocusFallback(card, migrationFocusTarget);

  // Read by the event handlers and the advance loop, which outlive a render.
  const inFlight = useRef(false);
  const viewRef = useRef(null);
  const sessionRef = useRef(session);
  sessionRef.current = session;
  const takeView = useCallback((next) => {
    viewRef.current = next;
    setMigrationView(next);
  }, []);

  const readView = useCallback(async () => {
    let next;
    try {
      next = await invoke("migration_view");
    } catch {
      return;
    }
    takeView(next);
    if (asksToOpen(next)) setOpen(true);
    if (next?.enabled === true) invoke("migration_handoff_ready").catch(() => {});
  }, [takeView]);

  useEffect(() => {
    readView();
    return listen("migration-handoff", () => readView());
  }, [readView]);

  useEffect(
    () =>
      listen("install-progress", (event) => {
        if (takesProgress(viewRef.current, event, inFlight.current)) setProgress(event);
      }),
    [],
  );

  const refreshSession = useCallback(() => onSessionRefresh?.(), [onSessionRefresh]);

  const advance = useCallback(async () => {
    if (!canAdvance({ inFlight: inFlight.current, view: viewRef.current, session: sessionRef.current })) return;
    inFlight.current = true;
    setBusy(true);
    setProgress(null);
    try {
      const answer = await invoke("migration_advance");
      setReply(answer);
      takeView(answer.view);
      setError(null);
    } catch (e) {
      setError(e);
      setOpen(true);
      try {
        takeView(await invoke("migration_view"));
      } catch {
        // the view stays as it was
      }
      refreshSession();
    } finally {
      inFlight.current = false;
      setBusy(false);
      setProgress(null);
    }
  }, [takeView, refreshSession]);

  const guidedAccount = view?.journal?.guided_account ?? null;
  const signedIn = isSignedIn(session);
  const email = session?.email ?? null;
  const phase = reply?.phase ?? null;
  const { ready, readyCount, total, allReady } = readiness(view, reply);

  // The loop starts over whenever what decides an advance changes.
  useEffect(() => {
    let every = null;
    const first = setTimeout(() => {
      advance();
      every = setInterval(advance, ADVANCE_EVERY_MS);
    }, ADVANCE_FIRST_MS);
    return () => {
      clearTimeout(first);
      clearInterval(every);
    };
  }, [advance, guidedAccount, signedIn, email, phase, readyCount]);

  const visible = isVisible(view, session);
  useEffect(() => {
    if (!visible) setOpen(false);
  }, [visible]);

  // Why the move cannot start, told when the card shows it.
  const reasonShown =
    visible && open && !isComplete(view) && isSignedIn(session) && !isGuided(view) && view?.eligible !== true;
  useAnnounced(useId(), reasonShown && view.reason ? [{ text: view.reason, urgent: false }] : []);

  const covering = visible && open;
  useEffect(() => {
    onCover?.(covering);
  }, [covering, onCover]);

  const guide = async (enabled) => {
    if (inFlight.current) return;
    setBusy(true);
    setError(null);
    try {
      takeView(await invoke("migration_guide", { enabled }));
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const toLibrary = () => {
    setOpen(false);
    setView?.("library");
  };

  if (!visible) return null;

  if (!open) {
    if (isComplete(view)) return null;
    const n = notice(view, allReady);
    return (
      <aside className="migration-notice" aria-label="Migration status">
        <span className={`migration-dot${n.ok ? " ok" : ""}`} aria-hidden="true" />
        <div>
          <strong>{n.title}</strong>
          <span>{n.line}</span>
        </div>
        <button type="button" className="ghost" onClick={() => setOpen(true)}>
          {n.button}
        </button>
      </aside>
    );
  }

  const guided = isGuided(view);
  const complete = isComplete(view);
  const openApp = async (slug) => {
    try {
      await api.appLaunch(slug);
    } catch (e) {
      await guide(false);
      setError(e);
    }
  };
  const signOut = async () => {
    try {
      await api.signOut();
    } catch (e) {
      setError(e);
    }
    // Asked either way: a sign-out that failed to remove the keychain item has still ended the session.
    refreshSession();
  };
  const refreshView = async () => {
    try {
      takeView(await invoke("migration_view"));
    } catch (e) {
      setError(e);
    }
  };

  return (
    <section className="migration" aria-label="Move my setup" ref={setCard}>
      <div className="migration-card">
        <h1 tabIndex={-1}>{cardTitle(view, allReady)}</h1>
        {complete ? (
          <>
            <p>
              Your apps and settings are kept. The old Manager has been retired, and a recovery copy of it stays on this
              computer.
            </p>
            <div className="migration-buttons">
              <button type="button" className="cta" onClick={toLibrary}>
                Open my Library
              </button>
            </div>
          </>
        ) : (
          <>
            <p className="migration-lead">{cardLead(view, allReady)}</p>
            {signedIn && guided && (
              <Progress
                view={view}
                reply={reply}
                progress={progress}
                ready={ready}
                readyCount={readyCount}
                total={total}
                allReady={allReady}
                busy={busy}
                onOpenApp={openApp}
              />
            )}
            {signedIn && !guided && (
              <div className="migration-confirm">
                <p>
                  Continue as <b>{session.email}</b>. No new purchase is needed.
                </p>
                <p>
                  By continuing, you let the Manager install your apps and remove the old Manager once every app is
                  installed. Your settings and a recovery copy are kept.
                </p>
                {reasonShown && <p className="migration-reason">{view.reason}</p>}
                <div className="migration-buttons">
                  <button
                    type="button"
                    className="cta"
                    {...pressProps({ busy, disabled: view.eligible !== true, onPress: () => guide(true) })}
                  >
                    {busy ? "Preparing…" : isStarted(view) ? "Resume my setup" : "Move my setup"}
                  </button>
                  {view.eligible !== true && (
                    <button type="button" className="ghost" onClick={refreshView}>
                      Refresh
                    </button>
                  )}
                  <button type="button" className="quiet" onClick={signOut}>
                    Use another account
                  </button>
                </div>
              </div>
            )}
            {!signedIn && <AccountStep session={session} hint={view.email_hint} onSessionRefresh={refreshSession} />}
            {error && (
              <ErrorNote error={error} detail={PAUSED} />
            )}
            <div className="migration-actions">
              {guided ? (
                <button type="button" className={allReady ? "cta" : "ghost"} onClick={toLibrary}>
                  Go to my Library
                </button>
              ) : (
                <button type="button" className="ghost" {...pressProps({ busy, onPress: toLibrary })}>
                  Do this later
                </button>
              )}
              {guided && (
                <button type="button" className="quiet" {...pressProps({ busy, onPress: () => guide(false) })}>
                  Pause setup
                </button>
              )}
            </div>
          </>
        )}
      </div>
    </section>
  );
}

// The confirmed move: its stages, how many apps are ready, and one row per app.
function Progress({ view, reply, progress, ready, readyCount, total, allReady, busy, onOpenApp }) {
  return (
    <>
      <ol className="migration-stages" aria-label="Migration stages">
        {stages(allReady).map((stage) => (
          <li key={stage.label} className={stage.state} aria-current={stage.state === "current" ? "step" : undefined}>
            <span className="migration-mark" aria-hidden="true">
              {stage.mark}
            </span>
            {stage.label}
          </li>
        ))}
      </ol>
      <div className="migration-overview">
        <h2 className="migration-subhead">{allReady ? "Your apps are installed" : "App setup"}</h2>
        <p>
          {readyCount} of {total} ready
        </p>
        <progress aria-label="Apps ready" max={Math.max(1, total)} value={readyCount} />
        <p role="status" aria-live="polite">
          {statusLine({ progress, reply, allReady })}
        </p>
      </div>
      <ul className="migration-apps">
        {view.journal.products.map((slug) => {
          const row = productRow(slug, ready, progress, byteSize);
          return (
            <li key={slug} className={row.ready ? "ready" : undefined}>
              <span className="migration-mark" aria-hidden="true">
                {row.mark}
              </span>
              <span className="migration-app-name">{row.name}</span>
              <span className="migration-app-status">{row.status}</span>
              {row.bar && (
                <progress
                  aria-label={row.bar.label}
                  max={100}
                  {...(row.bar.value == null ? {} : { value: row.bar.value })}
                />
              )}
              {row.bytes && <span className="migration-bytes">{row.bytes}</span>}
              {row.ready && (
                <button
                  type="button"
                  className="ghost"
                  aria-label={`Open ${row.name}`}
                  {...pressProps({ busy, onPress: () => onOpenApp(slug) })}
                >
                  Open app
                </button>
              )}
            </li>
          );
        })}
      </ul>
      {allReady && (
        <NoteBox tone="info" title="Finishing your move">
          <p>
            The Manager removes the old Manager once every app is confirmed installed. If the old Manager is still open,
            close it. Your settings and a recovery copy are kept.
          </p>
        </NoteBox>
      )}
    </>
  );
}
