import { useEffect, useRef, useState } from "react";
import ErrorNote from "../frame/ErrorNote.jsx";
import { useFrame } from "../frame/context.js";
import { FIRST_POLL_MS, hostOf, pollOutcome, signInTexts } from "./rules.js";

// The sign-in panel with the migration intent, inset in the account step: it starts the browser
// sign-in for the e-mail the shop just checked, then polls until the shop answers. `state` is the
// shop's account answer ("join", "setup" or "signin").
export default function MigrationSignIn({ session, state, email, onSessionRefresh }) {
  const { api, appInfo } = useFrame();
  const [prompt, setPrompt] = useState(session?.pending ?? null);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState(null);
  const [message, setMessage] = useState(null);
  const host = hostOf(appInfo?.shop_url);

  // The prompt follows the session's whenever the session changes (a sign-in started elsewhere).
  useEffect(() => setPrompt(session?.pending ?? null), [session?.pending]);

  // One poll at a time; a new prompt or leaving the panel drops a scheduled poll and any late answer.
  const pollTurn = useRef(0);
  useEffect(() => {
    if (!prompt) return undefined;
    const turn = ++pollTurn.current;
    let timer = null;
    const poll = async () => {
      let answer;
      try {
        answer = await api.signInPoll();
      } catch (e) {
        if (turn !== pollTurn.current) return;
        setPrompt(null);
        setError(e);
        return;
      }
      if (turn !== pollTurn.current) return;
      const outcome = pollOutcome(answer);
      if (outcome.againMs != null) {
        timer = setTimeout(poll, outcome.againMs);
        return;
      }
      setPrompt(null);
      if (outcome.refresh) onSessionRefresh?.();
      if (outcome.message) setMessage(outcome.message);
    };
    timer = setTimeout(poll, FIRST_POLL_MS);
    return () => {
      pollTurn.current += 1;
      clearTimeout(timer);
    };
  }, [prompt, api, onSessionRefresh]);

  const texts = signInTexts({ pending: prompt != null, state, email });

  const start = async () => {
    setStarting(true);
    setError(null);
    setMessage(null);
    try {
      setPrompt(await api.signInStart({ intent: "migration", via: texts.via, email: email || null }));
    } catch (e) {
      setError(e);
    } finally {
      setStarting(false);
    }
  };

  const cancel = () => {
    api.signInCancel().catch(() => {});
    setPrompt(null);
  };

  return (
    <div className="migration-signin">
      <h3>{texts.heading}</h3>
      {texts.lead && (
        <p>
          {texts.lead[0]}
          <b>{texts.lead[1]}</b>
          {texts.lead[2]}
        </p>
      )}
      <p>{texts.follow}</p>
      {error && <ErrorNote error={error} />}
      {message && <p>{message}</p>}
      {prompt ? (
        <>
          <p className="migration-code selectable">{prompt.user_code}</p>
          <p>If the shop asks for a code, this is it. Otherwise just approve the PC on the page that opened.</p>
          <p className="migration-pulse">Waiting for {host}</p>
          <div className="migration-buttons">
            <button
              type="button"
              className="ghost"
              onClick={() => api.openInBrowser(prompt.verify_url).catch(() => {})}
            >
              Open the page again
            </button>
            <button type="button" className="quiet" onClick={cancel}>
              Cancel
            </button>
          </div>
        </>
      ) : (
        <div className="migration-buttons">
          <button type="button" className="cta" disabled={starting} onClick={start}>
            {starting ? "Opening your browser…" : texts.button}
            <span aria-hidden="true"> →</span>
          </button>
        </div>
      )}
    </div>
  );
}
