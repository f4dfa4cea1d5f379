import { useRef } from "react";
import cockpitDeck from "../assets/hero-cockpit-deck-2400.webp";
import ErrorNote from "../frame/ErrorNote.jsx";
import { firstOf, nearestControl, pressProps, useFocusFallback } from "../frame/focus.js";
import StoryPanel from "../frame/StoryPanel.jsx";
import { useFrame } from "../frame/context.js";
import AppRow from "./AppRow.jsx";
import { Arrow } from "./parts.jsx";
import { shopHost } from "../format/index.js";
import { libraryCountText, rowKind } from "./rows.js";
import ShopRow from "./ShopRow.jsx";
import SwapArea, { SkeletonRow } from "./Swap.jsx";
import { useLoadingSwap } from "./swap.js";
import "./library.css";

// Where the focus goes when "Try again" takes the library's note away: the loading stand-in while
// the library is asked again (it takes the focus from script only), then a new note's Try again or
// the screen's Refresh. Elsewhere a control that goes away hands the focus to its neighbour (a row
// places its own).
const LIBRARY_FOCUS_ORDER = ["[data-retry]", ".lib-swap[role=status]", ".lib-head-side button"];
const libraryFocusTarget = (root, parts, lost) =>
  lost.closest(".note, .lib-swap[role=status]") ? firstOf(root, LIBRARY_FOCUS_ORDER) : nearestControl(parts);

export default function Library() {
  const { session, appInfo, setView } = useFrame();
  const host = shopHost(appInfo);
  // Until the session is read the screen waits in its signed-in form, behind the skeleton.
  if (session && !session.signed_in) return <SignedOut host={host} onSignIn={() => setView("account")} />;
  return <Owned host={host} />;
}

function SignedOut({ host, onSignIn }) {
  return (
    <div className="lib-screen">
      <header className="lib-head">
        <div>
          <h1 tabIndex={-1}>Library</h1>
          <p className="lib-lead">Everything your account owns on the shop is listed here.</p>
        </div>
      </header>
      <StoryPanel
        photo={cockpitDeck}
        position="50% 42%"
        kicker="Your library"
        title="Sign in to see "
        emphasis="what you own."
        text="The Manager signs you in through your browser, the same way you sign in to the shop. Nothing you buy there is asked for twice."
      >
        <button type="button" className="lib-btn primary" onClick={onSignIn}>
          Sign in on {host}
          <Arrow />
        </button>
      </StoryPanel>
    </div>
  );
}

function Owned({ host }) {
  const { api, library, libraryError, libraryLoading, loadLibrary } = useFrame();
  const swap = useLoadingSwap(library != null);
  const reload = () => loadLibrary({ force: true });
  const screenRef = useRef(null);
  useFocusFallback(screenRef, libraryFocusTarget);

  return (
    <div className="lib-screen" ref={screenRef}>
      <header className="lib-head">
        <div>
          <h1 tabIndex={-1}>Library</h1>
          <p className="lib-lead">Your products, ready to install, update, and open.</p>
        </div>
        {library && (
          <div className="lib-head-side">
            <span className="lib-count">{libraryCountText(library)}</span>
            <button
              type="button"
              className="lib-btn ghost small"
              title="Ask the shop again for what you own"
              {...pressProps({ busy: libraryLoading, onPress: reload })}
            >
              {libraryLoading ? "Refreshing" : "Refresh"}
            </button>
          </div>
        )}
      </header>
      {libraryError && (
        <div className="lib-error">
          <ErrorNote error={libraryError}>
            <button
              type="button"
              className="lib-btn ghost small"
              onClick={() => api.openInBrowser("/account/library").catch(() => {})}
            >
              Open your library on {host}
            </button>
            <button type="button" className="lib-btn ghost small" data-retry onClick={reload}>
              Try again
            </button>
          </ErrorNote>
        </div>
      )}
      {(library || !libraryError) && (
        <SwapArea
          swap={swap}
          label="Loading your library"
          className="lib-list-swap"
          skeleton={
            <div className="lib-list">
              <SkeletonRow />
              <SkeletonRow />
            </div>
          }
        >
          {library && <Rows items={library.items} host={host} />}
        </SwapArea>
      )}
    </div>
  );
}

function Rows({ items, host }) {
  if (items.length === 0) {
    return (
      <div className="lib-empty">
        <h2>Nothing here yet</h2>
        <p>Products you buy on {host} show up here, ready to install.</p>
      </div>
    );
  }
  return (
    <div className="lib-list">
      {items.map((item, index) =>
        rowKind(item) === "app" ? (
          <AppRow key={item.entitlement_id} item={item} index={index} />
        ) : (
          <ShopRow key={item.entitlement_id} item={item} index={index} />
        ),
      )}
    </div>
  );
}
