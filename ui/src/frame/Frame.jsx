// The app shell: holds what the screens share (useShell.js) and lays out the window: masthead,
// season strip, the rail and the view, with the welcome screen, the migration's cover and the
// update curtain over them in rising order.
//
// The frame object that screens get through useFrame():
//   api                               the command wrapper (a fake in tests)
//   appInfo, session                  the app_info and session_state answers, or null
//   view, setView(view)               "store" | "library" | "account" | "settings"
//   catalog, catalogError, catalogLoading, loadCatalog({ force })   force: "Try again", "Refresh"
//   library, libraryError, libraryLoading, loadLibrary({ force })
//   installed, refreshInstalled()     the installed_products list
//   progress                          { [slug]: the last install-progress payload }
//   appsState, updateStatus           the last apps-state, the newest update-state by seq
//   refreshSession()
//   signIn                            the line of sign_in_start and sign_in_cancel, which knows the
//                                     sign-ins the user left (account/signin.js)
//   openListing(slug), openListingSlug, closeListing()
//   selected, setSelected(slug | null), storeEdit, setStoreEdit(edit), shelfRequest
//   shopTheSale()                     the season strip's button
//   activeEvent                       the running SaleEvent or null
//   nowMs()                           the page clock
//   announcer                         tells screen readers of messages (announce.js)
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { api as nativeApi, listen as nativeListen, windowOps as nativeWindowOps } from "../native/index.js";
import * as defaultScreens from "../screens.js";
import { useDocumentVisible } from "../theme/motion.js";
import { applySeason, seasonTheme } from "../theme/season.js";
import { createAnnouncer } from "./announce.js";
import { FrameContext } from "./context.js";
import { curtainShown } from "./curtain.js";
import { firstOf, nearestControl, useFocusFallback } from "./focus.js";
import { markHidden, useFogDrift } from "./fog.js";
import Curtain from "./Curtain.jsx";
import ErrorBoundary from "./ErrorBoundary.jsx";
import LiveRegions from "./LiveRegions.jsx";
import Masthead from "./Masthead.jsx";
import { buildNotices } from "./notices.js";
import Notices from "./Notices.jsx";
import Rail from "./Rail.jsx";
import Ribbons from "./Ribbons.jsx";
import SeasonStrip from "./SeasonStrip.jsx";
import { signedIn } from "./shell.js";
import { useShell } from "./useShell.js";
import "./frame.css";

function browserStorage(kind) {
  try {
    return window[kind];
  } catch {
    return null;
  }
}

function CornerWebs() {
  const web = (
    <svg viewBox="0 0 120 120" width="120" height="120" fill="none" stroke="currentColor" strokeWidth="0.8">
      <path d="M0 0L120 0M0 0L0 120M0 0L110 60M0 0L60 110M0 0L95 95" />
      <path d="M28 0Q24 12 0 28M56 0Q48 26 0 56M86 0Q72 40 0 86M114 0Q96 54 0 114" />
    </svg>
  );
  return (
    <div className="season-webs" aria-hidden="true">
      <span className="web web-left">{web}</span>
      <span className="web web-right">{web}</span>
    </div>
  );
}

// Where the focus goes when the control that held it went away with its screen, as another took its
// place (a section, a listing page, the welcome screen or the migration's card): what shows now, from
// its heading (each screen's h1 takes the focus from script, never by Tab) or else its first control,
// as a single-page app does on a change of route. A control of the frame's own that went away hands
// it to its neighbour; a loss inside a screen that still shows is the screen's to place.
function frameFocusTarget(root, parts) {
  const near = parts.find((part) => part.isConnected);
  const page = root.querySelector("main.view > .page");
  const screenGone = near === root || (page !== null && near.contains(page));
  if (!screenGone) return nearestControl(parts);
  return firstOf(root, ['h1[tabindex="-1"]']) ?? nearestControl([root.querySelector("main.view") ?? root]);
}

export default function Frame({
  api = nativeApi,
  listen = nativeListen,
  windowOps = nativeWindowOps,
  nowMs = Date.now,
  storage = browserStorage("localStorage"),
  sectionStorage = browserStorage("sessionStorage"),
  screens = defaultScreens,
}) {
  const { frame, welcome, covered, setCovered, catalogSettled, navigation, screenFailed } = useShell({
    api,
    listen,
    nowMs,
    storage,
    sectionStorage,
  });
  const [announcer] = useState(createAnnouncer);
  const shared = useMemo(() => ({ ...frame, announcer }), [frame, announcer]);
  const { appInfo, session, view, updateStatus, activeEvent, openListingSlug } = frame;
  const viewRef = useRef(null);
  const underRef = useRef(null);
  useFocusFallback(underRef, frameFocusTarget);
  const backdropRef = useRef(null);
  useFogDrift(backdropRef, seasonTheme(activeEvent) === "spooky");
  const documentVisible = useDocumentVisible();

  // While the window cannot be seen every animation of the page holds still (frame.css).
  useEffect(() => {
    markHidden(document.documentElement, !documentVisible);
  }, [documentVisible]);

  // The room the notices take at the window's bottom, which the view keeps free at its end (clear.js).
  const noticeRoom = useCallback((px) => {
    document.documentElement.style.setProperty("--notice-room", `${Math.ceil(px)}px`);
  }, []);

  // The season's look follows the running event.
  useEffect(() => {
    applySeason(document.documentElement, activeEvent);
  }, [activeEvent]);

  // Each section starts at its top, as does a listing page and the store when one closes. Before
  // the screens' own effects run, so that a screen that scrolls itself as it shows (the store going
  // to its shelf for "Shop the sale") has the last word.
  useLayoutEffect(() => {
    if (viewRef.current) viewRef.current.scrollTop = 0;
  }, [openListingSlug, view, welcome]);

  // Until the app info says otherwise the window is taken for the Mac's: system buttons, no ours.
  const mac = !appInfo || appInfo.platform === "macos";
  const curtain = curtainShown(updateStatus, catalogSettled);
  const bare = welcome || covered;
  const Screen = screens.screens?.[view] ?? null;
  const { Welcome, MigrationView } = screens;
  const notices = buildNotices({
    appsState: frame.appsState,
    progress: frame.progress,
    updateStatus,
    nowMs: nowMs(),
    signOut: frame.signOutFailure,
    isSignedIn: signedIn(session),
  });

  return (
    <FrameContext.Provider value={shared}>
      <div className={`frame${activeEvent && !covered ? " frame-season" : ""}`}>
        <div className="backdrop" ref={backdropRef} aria-hidden="true" />
        {seasonTheme(activeEvent) === "spooky" ? <CornerWebs /> : null}
        {/* While the curtain is up nothing under it can be reached, by keyboard or by a reader. */}
        <div className="frame-under" inert={curtain} ref={underRef}>
          <Masthead
            api={api}
            session={session}
            mac={mac}
            bare={bare}
            hidden={curtain}
            windowOps={windowOps}
            onPick={frame.openListing}
            onAccount={() => frame.setView("account")}
          />
          {activeEvent && !covered ? <SeasonStrip event={activeEvent} onShop={frame.shopTheSale} /> : null}
          {MigrationView ? <MigrationView onCover={setCovered} onSessionRefresh={frame.refreshSession} /> : null}
          {covered ? null : welcome ? (
            <div className="body body-welcome">
              <main className="view" ref={viewRef}>
                <div className="page">
                  <Ribbons appInfo={appInfo} />
                  <ErrorBoundary reset={navigation} onFault={screenFailed}>
                    {Welcome ? <Welcome /> : null}
                  </ErrorBoundary>
                </div>
              </main>
            </div>
          ) : (
            <div className="body">
              <Rail
                view={view}
                onView={frame.setView}
                catalog={frame.catalog}
                library={frame.library}
                appInfo={appInfo}
              />
              <main className="view" ref={viewRef}>
                <div className="page">
                  <Ribbons appInfo={appInfo} />
                  <ErrorBoundary reset={navigation} onFault={screenFailed}>
                    {Screen ? <Screen /> : null}
                  </ErrorBoundary>
                </div>
              </main>
            </div>
          )}
          <Notices notices={notices} api={api} onRoom={noticeRoom} />
        </div>
        {curtain ? <Curtain status={updateStatus} windowOps={windowOps} /> : null}
        {/* Outside the part the curtain makes inert: what it tells is heard under the curtain too. */}
        <LiveRegions announcer={announcer} />
      </div>
    </FrameContext.Provider>
  );
}
