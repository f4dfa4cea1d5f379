// Signing in across the whole frame (the real app shell and screens) against a native side that keeps
// one pending sign-in, as the shell does (fakeSignIns): which views end a sign-in, starts that answer
// late or never, and what code is shown after Back.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import Frame from "../frame/Frame.jsx";
import {
  advance,
  APP_INFO,
  codeOf,
  fakeApi,
  fakeEvents,
  fakeSignIns,
  fakeWindowOps,
  memoryStorage,
} from "../test/fakes.js";

const HOST = "www.darodevevstore.com";
const NOW_S = 1_700_000_000;
const SALE = { slug: "fall", name: "Fall", sale_name: "Fall Sale", tagline: null, starts_at: NOW_S - 10, ends_at: NOW_S + 86_400, theme: "", banner_wide: null };

// The migration commands go straight through the channel (MigrationView): a hand-off that asks the
// card to open, for an account not signed in yet.
const MIGRATION = {
  enabled: true,
  eligible: true,
  reason: "",
  journal: { started: 0, products: [], verified: {}, complete: false, guided_account: null },
  requested: true,
  email_hint: "ada@example.com",
};
let migration;
function channel() {
  window.webkit = {
    messageHandlers: {
      manager: {
        postMessage: async ({ cmd }) =>
          JSON.stringify({ ok: true, value: cmd === "migration_view" ? migration : null }),
      },
    },
  };
}

function mount() {
  const native = fakeSignIns();
  const api = fakeApi({
    ...native.answers,
    appInfo: { ...APP_INFO, first_run: true },
    catalog: { products: [], event: SALE, source: "live", fetched_at: 1 },
  });
  const events = fakeEvents();
  render(
    <Frame
      api={api}
      listen={events.listen}
      windowOps={fakeWindowOps()}
      nowMs={() => Date.now()}
      storage={memoryStorage()}
      sectionStorage={memoryStorage()}
    />,
  );
  return { api, native };
}

const shownCodes = () => [...document.querySelectorAll(".signin-code-value")].map((e) => e.textContent);
const press = (name) => fireEvent.click(screen.getByRole("button", { name }));
const signIn = () => press(`Sign in on ${HOST}`);
const back = () => press("Back");

// After whatever became of the starts: exactly one sign-in lives on the native side, its code is the
// only one shown, it is not one the user left, and it is polled.
async function expectOneLiveShown({ api, native }, left = []) {
  expect(native.pending).not.toBeNull();
  expect(shownCodes()).toEqual([native.pending.user_code]);
  expect(left).not.toContain(native.pending.user_code);
  const polls = api.signInPoll.mock.calls.length;
  await advance(5_000);
  expect(api.signInPoll.mock.calls.length).toBeGreaterThan(polls);
  expect(shownCodes()).toEqual([native.pending.user_code]);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW_S * 1000);
  migration = { ...MIGRATION, enabled: false };
  channel();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.webkit;
  document.documentElement.removeAttribute("data-season");
});

// The first start's code shows on the welcome screen.
async function codeShown() {
  const frame = mount();
  await advance();
  signIn();
  await advance();
  frame.native.answerStart(1);
  await advance();
  expect(shownCodes()).toEqual([codeOf(1)]);
  return frame;
}

describe("the welcome screen's sign-in ends only when the user leaves it", () => {

  it.each([
    [
      "the migration card covers the window and its panel takes the code over",
      async () => {
        migration = MIGRATION;
        await act(async () => window.dispatchEvent(new CustomEvent("manager:migration-handoff")));
        expect(screen.getByRole("region", { name: "Move my setup" })).toBeTruthy();
      },
    ],
    [
      "Shop the sale, then the account view",
      async () => {
        press("Shop the sale");
        await advance();
        press("Sign in");
      },
    ],
  ])("%s: the sign-in lives on and is polled", async (_, takeOver) => {
    const frame = await codeShown();
    await takeOver();
    await advance();
    expect(screen.queryByText("Welcome. First, your account.", { exact: false })).toBeNull();
    await expectOneLiveShown(frame);
    expect(frame.api.signInCancel).not.toHaveBeenCalled();
    frame.native.approve(codeOf(1));
    await advance(5_000);
    expect(frame.native.pending).toBeNull();
    expect(shownCodes()).toEqual([]);
    expect(frame.api.signInCancel).not.toHaveBeenCalled();
  });

  it("the migration card covers the window before the start has answered: its panel shows the code once it does", async () => {
    const frame = mount();
    await advance();
    signIn();
    await advance();
    migration = MIGRATION;
    await act(async () => window.dispatchEvent(new CustomEvent("manager:migration-handoff")));
    expect(screen.getByRole("region", { name: "Move my setup" })).toBeTruthy();
    frame.native.answerStart(1);
    await advance();
    await expectOneLiveShown(frame);
    expect(frame.api.signInCancel).not.toHaveBeenCalled();
  });

  it("a sign-in approved on the shop ends with You are all set. and no cancel", async () => {
    const frame = await codeShown();
    frame.native.approve(codeOf(1));
    await advance(5_000);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("You are all set.");
    await advance(60_000);
    expect(frame.api.signInCancel).not.toHaveBeenCalled();
  });

  it("Back ends it, and Sign in again never shows the ended code, not even before the session is read again", async () => {
    const frame = await codeShown();
    back();
    signIn();
    expect(shownCodes()).toEqual([]);
    expect(screen.getByText(`Opening ${HOST} in your browser`)).toBeTruthy();
    await advance();
    expect(frame.api.signInCancel).toHaveBeenCalledTimes(1);
    expect(shownCodes()).toEqual([]);
    expect(frame.api.signInStart).toHaveBeenCalledTimes(2);
    frame.native.answerStart(2);
    await advance();
    await expectOneLiveShown(frame, [codeOf(1)]);
  });
});

describe("an approval on its way when the panel goes away still signs this PC in", () => {
  // Where the user goes while the poll that learns of the approval is on its way; the panel that
  // sent it goes away.
  const LEAVE = [
    ["Shop the sale from the welcome screen", async () => {}, () => press("Shop the sale")],
    [
      "the rail's Library from the account view",
      async () => {
        press("Shop the sale");
        await advance();
        press("Sign in");
        await advance();
      },
      () => press(/^Library/),
    ],
  ];
  // The answer reaches the page after the panel went away, or reaches it first and is read only
  // after the panel went away (the click lands before the page reads the answer).
  const ORDERS = [
    ["the panel goes, then the answer comes", (leave, native) => [leave(), native.answerPoll()]],
    ["the answer comes, then the panel goes", (leave, native) => [native.answerPoll(), leave()]],
  ];
  const CASES = LEAVE.flatMap(([where, reach, leave]) => ORDERS.map(([order, run]) => [where, order, reach, leave, run]));

  it.each(CASES)("%s, %s: the masthead shows the account and the library loads", async (_, __, reach, leave, run) => {
    const frame = await codeShown();
    await reach();
    expect(shownCodes()).toEqual([codeOf(1)]);
    frame.native.holdPolls();
    frame.native.approve(codeOf(1));
    await advance(5_000);
    expect(frame.native.heldPolls).toBe(1);
    expect(frame.api.library).not.toHaveBeenCalled();
    run(leave, frame.native);
    await advance();
    expect(shownCodes()).toEqual([]);
    expect(screen.getByTitle("ada@example.com").textContent).toContain("Ada");
    expect(frame.api.library).toHaveBeenCalled();
    expect(frame.api.signInCancel).not.toHaveBeenCalled();
  });
});

describe("a start that answers late, or never, blocks no later sign-in", () => {
  // First start unanswered; Back; Sign in again, unanswered too; Back; Skip, the account view, Sign
  // in: each start is sent at once, and the last one's code shows.
  async function twoLeftThenSignedInFromAccount() {
    const frame = mount();
    await advance();
    for (const n of [1, 2]) {
      signIn();
      await advance();
      expect(frame.api.signInStart).toHaveBeenCalledTimes(n);
      expect(screen.getByText(`Opening ${HOST} in your browser`)).toBeTruthy();
      back();
      await advance();
    }
    press("Skip this and browse the store");
    await advance();
    press("Sign in");
    await advance();
    signIn();
    await advance();
    expect(frame.api.signInStart).toHaveBeenCalledTimes(3);
    return frame;
  }

  it.each([
    ["never", []],
    ["before the last one, in order", [1, 2]],
    ["after the last one, in order", [3, 1, 2]],
    ["after the last one, the other way round", [3, 2, 1]],
    ["one before and one after the last one", [2, 3, 1]],
  ])("the two left starts answer %s: one live sign-in, its code shown", async (_, order) => {
    const frame = await twoLeftThenSignedInFromAccount();
    for (const n of order) {
      frame.native.answerStart(n);
      await advance();
    }
    if (!order.includes(3)) {
      frame.native.answerStart(3);
      await advance();
    }
    // A left start that stored its sign-in over the shown one is ended and the shown one started
    // again: the newest start is the one to answer.
    const last = frame.api.signInStart.mock.calls.length;
    if (last > 3) {
      expect(shownCodes()).not.toContain(codeOf(1));
      frame.native.answerStart(last);
      await advance();
    }
    await expectOneLiveShown(frame, [codeOf(1), codeOf(2)]);
    expect(frame.api.signInStart.mock.calls.at(-1)).toEqual(frame.api.signInStart.mock.calls[2]);
  });

  it("a left start that answers while the wanted one fails is ended; the next sign-in shows its own code", async () => {
    const frame = await twoLeftThenSignedInFromAccount();
    frame.native.answerStart(1);
    await advance();
    frame.native.failStart(3);
    frame.native.failStart(2);
    await advance();
    expect(frame.native.pending).toBeNull();
    expect(screen.getByText("Offline")).toBeTruthy();
    expect(shownCodes()).toEqual([]);
    signIn();
    await advance();
    frame.native.answerStart(4);
    await advance();
    await expectOneLiveShown(frame, [codeOf(1)]);
  });
});

describe("the keyboard's focus through the first start", () => {
  const focused = () => document.activeElement;
  // Pressed as a keyboard user does: the button holds the focus as it is pressed.
  const pressFocused = (name) => {
    const button = screen.getByRole("button", { name });
    button.focus();
    fireEvent.click(button);
  };
  const code = (n) => screen.getByText(codeOf(n)).closest("p");

  it("into the sign-in, onto its code, back to the ways in, then the store's heading", async () => {
    const frame = mount();
    await advance();
    pressFocused(`Sign in on ${HOST}`);
    await advance();
    expect(focused()).toBe(screen.getByText(`Opening ${HOST} in your browser`));
    frame.native.answerStart(1);
    await advance();
    expect(focused()).toBe(code(1));
    pressFocused("Back");
    await advance();
    expect(focused()).toBe(screen.getByRole("button", { name: `Sign in on ${HOST}` }));
    pressFocused("Skip this and browse the store");
    await advance();
    expect(focused()).toBe(screen.getByRole("heading", { level: 1, name: "Go beyondthe ordinary." }));
  });

  it("approved on the shop: onto Open your library, then the library's heading", async () => {
    const frame = await codeShown();
    code(1).focus();
    frame.native.approve(codeOf(1));
    await advance(5_000);
    expect(focused()).toBe(screen.getByRole("button", { name: "Open your library" }));
    pressFocused("Open your library");
    await advance();
    expect(focused()).toBe(screen.getByRole("heading", { level: 1, name: "Library" }));
  });
});
