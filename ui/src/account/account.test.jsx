import { cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, deferred, fakeApi, SIGNED_IN, SIGNED_OUT } from "../test/fakes.js";
import { isBusy, renderInFrame, said } from "../test/frame.jsx";
import Account from "./Account.jsx";
import SignInPanel from "./SignInPanel.jsx";
import Welcome from "./Welcome.jsx";

const PROMPT = { user_code: "WXYZ-1234", verify_url: "https://www.darodevevstore.com/device?c=WXYZ", expires_at: 2e9 };

function frameWith(api, session, extra = {}) {
  return {
    api,
    session,
    refreshSession: vi.fn(),
    signOut: vi.fn(),
    setView: vi.fn(),
    nowMs: () => Date.now(),
    ...extra,
  };
}

const show = (ui, frame) => renderInFrame(ui, frame);

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("sign-in panel", () => {
  it("starts, shows the code and polls 1.5 s later, then as the shop says (at least every second)", async () => {
    const polls = [
      { status: "pending", email: null, retry_in: 0 },
      { status: "pending", email: null, retry_in: 3 },
      { status: "ok", email: "ada@example.com", retry_in: 0 },
    ];
    const api = fakeApi({ signInStart: PROMPT, signInPoll: () => polls.shift() });
    const frame = frameWith(api, SIGNED_OUT);
    show(<SignInPanel />, frame);
    expect(screen.getByRole("heading", { name: "Sign in with your browser" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Sign in on www.darodevevstore.com" }));
    await advance();
    expect(api.signInStart).toHaveBeenCalledWith({ intent: null, via: null, email: null });
    // The code alone is selectable; assistive technology reads it after its label.
    expect(screen.getByText("WXYZ-1234").classList.contains("selectable")).toBe(true);
    expect(screen.getByText("WXYZ-1234").closest("p").textContent).toBe("Sign-in code WXYZ-1234");
    expect(screen.getByText("Sign-in code").classList.contains("selectable")).toBe(false);
    expect(screen.getByText("Waiting for www.darodevevstore.com")).toBeTruthy();
    expect(frame.refreshSession).toHaveBeenCalledTimes(1); // the shell learns of the pending sign-in
    await advance(1_499);
    expect(api.signInPoll).not.toHaveBeenCalled();
    await advance(1);
    expect(api.signInPoll).toHaveBeenCalledTimes(1);
    await advance(999);
    expect(api.signInPoll).toHaveBeenCalledTimes(1);
    await advance(1);
    expect(api.signInPoll).toHaveBeenCalledTimes(2);
    await advance(2_999);
    expect(api.signInPoll).toHaveBeenCalledTimes(2);
    await advance(1);
    expect(api.signInPoll).toHaveBeenCalledTimes(3);
    expect(frame.refreshSession).toHaveBeenCalledTimes(2);
    expect(screen.queryByText("WXYZ-1234")).toBeNull();
    await advance(60_000);
    expect(api.signInPoll).toHaveBeenCalledTimes(3);
  });

  it.each([
    ["denied", "The sign-in was declined on the shop."],
    ["expired", "That sign-in code expired before it was used. Start again when you are ready."],
    ["rate_limited", "The shop answered: rate_limited."],
  ])("a %s answer shows its message and returns to the start buttons", async (word, text) => {
    const api = fakeApi({ signInPoll: { status: word, email: null, retry_in: 0 } });
    show(<SignInPanel />, frameWith(api, { ...SIGNED_OUT, pending: PROMPT }));
    expect(screen.getByText("WXYZ-1234")).toBeTruthy();
    await advance(1_500);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Sign in on www.darodevevstore.com" })).toBeTruthy();
  });

  it("a failed start or poll shows the error note and the start buttons", async () => {
    const api = fakeApi({
      signInStart: () => Promise.reject({ kind: "network", message: "the shop could not be reached" }),
      signInPoll: () => Promise.reject({ kind: "shop", message: "the shop answered 502" }),
    });
    const frame = frameWith(api, SIGNED_OUT);
    const view = show(<SignInPanel />, frame);
    fireEvent.click(screen.getByRole("button", { name: "Sign in on www.darodevevstore.com" }));
    await advance();
    expect(screen.getByText("Offline")).toBeTruthy();
    expect(screen.getByText("The shop could not be reached.")).toBeTruthy();
    view.update(frameWith(api, { ...SIGNED_OUT, pending: PROMPT }));
    await advance(1_500);
    expect(screen.getByText("Something went wrong")).toBeTruthy();
    expect(screen.getByText("The shop answered 502")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Sign in on www.darodevevstore.com" })).toBeTruthy();
  });

  it("takes over a sign-in that the session already holds; cancel stops it without waiting", async () => {
    const cancel = deferred();
    const api = fakeApi({ signInCancel: () => cancel.promise });
    const frame = frameWith(api, { ...SIGNED_OUT, pending: PROMPT });
    show(<SignInPanel />, frame);
    expect(api.signInStart).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Open the page again" }));
    await advance();
    expect(api.openInBrowser).toHaveBeenCalledWith(PROMPT.verify_url);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await advance();
    expect(api.signInCancel).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "Sign in on www.darodevevstore.com" })).toBeTruthy();
    await advance(5_000);
    expect(api.signInPoll).not.toHaveBeenCalled();
    cancel.resolve(null);
    await advance();
    expect(frame.refreshSession).toHaveBeenCalledTimes(1);
  });

  // An approval has saved the session on the native side by the time it answers: the shell reads it
  // again even though the panel is gone. Every other answer of a left sign-in counts for nothing.
  it.each([
    ["ok", { status: "ok", email: "a@b.c", retry_in: 0 }, 1],
    ["pending", { status: "pending", email: null, retry_in: 0 }, 0],
    ["denied", { status: "denied", email: null, retry_in: 0 }, 0],
    ["none", { status: "none", email: null, retry_in: 0 }, 0],
    ["a failure", null, 0],
  ])("going away stops the polling; an answer on its way (%s) refreshes the session only when it is an approval", async (_, poll, refreshes) => {
    const answer = deferred();
    const api = fakeApi({ signInPoll: () => answer.promise });
    const frame = frameWith(api, { ...SIGNED_OUT, pending: PROMPT });
    const view = show(<SignInPanel />, frame);
    await advance(1_500);
    expect(api.signInPoll).toHaveBeenCalledTimes(1);
    view.unmount();
    if (poll) answer.resolve(poll);
    else answer.reject({ kind: "network", message: "the shop could not be reached" });
    await advance(10_000);
    expect(frame.refreshSession).toHaveBeenCalledTimes(refreshes);
    expect(api.signInPoll).toHaveBeenCalledTimes(1);
  });

  it("a new prompt stops the polling of the old one; an approval on its way still refreshes the session", async () => {
    const answers = [deferred(), deferred()];
    let call = 0;
    const api = fakeApi({ signInPoll: () => answers[call++].promise });
    const frame = frameWith(api, { ...SIGNED_OUT, pending: PROMPT });
    const view = show(<SignInPanel />, frame);
    await advance(1_500);
    const next = { ...PROMPT, user_code: "NEXT-0002" };
    view.update({ session: { ...SIGNED_OUT, pending: next } });
    await advance();
    expect(screen.getByText("NEXT-0002")).toBeTruthy();
    answers[0].resolve({ status: "expired", email: null, retry_in: 0 });
    await advance();
    // The old sign-in's end neither clears the new code nor says anything.
    expect(screen.getByText("NEXT-0002")).toBeTruthy();
    expect(screen.queryByText(/expired/)).toBeNull();
    expect(frame.refreshSession).not.toHaveBeenCalled();
    await advance(1_500);
    expect(api.signInPoll).toHaveBeenCalledTimes(2);
    view.update({ session: { ...SIGNED_OUT, pending: PROMPT } });
    await advance();
    answers[1].resolve({ status: "ok", email: "a@b.c", retry_in: 0 });
    await advance();
    expect(frame.refreshSession).toHaveBeenCalledTimes(1);
  });

  it("an automatic start says it opens the browser, and makes an account with way join", async () => {
    const start = deferred();
    const api = fakeApi({ signInStart: () => start.promise });
    show(<SignInPanel autoStart="join" />, frameWith(api, SIGNED_OUT));
    await advance();
    expect(screen.getByText("Opening www.darodevevstore.com in your browser")).toBeTruthy();
    expect(api.signInStart).toHaveBeenCalledTimes(1);
    expect(api.signInStart).toHaveBeenCalledWith({ intent: null, via: "join", email: null });
    start.resolve(PROMPT);
    await advance();
    expect(screen.getByText("WXYZ-1234")).toBeTruthy();
  });

  it("the migration intent has its own texts and starts with the e-mail", async () => {
    const api = fakeApi();
    show(
      <SignInPanel intent="migration" inset accountState="setup" email="ada@example.com" />,
      frameWith(api, SIGNED_OUT),
    );
    expect(screen.getByRole("heading", { name: "Let’s finish setting up your shop account" })).toBeTruthy();
    expect(screen.getByText("ada@example.com").tagName).toBe("B");
    fireEvent.click(screen.getByRole("button", { name: "Finish account setup" }));
    await advance();
    expect(api.signInStart).toHaveBeenCalledWith({ intent: "migration", via: "join", email: "ada@example.com" });
    expect(screen.getByRole("heading", { name: "Continue in your browser" })).toBeTruthy();
  });

  it("'Make an account' opens the shop's join page", async () => {
    const api = fakeApi();
    show(<SignInPanel />, frameWith(api, SIGNED_OUT));
    fireEvent.click(screen.getByRole("button", { name: "Make an account" }));
    await advance();
    expect(api.openInBrowser).toHaveBeenCalledWith("/auth/join");
  });
});

describe("welcome screen", () => {
  it("chooses a way, signs in through the panel and goes back, cancelling a waiting sign-in", async () => {
    const api = fakeApi({ signInStart: PROMPT });
    const frame = frameWith(api, SIGNED_OUT);
    const view = show(<Welcome />, frame);
    expect(screen.getByText("First start")).toBeTruthy();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Welcome. First, your account.");
    expect(screen.getByText("I bought on www.darodevevstore.com")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Sign in on www.darodevevstore.com" }));
    await advance();
    expect(api.signInStart).toHaveBeenCalledWith({ intent: null, via: "signin", email: null });
    view.update(frameWith(api, { ...SIGNED_OUT, pending: PROMPT }, { refreshSession: frame.refreshSession }));
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    await advance();
    expect(api.signInCancel).toHaveBeenCalledTimes(1);
    expect(frame.refreshSession).toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Make an account" })).toBeTruthy();
  });

  it("Back before sign_in_start has answered ends that sign-in again once it answers", async () => {
    const started = deferred();
    const api = fakeApi({ signInStart: () => started.promise });
    const frame = frameWith(api, SIGNED_OUT);
    show(<Welcome />, frame);
    fireEvent.click(screen.getByRole("button", { name: "Sign in on www.darodevevstore.com" }));
    await advance();
    expect(api.signInStart).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    await advance();
    // At once, for whatever sign-in was held, and again once the left start has stored its own.
    expect(api.signInCancel).toHaveBeenCalledTimes(1);
    started.resolve(PROMPT);
    await advance();
    expect(api.signInCancel).toHaveBeenCalledTimes(2);
    await advance(10_000);
    expect(api.signInPoll).not.toHaveBeenCalled();
    expect(screen.queryByText("WXYZ-1234")).toBeNull();
    expect(screen.getByRole("button", { name: "Make an account" })).toBeTruthy();
  });

  it("skipping browses the store; signed in, it offers the library", () => {
    const frame = frameWith(fakeApi(), SIGNED_OUT);
    const view = show(<Welcome />, frame);
    fireEvent.click(screen.getByRole("button", { name: "Skip this and browse the store" }));
    expect(frame.setView).toHaveBeenCalledWith("store");
    const signedIn = frameWith(fakeApi(), SIGNED_IN);
    view.update(signedIn);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("You are all set.");
    expect(screen.getByText(/^Signed in as Ada\. Everything you own on www\.darodevevstore\.com/)).toBeTruthy();
    expect(screen.getByText("This PC is signed in")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open your library" }));
    expect(signedIn.setView).toHaveBeenCalledWith("library");
  });
});

describe("account screen", () => {
  it("signed in: identity, sign out then refresh, and the shop's pages", async () => {
    const api = fakeApi();
    const frame = frameWith(api, SIGNED_IN);
    show(<Account />, frame);
    expect(screen.getByText("Your www.darodevevstore.com account on this PC.")).toBeTruthy();
    expect(screen.getByText("Signed in on this PC")).toBeTruthy();
    expect(screen.getByText(/^Since .*2023\. The shop gave this PC its own key/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /License keys/ }));
    fireEvent.click(screen.getByRole("button", { name: /Support/ }));
    await advance();
    expect(api.openInBrowser.mock.calls).toEqual([["/account/keys"], ["/account/support"]]);
    // The frame signs out: every screen shows it at once.
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    expect(frame.signOut).toHaveBeenCalledTimes(1);
  });

  it("names the shop by the app info's host, as every screen does", () => {
    const appInfo = { platform: "macos", shop_url: "https://shop.test:8443" };
    const view = show(<Account />, frameWith(fakeApi(), SIGNED_IN, { appInfo }));
    expect(screen.getByText("Your shop.test account on this PC.")).toBeTruthy();
    expect(screen.getByText("On shop.test")).toBeTruthy();
    view.update(frameWith(fakeApi(), SIGNED_OUT, { appInfo }));
    expect(screen.getByRole("button", { name: "Sign in on shop.test" })).toBeTruthy();
    expect(screen.getByText(/^The Manager opens shop\.test in your browser/)).toBeTruthy();
  });

  it("signed out: the sign-in panel and the story about signing in; a sign-in from elsewhere keeps polling", async () => {
    const api = fakeApi();
    show(<Account />, frameWith(api, { ...SIGNED_OUT, pending: PROMPT }));
    expect(screen.getByRole("region", { name: "About signing in" })).toBeTruthy();
    expect(screen.getByText("WXYZ-1234")).toBeTruthy();
    await advance(1_500);
    expect(api.signInPoll).toHaveBeenCalledTimes(1);
  });
});

describe("the keyboard's focus in the sign-in panel and the account screen", () => {
  const HOST = "www.darodevevstore.com";
  const focused = () => document.activeElement;
  const start = () => screen.getByRole("button", { name: `Sign in on ${HOST}` });
  const code = () => screen.getByText(PROMPT.user_code).closest("p");
  // Pressed as a keyboard user does: the button holds the focus as it is pressed.
  const pressFocused = (name) => {
    const button = screen.getByRole("button", { name });
    button.focus();
    fireEvent.click(button);
  };

  it("Sign in keeps the focus while it starts, then the code takes it", async () => {
    const started = deferred();
    show(<SignInPanel />, frameWith(fakeApi({ signInStart: () => started.promise }), SIGNED_OUT));
    pressFocused(`Sign in on ${HOST}`);
    await advance();
    expect(isBusy(start())).toBe(true);
    expect(focused()).toBe(start());
    started.resolve(PROMPT);
    await advance();
    expect(focused()).toBe(code());
  });

  it.each([
    ["Cancel", { signInPoll: { status: "pending", email: null, retry_in: 60 } }, () => pressFocused("Cancel")],
    ["a declined sign-in", { signInPoll: { status: "denied", email: null, retry_in: 0 } }, () => {}],
    ["an expired code", { signInPoll: { status: "expired", email: null, retry_in: 0 } }, () => {}],
    ["a failed poll", { signInPoll: () => Promise.reject({ kind: "network", message: "timeout" }) }, () => {}],
  ])("%s gives the focus from the code back to Sign in", async (_, answers, act) => {
    show(<SignInPanel />, frameWith(fakeApi(answers), { ...SIGNED_OUT, pending: PROMPT }));
    code().focus();
    act();
    await advance(1_500);
    expect(focused()).toBe(start());
  });

  it.each([
    ["signing out: to the sign-in's start button", SIGNED_IN, () => screen.getByRole("button", { name: "Sign out" }),
      SIGNED_OUT, () => start()],
    ["signed in: to the line that says so", { ...SIGNED_OUT, pending: PROMPT }, () => code(),
      SIGNED_IN, () => screen.getByRole("heading", { name: "Signed in on this PC" })],
  ])("the account screen turning under the focus, %s", async (_, before, holder, after, target) => {
    const view = show(<Account />, frameWith(fakeApi(), before));
    holder().focus();
    view.update({ session: after });
    await advance();
    expect(focused()).toBe(target());
  });

  it("a sign-in that ended without signing in is told at once, once, and leaves with its line", async () => {
    let answer = { status: "denied", email: null, retry_in: 0 };
    const api = fakeApi({ signInPoll: () => answer, signInStart: () => new Promise(() => {}) });
    const view = renderInFrame(<SignInPanel />, frameWith(api, { ...SIGNED_OUT, pending: PROMPT }), { liveRegions: true });
    await advance(1_500);
    expect(said("assertive")).toEqual(["The sign-in was declined on the shop."]);
    view.update({ nowMs: () => 1 });
    expect(said("assertive")).toEqual(["The sign-in was declined on the shop."]);
    // Starting again clears the line; the same outcome later is news again.
    fireEvent.click(start());
    await advance();
    expect(said("assertive")).toEqual([]);
    answer = { status: "denied", email: null, retry_in: 0 };
    view.update({ session: { ...SIGNED_OUT, pending: { ...PROMPT, user_code: "NEXT-0002" } } });
    await advance(1_500);
    expect(said("assertive")).toEqual(["The sign-in was declined on the shop."]);
  });
});
