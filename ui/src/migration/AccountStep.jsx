import { useEffect, useState } from "react";
import SignInPanel from "../account/SignInPanel.jsx";
import ErrorNote from "../frame/ErrorNote.jsx";
import { useFrame } from "../frame/context.js";
import { pressProps } from "../frame/focus.js";
import { accountHeading, onlyDigits, RESEND_COOLDOWN_S, showsSignIn } from "./rules.js";

// The migration card's account step for a user who is not signed in: the shop first verifies the
// e-mail address, then says whether the account must be created, finished or signed in to.
export default function AccountStep({ session, hint, onSessionRefresh }) {
  const { api, signIn } = useFrame();
  const [email, setEmail] = useState(hint ?? "");
  const [code, setCode] = useState("");
  const [step, setStep] = useState("email");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [cooldown, setCooldown] = useState(0);

  // One tick a second while the cooldown runs; a new send only sets it back to the full time.
  const counting = cooldown > 0;
  useEffect(() => {
    if (!counting) return undefined;
    const timer = setInterval(() => setCooldown((left) => Math.max(0, left - 1)), 1000);
    return () => clearInterval(timer);
  }, [counting]);

  const trimmed = email.trim();
  // While a send runs the field keeps the focus and takes no typing (read-only, told as unavailable),
  // where a disabled one would drop the focus of a user who sent with Enter.
  const fieldBusy = busy ? { readOnly: true, "aria-disabled": true } : {};

  const send = async (withCode) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const answer = await api.migrationAccount(trimmed, withCode ? code : null);
      setStep(answer?.next ?? "email");
      setCode("");
      if (!withCode) setCooldown(RESEND_COOLDOWN_S);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const backToEmail = () => {
    setStep("email");
    setCode("");
    setError(null);
  };

  if (showsSignIn(session, step)) {
    const pending = session?.pending != null;
    return (
      <div className="migration-inset">
        <SignInPanel
          inset
          intent="migration"
          session={session}
          accountState={step}
          email={trimmed}
          onSessionRefresh={onSessionRefresh}
        />
        {!pending && (
          <button
            type="button"
            className="quiet"
            onClick={() => {
              // A start still on its way is ended once it answers (the shell's line).
              signIn.cancel().catch(() => {});
              backToEmail();
            }}
          >
            Use a different email
          </button>
        )}
      </div>
    );
  }

  const verifying = step === "verify";
  return (
    <div className="migration-inset">
      <h2 className="migration-subhead">{accountHeading(step)}</h2>
      {verifying ? (
        <p>
          Enter the six-digit code sent to <b>{trimmed}</b>. It expires in 20 minutes.
        </p>
      ) : (
        <p>
          We verify your email address first. Then the Manager checks whether you need to create a shop account or sign
          in.
        </p>
      )}
      <form
        onSubmit={(e) => {
          e.preventDefault();
          send(verifying);
        }}
      >
        {verifying ? (
          <label>
            Verification code
            <input
              type="text"
              inputMode="numeric"
              autoComplete="one-time-code"
              pattern="\d{6}"
              maxLength={6}
              required
              placeholder="123456"
              value={code}
              {...fieldBusy}
              onChange={(e) => setCode(onlyDigits(e.target.value))}
            />
          </label>
        ) : (
          <label>
            Email address
            <input
              type="email"
              autoComplete="email"
              maxLength={254}
              required
              placeholder="you@example.com"
              value={email}
              {...fieldBusy}
              onChange={(e) => setEmail(e.target.value)}
            />
          </label>
        )}
        {error && <ErrorNote error={error} />}
        <div className="migration-buttons">
          <button type="submit" className="cta" {...pressProps({ busy, onPress: undefined })}>
            {busy ? "Please wait…" : verifying ? "Verify email" : "Continue"}
          </button>
          {verifying && (
            <>
              {/* The cooldown the press starts is its own wait: the button keeps the focus through it. */}
              <button
                type="button"
                className="ghost"
                {...pressProps({ busy: busy || cooldown > 0, onPress: () => send(false) })}
              >
                {cooldown > 0 ? `Send again in ${cooldown}s` : "Send a new code"}
              </button>
              <button type="button" className="quiet" onClick={backToEmail}>
                Change email
              </button>
            </>
          )}
        </div>
      </form>
      <p className="migration-foot">Your purchases and apps stay as they are until you sign in and confirm the move.</p>
    </div>
  );
}
