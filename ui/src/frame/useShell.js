// The app shell's state: the data several screens share, its loading and refresh rules, the
// native events, and what the window shows. Frame.jsx draws it; screens read it through useFrame().
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { signInLine } from "../account/signin.js";
import { activeEvent as runningEvent, readStoredEvent, storeCatalogEvent } from "../theme/season.js";
import {
  catalogIsStale,
  isFinalStage,
  keepShownSection,
  libraryIsStale,
  newerStatus,
  readShownSection,
  signedIn,
  signedOutView,
  withProgress,
} from "./shell.js";
import { signOutHeard } from "./notices.js";
import { SETTLE_WAIT_MS, settleTimerRuns } from "./curtain.js";

// Held when `update_state` itself fails: no check is known to run, so the curtain can still lift
// (after the settle wait) instead of covering the window for good; any real status replaces it.
const UNKNOWN_UPDATE_STATUS = { status: "idle", holding: false, seq: -1 };

// Calls `fn` and answers its promise; a fake that throws at once fails the promise instead.
const attempt = (fn) => Promise.resolve().then(fn);

// `storage` is the local storage (the stored event), `sectionStorage` the page's session storage (the
// section shown, for a page loaded again in the same window).
export function useShell({ api, listen, nowMs, storage, sectionStorage }) {
  const [appInfo, setAppInfo] = useState(null);
  const [session, setSessionState] = useState(null);
  const [view, setViewState] = useState(() => readShownSection(sectionStorage));
  const [welcome, setWelcome] = useState(false);
  const [covered, setCovered] = useState(false);
  const [catalog, setCatalog] = useState(null);
  const [catalogError, setCatalogError] = useState(null);
  const [catalogLoading, setCatalogLoading] = useState(false);
  const [catalogSettled, setCatalogSettled] = useState(false);
  const [storedEvent] = useState(() => readStoredEvent(storage));
  const [openListingSlug, setOpenListingSlug] = useState(null);
  const [selected, setSelected] = useState(null);
  const [storeEdit, setStoreEdit] = useState("all");
  const [shelfRequest, setShelfRequest] = useState(0);
  const [library, setLibrary] = useState(null);
  const [libraryError, setLibraryError] = useState(null);
  const [libraryLoading, setLibraryLoading] = useState(false);
  const [progress, setProgress] = useState({});
  const [installed, setInstalled] = useState(null);
  const [updateStatus, setUpdateStatus] = useState(null);
  const [appsState, setAppsState] = useState(null);
  // The last sign-out whose removal from the keyring failed (notices.js), or null.
  const [signOutFailure, setSignOutFailure] = useState(null);
  // Counts every navigation (a section chosen, even the one shown; a listing opened or closed), so
  // that what the page shows for a fault in a screen gives way to whatever the user goes to next.
  const [navigation, setNavigation] = useState(0);
  const navigated = useCallback(() => setNavigation((n) => n + 1), []);

  // What the rules read between renders: in-flight marks, load times (page clock, 0 for none),
  // and a number per load so that only the newest load's answer is kept.
  const sessionNow = useRef(null);
  // Counts the asks for the session and the sign-outs: only the newest ask's answer is kept, so an
  // answer asked for before a sign-out never shows the account again.
  const sessionAsk = useRef(0);
  const catalogRun = useRef({ loading: false, loadedAt: 0, number: 0 });
  const libraryRun = useRef({ loading: false, loadedAt: 0, number: 0 });
  // Refreshes of the installed list overlap (an install's end, a library load, a row's change):
  // only the newest one's answer is kept.
  const installedRun = useRef(0);

  const setSession = useCallback((next) => {
    sessionNow.current = next;
    setSessionState(next);
  }, []);

  const refreshInstalled = useCallback(() => {
    const number = ++installedRun.current;
    attempt(() => api.installed()).then(
      (list) => number === installedRun.current && setInstalled(Array.isArray(list) ? list : []),
      () => number === installedRun.current && setInstalled((old) => old ?? []),
    );
  }, [api]);

  const refreshSession = useCallback(() => {
    const number = ++sessionAsk.current;
    // A failure keeps what is held: the screens then show it (or the signed-out forms).
    attempt(() => api.session()).then(
      (answer) => number === sessionAsk.current && setSession(answer),
      () => {},
    );
  }, [api, setSession]);

  // Every screen shows signed out at once; the native side clears the session before it waits for
  // the keyring, and tells how the removal ended by the `sign-out` event (a failure becomes a
  // notice wherever the user is), so the command's own answer adds nothing here.
  const signOut = useCallback(() => {
    sessionAsk.current += 1;
    setSession(signedOutView(sessionNow.current));
    return attempt(() => api.signOut())
      .catch(() => {})
      .then(() => refreshSession());
  }, [api, setSession, refreshSession]);

  const loadCatalog = useCallback(
    ({ force = false } = {}) => {
      const run = catalogRun.current;
      if (!force && !catalogIsStale({ loading: run.loading, loadedAt: run.loadedAt, nowMs: nowMs() })) return;
      const number = ++run.number;
      run.loading = true;
      setCatalogLoading(true);
      setCatalogError(null);
      attempt(() => api.catalog())
        .then(
          (answer) => {
            if (number !== run.number) return;
            run.loadedAt = nowMs();
            setCatalog(answer);
            storeCatalogEvent(storage, answer);
          },
          (error) => {
            if (number === run.number) setCatalogError(error);
          },
        )
        .finally(() => {
          if (number !== run.number) return;
          run.loading = false;
          setCatalogLoading(false);
          setCatalogSettled(true);
        });
    },
    [api, nowMs, storage],
  );

  const loadLibrary = useCallback(
    ({ force = false } = {}) => {
      const run = libraryRun.current;
      const fresh = !libraryIsStale({
        signedIn: signedIn(sessionNow.current),
        loading: run.loading,
        loadedAt: run.loadedAt,
        nowMs: nowMs(),
      });
      if (!force && fresh) return;
      const number = ++run.number;
      run.loading = true;
      setLibraryLoading(true);
      setLibraryError(null);
      attempt(() => api.library())
        .then(
          (answer) => {
            if (number !== run.number) return;
            run.loadedAt = nowMs();
            setLibrary(answer);
            refreshInstalled();
          },
          (error) => {
            if (number !== run.number) return;
            setLibraryError(error);
            // A sign-in revoked on the shop shows as signed out.
            refreshSession();
          },
        )
        .finally(() => {
          if (number !== run.number) return;
          run.loading = false;
          setLibraryLoading(false);
        });
    },
    [api, nowMs, refreshInstalled, refreshSession],
  );

  // Start: the first answers, without waiting for one another.
  useEffect(() => {
    attempt(() => api.appInfo()).then(
      (info) => {
        setAppInfo(info);
        if (info?.first_run === true) setWelcome(true);
      },
      () => {},
    );
    refreshSession();
    loadCatalog({ force: true });
    refreshInstalled();
    attempt(() => api.appsState()).then(setAppsState, () => {});
  }, [api, refreshSession, loadCatalog, refreshInstalled]);

  // The native events; the update status is asked once its event is heard, so that no change
  // falls between the answer and the first event.
  useEffect(() => {
    const stops = [
      listen("install-progress", (payload) => {
        setProgress((map) => withProgress(map, payload));
        if (isFinalStage(payload?.stage)) refreshInstalled();
      }),
      listen("update-state", (status) => setUpdateStatus((held) => newerStatus(held, status))),
      listen("apps-state", (state) => {
        setAppsState(state);
        if (state?.busy === false) refreshInstalled();
      }),
      listen("sign-out", (payload) => setSignOutFailure((held) => signOutHeard(held, payload))),
    ];
    // A sign-out that start-up could not finish was told before this page listened.
    attempt(() => api.signOutState()).then(
      (payload) => setSignOutFailure((held) => held ?? signOutHeard(null, payload)),
      () => {},
    );
    attempt(() => api.updateState()).then(
      (status) => setUpdateStatus((held) => newerStatus(held, status)),
      () => setUpdateStatus((held) => held ?? UNKNOWN_UPDATE_STATUS),
    );
    return () => stops.forEach((stop) => stop());
  }, [api, listen, refreshInstalled]);

  // Signing in loads the library and asks the shop for the account once; signing out forgets the
  // library (an answer still on its way counts for nothing).
  const isSignedIn = signedIn(session);
  const wasSignedIn = useRef(false);
  useEffect(() => {
    if (isSignedIn === wasSignedIn.current) return;
    wasSignedIn.current = isSignedIn;
    if (isSignedIn) {
      // A new sign-in replaced the one a failed sign-out left in the keyring; a saved sign-out that
      // ends every sign-in still ends this one.
      setSignOutFailure((held) => (held?.stuck ? held : null));
      loadLibrary({ force: true });
      const number = ++sessionAsk.current;
      attempt(() => api.sessionRefresh()).then(
        (answer) => number === sessionAsk.current && setSession(answer),
        () => {},
      );
      return;
    }
    const run = libraryRun.current;
    run.number += 1;
    run.loading = false;
    run.loadedAt = 0;
    setLibrary(null);
    setLibraryError(null);
    setLibraryLoading(false);
  }, [isSignedIn, api, loadLibrary, setSession]);

  // Coming back to the window brings stale data up to date.
  useEffect(() => {
    const refresh = () => {
      loadCatalog();
      loadLibrary();
    };
    const onVisibility = () => {
      if (document.visibilityState === "visible") refresh();
    };
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [loadCatalog, loadLibrary]);

  // Once the update check is done, the shop gets a little while before the curtain lifts anyway.
  const settleRuns = settleTimerRuns(updateStatus, catalogSettled);
  useEffect(() => {
    if (!settleRuns) return undefined;
    const timer = setTimeout(() => setCatalogSettled(true), SETTLE_WAIT_MS);
    return () => clearTimeout(timer);
  }, [settleRuns]);

  // A screen that failed to draw is not kept: the page loaded again ("Reload the page", or after its
  // web process ended) opens the store instead of the same fault. A fault is heard after the
  // navigation that drew it (its screen fails while drawing), so the section is kept per navigation:
  // the next one, to a screen that draws, is kept again.
  const [faultedAt, setFaultedAt] = useState(-1);
  const navigationNow = useRef(navigation);
  navigationNow.current = navigation;
  const screenFailed = useCallback(() => setFaultedAt(navigationNow.current), []);
  useEffect(() => {
    keepShownSection(sectionStorage, faultedAt === navigation ? "store" : view);
  }, [sectionStorage, view, navigation, faultedAt]);

  // Leaving the welcome screen, once it was shown, ends the first start.
  const welcomeShown = useRef(false);
  const setupMarked = useRef(false);
  useEffect(() => {
    if (welcome) {
      welcomeShown.current = true;
    } else if (welcomeShown.current && !setupMarked.current) {
      setupMarked.current = true;
      attempt(() => api.setupDone()).catch(() => {});
    }
  }, [welcome, api]);

  const setView = useCallback(
    (next) => {
      setViewState(next);
      setWelcome(false);
      navigated();
      if (next === "store") {
        setOpenListingSlug(null);
        loadCatalog();
      } else if (next === "library") {
        loadLibrary();
      }
    },
    [loadCatalog, loadLibrary, navigated],
  );

  const openListing = useCallback(
    (slug) => {
      setOpenListingSlug(slug);
      setViewState("store");
      setWelcome(false);
      navigated();
      loadCatalog();
    },
    [loadCatalog, navigated],
  );

  const closeListing = useCallback(() => {
    setOpenListingSlug(null);
    navigated();
  }, [navigated]);

  const shopTheSale = useCallback(() => {
    setOpenListingSlug(null);
    setViewState("store");
    setWelcome(false);
    navigated();
    setStoreEdit("sale");
    setShelfRequest((n) => n + 1);
    loadCatalog();
  }, [loadCatalog, navigated]);

  const activeEvent = runningEvent(catalog, storedEvent, nowMs() / 1000);

  // One line of sign-in starts and cancels for the page's life: the screens that sign in come and
  // go (the welcome screen's Back and Sign in again), the native side's pending sign-in stays. What
  // the line ends or starts by itself reaches the screens through the session.
  const signIn = useMemo(() => signInLine(api, { changed: refreshSession }), [api, refreshSession]);

  const frame = useMemo(
    () => ({
      api,
      appInfo,
      session,
      view,
      setView,
      catalog,
      catalogError,
      catalogLoading,
      loadCatalog,
      library,
      libraryError,
      libraryLoading,
      loadLibrary,
      installed,
      refreshInstalled,
      progress,
      appsState,
      updateStatus,
      signOutFailure,
      refreshSession,
      signOut,
      signIn,
      openListing,
      openListingSlug,
      closeListing,
      selected,
      setSelected,
      storeEdit,
      setStoreEdit,
      shelfRequest,
      shopTheSale,
      activeEvent,
      nowMs,
    }),
    [
      api,
      appInfo,
      session,
      view,
      setView,
      catalog,
      catalogError,
      catalogLoading,
      loadCatalog,
      library,
      libraryError,
      libraryLoading,
      loadLibrary,
      installed,
      refreshInstalled,
      progress,
      appsState,
      updateStatus,
      signOutFailure,
      refreshSession,
      signOut,
      signIn,
      openListing,
      openListingSlug,
      closeListing,
      selected,
      shelfRequest,
      storeEdit,
      shopTheSale,
      activeEvent,
      nowMs,
    ],
  );

  return { frame, welcome, covered, setCovered, catalogSettled, navigation, screenFailed };
}
