import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../native/index.js";
import MigrationView from "./MigrationView.jsx";
import { deferred } from "../test/fakes.js";
import { isBusy, renderInFrame } from "../test/frame.jsx";

// Lets act() flush React's work the way the test environment expects.
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const XP = "tarnelwx-x-plane-12";
const MSFS = "tarnelwx-msfs-2020";
const EMAIL = "pilot@example.com";

// The view of a closed gate, as this build's native side answers it.
const DISABLED = {
  enabled: false,
  eligible: false,
  reason: "",
  journal: { started: 0, products: [], verified: {}, complete: false, guided_account: null },
  requested: false,
  email_hint: null,
};

function view({ requested = false, started = 1, products = [XP, MSFS], guided = EMAIL, complete = false, eligible = true, reason = "", hint = null } = {}) {
  return {
    enabled: true,
    eligible,
    reason,
    journal: { started, products, verified: {}, complete, guided_account: guided },
    requested,
    email_hint: hint,
  };
}

// The native side as the page sees it: each command answers from `handlers` (a value, or a
// function of the arguments that may return a promise or throw a CommandError); every call is kept.
let calls;
let handlers;
beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  handlers = {};
  window.webkit = {
    messageHandlers: {
      manager: {
        postMessage: async ({ cmd, args }) => {
          calls.push({ cmd, args });
          const handler = handlers[cmd];
          try {
            const value = typeof handler === "function" ? await handler(args) : (handler ?? null);
            return JSON.stringify({ ok: true, value });
          } catch (error) {
            return JSON.stringify({ ok: false, error });
          }
        },
      },
    },
  };
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.webkit;
});

const names = () => calls.map((c) => c.cmd);
// The error note the card or its account step shows (a group named by its title).
const errorNote = () => document.querySelector(".migration .note[role=group]");
const wait = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));
const emit = (event, detail) => act(() => window.dispatchEvent(new CustomEvent(`manager:${event}`, { detail })));

// `heard`: with the page's live regions.
async function mount({ session = { signed_in: true, email: EMAIL, pending: null }, heard = false } = {}) {
  const frame = {
    api,
    session,
    setView: vi.fn(),
    appInfo: { shop_url: "https://www.darodevevstore.com" },
  };
  const onCover = vi.fn();
  const onSessionRefresh = vi.fn();
  const result = renderInFrame(<MigrationView onCover={onCover} onSessionRefresh={onSessionRefresh} />, frame, {
    liveRegions: heard,
  });
  await wait(0);
  return { ...result, frame, onCover, onSessionRefresh };
}

describe("in this build", () => {
  it("draws nothing and calls no migration command but migration_view", async () => {
    handlers.migration_view = DISABLED;
    const { container, onCover } = await mount();
    await wait(61_000);
    await emit("migration-handoff", null);
    await wait(31_000);
    expect(container.innerHTML).toBe("");
    expect(names()).toEqual(["migration_view", "migration_view"]);
    expect(onCover).not.toHaveBeenCalledWith(true);
  });
});

describe("the card", () => {
  it("is hidden entirely while another account is signed in", async () => {
    handlers.migration_view = view({ guided: "other@example.com", requested: true });
    const { container } = await mount();
    await wait(31_000);
    expect(container.innerHTML).toBe("");
    expect(names()).not.toContain("migration_advance");
  });

  it("advances the move and shows its own products' progress while an advance runs", async () => {
    handlers.migration_view = view();
    const advance = deferred();
    handlers.migration_advance = () => advance.promise;
    const { onCover } = await mount();
    expect(onCover).toHaveBeenLastCalledWith(true);
    expect(names()).toEqual(["migration_view", "migration_handoff_ready"]);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Getting your apps ready");

    // An event before any advance counts for nothing.
    await emit("install-progress", { slug: XP, stage: "downloading", received: 1, total: 4, message: null });
    expect(screen.getByRole("status").textContent).toBe("Checking your purchases…");

    await wait(249);
    expect(names()).not.toContain("migration_advance");
    await wait(1);
    expect(names()).toContain("migration_advance");

    await emit("install-progress", { slug: "cessna", stage: "downloading", received: 1, total: 4, message: null });
    expect(screen.getByRole("status").textContent).toBe("Checking your purchases…");
    await emit("install-progress", { slug: XP, stage: "downloading", received: 512, total: 1024, message: null });
    expect(screen.getByRole("status").textContent).toBe("Downloading TarnelWx for X-Plane 12…");
    const xpRow = screen.getByText("TarnelWx for X-Plane 12").closest("li");
    expect(within(xpRow).getByText("Downloading · 50%")).toBeTruthy();
    expect(within(xpRow).getByRole("progressbar", { name: "TarnelWx for X-Plane 12 download" }).getAttribute("value")).toBe("50");
    expect(within(xpRow).getByText("512 B of 1 KB downloaded")).toBeTruthy();
    expect(xpRow.textContent.startsWith("↓")).toBe(true);

    // A second tick while one runs starts nothing.
    await wait(30_000);
    expect(names().filter((n) => n === "migration_advance")).toHaveLength(1);

    advance.resolve({ view: view(), phase: "setting-up", message: "TarnelWxXP is installed. Setup continues.", ready: [XP] });
    await wait(0);
    expect(screen.getByText("1 of 2 ready")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "Apps ready" }).getAttribute("value")).toBe("1");
    expect(screen.getByRole("status").textContent).toBe("TarnelWxXP is installed. Setup continues.");
    const row = screen.getByText("TarnelWx for X-Plane 12").closest("li");
    expect(within(row).getByText("Installed")).toBeTruthy();
    expect(within(row).getByRole("button", { name: "Open TarnelWx for X-Plane 12" })).toBeTruthy();
    expect(screen.getByText("TarnelWx for MSFS 2020").closest("li").textContent).toContain("Waiting for setup");

    // The ready count changed, so the loop starts over at once.
    handlers.migration_advance = { view: view(), phase: "setting-up", message: "Next.", ready: [XP] };
    await wait(250);
    expect(names().filter((n) => n === "migration_advance")).toHaveLength(2);
  });

  it("with every product ready shows the last stage and the finishing note", async () => {
    handlers.migration_view = view();
    handlers.migration_advance = { view: view(), phase: "setting-up", message: "", ready: [XP, MSFS] };
    await mount();
    await wait(250);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Your apps are ready");
    const stages = within(screen.getByRole("list", { name: "Migration stages" })).getAllByRole("listitem");
    expect(stages.map((s) => s.textContent)).toEqual(["✓Account confirmed", "✓Prepare apps", "3Finish setup"]);
    expect(stages[2].getAttribute("aria-current")).toBe("step");
    expect(screen.getByText("Finishing your move").className).toBe("note-title");
    expect(screen.getByRole("status").textContent).toBe("Confirming setup…");
    expect(screen.getByRole("button", { name: "Go to my Library" }).className).toBe("cta");
  });

  it("never counts a journal without products as all ready", async () => {
    handlers.migration_view = view({ products: [] });
    handlers.migration_advance = { view: view({ products: [] }), phase: "setting-up", message: "", ready: [] };
    await mount();
    await wait(250);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Getting your apps ready");
    expect(screen.getByText("0 of 0 ready")).toBeTruthy();
    const bar = screen.getByRole("progressbar", { name: "Apps ready" });
    expect(bar.getAttribute("max")).toBe("1");
    expect(bar.getAttribute("value")).toBe("0");
    expect(screen.queryByRole("heading", { name: "Finishing your move" })).toBeNull();
  });

  it("opens on a failed advance with the error and the paused sentence, and reads the view and session again", async () => {
    handlers.migration_view = view({ requested: false, started: 1 });
    handlers.migration_advance = () => {
      throw { kind: "account", message: "Confirm this account to resume your move." };
    };
    const { onSessionRefresh } = await mount();
    // A started move opens the card by itself; the user closes it to browse.
    fireEvent.click(screen.getByRole("button", { name: "Go to my Library" }));
    expect(screen.getByRole("complementary", { name: "Migration status" })).toBeTruthy();
    handlers.migration_view = view({ guided: null });
    await wait(250);
    expect(screen.getByRole("region", { name: "Move my setup" })).toBeTruthy();
    expect(errorNote().textContent).toContain("Confirm this account to resume your move.");
    // The sentence is part of the note's text; the note has no buttons, so no row for them.
    expect([...errorNote().querySelectorAll(".note-body > p")].map((p) => p.textContent)).toEqual([
      "Confirm this account to resume your move.",
      "Your move is paused. The old Manager has been kept. Correct the issue, then resume here; completed steps are remembered.",
    ]);
    expect(errorNote().querySelector(".note-actions")).toBeNull();
    expect(names().slice(-2)).toEqual(["migration_advance", "migration_view"]);
    expect(onSessionRefresh).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Bring your TarnelWx setup with you");
  });

  it("confirms, pauses and closes through its buttons", async () => {
    handlers.migration_view = view({ guided: null });
    handlers.migration_guide = ({ enabled }) => view({ guided: enabled ? EMAIL : null });
    const { frame } = await mount();
    expect(screen.getByText(EMAIL).tagName).toBe("B");
    fireEvent.click(screen.getByRole("button", { name: "Resume my setup" }));
    await wait(0);
    expect(calls.find((c) => c.cmd === "migration_guide").args).toEqual({ enabled: true });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Getting your apps ready");

    handlers.migration_advance = { view: view(), phase: "setting-up", message: "", ready: [] };
    await wait(250);
    fireEvent.click(screen.getByRole("button", { name: "Pause setup" }));
    await wait(0);
    expect(calls.filter((c) => c.cmd === "migration_guide").map((c) => c.args)).toEqual([{ enabled: true }, { enabled: false }]);

    fireEvent.click(screen.getByRole("button", { name: "Do this later" }));
    expect(frame.setView).toHaveBeenCalledWith("library");
    const note = screen.getByRole("complementary", { name: "Migration status" });
    expect(note.textContent).toContain("Your setup is paused");
    fireEvent.click(within(note).getByRole("button", { name: "Continue setup" }));
    expect(screen.getByRole("region", { name: "Move my setup" })).toBeTruthy();
  });

  it("cannot start a move that is not eligible, and says why", async () => {
    handlers.migration_view = view({ started: 0, requested: true, guided: null, eligible: false, reason: "No apps from the old Manager were found on this PC." });
    await mount();
    const start = screen.getByRole("button", { name: "Move my setup" });
    expect(start.disabled).toBe(true);
    expect(screen.getByText("No apps from the old Manager were found on this PC.")).toBeTruthy();
    handlers.migration_view = () => {
      throw { kind: "io", message: "Migration record is unreadable; the old Manager has been kept." };
    };
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await wait(0);
    expect(errorNote().textContent).toContain("Migration record is unreadable; the old Manager has been kept.");
  });
});

describe("the account step", () => {
  it("verifies the e-mail, then hands over to the sign-in panel for the shop's answer", async () => {
    handlers.migration_view = view({ guided: null, requested: true, hint: "pilot@example.com" });
    await mount({ session: { signed_in: false, email: null, pending: null } });
    expect(screen.getByRole("heading", { name: "First, enter your email" })).toBeTruthy();
    const field = screen.getByLabelText("Email address");
    expect(field.value).toBe("pilot@example.com");
    fireEvent.change(field, { target: { value: "  pilot@example.com " } });

    handlers.migration_account = { next: "verify" };
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await wait(0);
    expect(calls.at(-1)).toEqual({ cmd: "migration_account", args: { email: "pilot@example.com", code: null } });
    expect(screen.getByRole("heading", { name: "Check your email" })).toBeTruthy();
    expect(screen.getByText("pilot@example.com").tagName).toBe("B");

    // The first send started the cooldown: the resend button counts down for 60 s.
    const resend = () => screen.getByRole("button", { name: /^Send/ });
    expect(resend().textContent).toBe("Send again in 60s");
    expect(isBusy(resend())).toBe(true);
    await wait(1_000);
    expect(resend().textContent).toBe("Send again in 59s");
    await wait(59_000);
    expect(resend().textContent).toBe("Send a new code");
    expect(isBusy(resend())).toBe(false);
    fireEvent.click(resend());
    await wait(0);
    expect(calls.at(-1).args).toEqual({ email: "pilot@example.com", code: null });
    expect(resend().textContent).toBe("Send again in 60s");

    const code = screen.getByLabelText("Verification code");
    fireEvent.change(code, { target: { value: "12a3-456" } });
    expect(code.value).toBe("123456");
    handlers.migration_account = { next: "join" };
    fireEvent.click(screen.getByRole("button", { name: "Verify email" }));
    await wait(0);
    expect(calls.at(-1).args).toEqual({ email: "pilot@example.com", code: "123456" });

    expect(screen.getByRole("heading", { name: "Let’s create your shop account" })).toBeTruthy();
    expect(screen.getByText(/There isn’t a shop account for/).textContent).toBe(
      "There isn’t a shop account for pilot@example.com yet. Create one in your browser to bring your purchases with you. No new purchase is needed.",
    );
    handlers.sign_in_start = { user_code: "QX-42", verify_url: "https://www.darodevevstore.com/device", expires_at: 0 };
    fireEvent.click(screen.getByRole("button", { name: /Create my shop account/ }));
    await wait(0);
    expect(calls.at(-1)).toEqual({ cmd: "sign_in_start", args: { intent: "migration", via: "join", email: "pilot@example.com" } });
    expect(screen.getByRole("heading", { name: "Continue in your browser" })).toBeTruthy();
    expect(screen.getByText("QX-42")).toBeTruthy();

    handlers.sign_in_poll = { status: "ok", email: "pilot@example.com", retry_in: 0 };
    await wait(1_500);
    expect(calls.at(-1).cmd).toBe("sign_in_poll");
    expect(names().filter((n) => n.startsWith("migration_") && !["migration_view", "migration_handoff_ready", "migration_account"].includes(n))).toEqual([]);
  });

  it("shows the shop's refusal and keeps the step", async () => {
    handlers.migration_view = view({ guided: null, requested: true });
    await mount({ session: { signed_in: false, email: null, pending: null } });
    fireEvent.change(screen.getByLabelText("Email address"), { target: { value: "pilot@example.com" } });
    handlers.migration_account = () => {
      throw { kind: "network", message: "could not reach the shop: timeout" };
    };
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await wait(0);
    expect(errorNote().textContent).toBe("OfflineCould not reach the shop: timeout.");
    expect(screen.getByRole("heading", { name: "First, enter your email" })).toBeTruthy();
  });
});

describe("the keyboard's focus in the card", () => {
  const SIGNED_OUT = { signed_in: false, email: null, pending: null };
  // Pressed as a keyboard user does: the button holds the focus as it is pressed.
  const pressFocused = (name) => {
    const button = screen.getByRole("button", { name });
    button.focus();
    fireEvent.click(button);
    return button;
  };
  const title = () => screen.getByRole("heading", { level: 1 });
  const emailField = () => screen.getByLabelText("Email address");
  // The account step in its "verify" step, reached through the shop's answer.
  const toVerify = async () => {
    handlers.migration_account = { next: "verify" };
    pressFocused("Continue");
    await wait(0);
  };

  it.each([
    [
      "Move my setup keeps it while the move starts, then the title that says it has",
      { view: view({ guided: null }) },
      async () => {
        const started = deferred();
        handlers.migration_guide = () => started.promise;
        const move = pressFocused("Resume my setup");
        await wait(0);
        expect(isBusy(move)).toBe(true);
        expect(document.activeElement).toBe(move);
        started.resolve(view());
        await wait(0);
        return title();
      },
    ],
    [
      "Pause setup: to Resume my setup",
      { view: view() },
      async () => {
        handlers.migration_guide = view({ guided: null });
        pressFocused("Pause setup");
        await wait(0);
        return screen.getByRole("button", { name: "Resume my setup" });
      },
    ],
    [
      "Use another account: to the e-mail field",
      { view: view({ guided: null }) },
      async ({ update }) => {
        pressFocused("Use another account");
        await wait(0);
        update({ session: SIGNED_OUT });
        await wait(0);
        return emailField();
      },
    ],
    [
      "Enter in the e-mail field keeps it there while it sends, then in the code's field",
      { view: view({ guided: null, hint: EMAIL }), session: SIGNED_OUT },
      async () => {
        const sent = deferred();
        handlers.migration_account = () => sent.promise;
        emailField().focus();
        fireEvent.submit(emailField().form);
        await wait(0);
        expect(document.activeElement).toBe(emailField());
        expect(emailField().getAttribute("aria-disabled")).toBe("true");
        sent.resolve({ next: "verify" });
        await wait(0);
        return screen.getByLabelText("Verification code");
      },
    ],
    [
      "the shop's answer to the e-mail: to the sign-in's button",
      { view: view({ guided: null, hint: EMAIL }), session: SIGNED_OUT },
      async () => {
        handlers.migration_account = { next: "signin" };
        pressFocused("Continue");
        await wait(0);
        return screen.getByRole("button", { name: /Sign in to continue/ });
      },
    ],
    [
      "Use a different email: back to the e-mail field",
      { view: view({ guided: null, hint: EMAIL }), session: SIGNED_OUT },
      async () => {
        handlers.migration_account = { next: "join" };
        pressFocused("Continue");
        await wait(0);
        pressFocused("Use a different email");
        await wait(0);
        return emailField();
      },
    ],
    [
      "Change email: back to the e-mail field",
      { view: view({ guided: null, hint: EMAIL }), session: SIGNED_OUT },
      async () => {
        await toVerify();
        pressFocused("Change email");
        await wait(0);
        return emailField();
      },
    ],
    [
      "Send a new code keeps it through its cooldown",
      { view: view({ guided: null, hint: EMAIL }), session: SIGNED_OUT },
      async () => {
        await toVerify();
        await wait(60_000);
        const resend = pressFocused("Send a new code");
        await wait(1_000);
        expect(isBusy(resend)).toBe(true);
        return resend;
      },
    ],
    [
      "Open app keeps it while an advance runs",
      { view: view() },
      async () => {
        handlers.migration_advance = { view: view(), phase: "setting-up", message: "", ready: [XP] };
        await wait(250);
        const open = screen.getByRole("button", { name: "Open TarnelWx for X-Plane 12" });
        open.focus();
        handlers.migration_advance = () => deferred().promise;
        await wait(30_000);
        expect(isBusy(open)).toBe(true);
        return open;
      },
    ],
  ])("%s", async (_, { view: shown, session }, run) => {
    handlers.migration_view = shown;
    handlers.migration_advance ??= () => deferred().promise;
    const mounted = await mount(session ? { session } : {});
    const target = await run(mounted);
    expect(document.activeElement).toBe(target);
  });

  it("says once why a move cannot start, when the card shows it", async () => {
    handlers.migration_view = view({ guided: null, eligible: false, reason: "No apps from the old Manager were found on this PC." });
    const { update } = await mount({ heard: true });
    const told = () => [...document.querySelectorAll(".live-polite p")].map((p) => p.textContent);
    expect(told()).toEqual(["No apps from the old Manager were found on this PC."]);
    update({ appInfo: { shop_url: "https://www.darodevevstore.com" } });
    expect(told()).toEqual(["No apps from the old Manager were found on this PC."]);
    fireEvent.click(screen.getByRole("button", { name: "Do this later" }));
    expect(told()).toEqual([]);
  });
});

// The real-window tests audit every screen they reach with axe-core, but this build's gate keeps the
// card from ever showing there; its markup is audited here instead. jsdom lays nothing out, so the
// rules that need a layout (colour contrast) come back undecided rather than failing. `region` is
// left out: the card is drawn here alone, outside the frame whose landmarks hold it in the window.
describe("the card's markup", () => {
  const audit = async (container) => {
    const { default: axe } = await import("axe-core");
    vi.useRealTimers();
    const { violations } = await axe.run(container, { rules: { region: { enabled: false } } });
    return violations
      .filter((v) => ["moderate", "serious", "critical"].includes(v.impact))
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.html).join(" | ")}`);
  };

  it.each([
    ["the overview", { requested: false }, { signed_in: true, email: EMAIL, pending: null }],
    ["the account step", { guided: null, requested: true, hint: EMAIL }, { signed_in: false, email: null, pending: null }],
  ])("%s passes the audit", async (_name, options, session) => {
    handlers.migration_view = view(options);
    handlers.migration_advance = () => deferred().promise;
    const { container } = await mount({ session });
    expect(screen.getByRole("heading", { level: 1 })).toBeTruthy();
    expect(await audit(container)).toEqual([]);
  });
});
