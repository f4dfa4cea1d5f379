// Stand-ins for the native side in page tests: a command wrapper whose every method is a spy with a
// typical answer, an event source the test fires by hand, window operations that only record, and
// an in-memory storage.
import { act } from "@testing-library/react";
import { vi } from "vitest";

export const APP_INFO = {
  platform: "macos",
  version: "0.2.38",
  shop_url: "https://www.darodevevstore.com",
  data_dir: "/home/u/Library/Application Support/DarodeVev/Manager",
  log_file: "/home/u/Library/Application Support/DarodeVev/Manager/manager.log",
  debug: false,
  fixtures: false,
  dev_keys: false,
  staging: false,
  pc_name: "this Mac",
  first_run: false,
};

export const SIGNED_OUT = { signed_in: false, email: null, name: null, avatar: null, since: null, pending: null };
export const SIGNED_IN = {
  signed_in: true,
  email: "ada@example.com",
  name: "Ada",
  avatar: null,
  since: 1_700_000_000,
  pending: null,
};

const ANSWERS = {
  appInfo: () => APP_INFO,
  setupDone: () => null,
  catalog: () => ({ products: [], event: null, source: "live", fetched_at: 1 }),
  search: () => [],
  // A listing page waits until the test answers it.
  listing: () => new Promise(() => {}),
  session: () => SIGNED_OUT,
  sessionRefresh: () => SIGNED_OUT,
  signInStart: () => ({ user_code: "ABCD-EFGH", verify_url: "https://shop/verify", expires_at: 2e9 }),
  signInPoll: () => ({ status: "pending", email: null, retry_in: 2 }),
  signInCancel: () => null,
  signOut: () => null,
  signOutState: () => ({ removed: true, held: true, message: null }),
  library: () => ({ items: [], source: "live", fetched_at: 1 }),
  installed: () => [],
  appsState: () => ({ enabled: true, checked_at: null, busy: false, apps: [] }),
  updateState: () => ({ status: "up-to-date", current: "0.2.38", holding: false, received: 0, seq: 3 }),
  updateInstall: () => null,
  openInBrowser: () => null,
};

// `answers` replaces the answer of a method: a value, or a function of the call's arguments whose
// value (or thrown error, or returned promise) is the answer.
export function fakeApi(answers = {}) {
  const api = {};
  for (const name of new Set([...Object.keys(ANSWERS), ...Object.keys(answers)])) {
    const answer = name in answers ? answers[name] : ANSWERS[name];
    api[name] = vi.fn(async (...args) => (typeof answer === "function" ? answer(...args) : answer));
  }
  return api;
}

// A promise the test settles when it wants.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

export function fakeEvents() {
  const handlers = new Map();
  const listen = vi.fn((name, handler) => {
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name).add(handler);
    return () => handlers.get(name).delete(handler);
  });
  const emit = (name, payload) =>
    act(async () => {
      for (const handler of handlers.get(name) ?? []) handler(payload);
    });
  return { listen, emit };
}

export const fakeWindowOps = () => ({
  startDragging: vi.fn(async () => true),
  toggleMaximize: vi.fn(async () => true),
  minimize: vi.fn(async () => true),
  close: vi.fn(async () => true),
});

export function memoryStorage(initial = {}) {
  const map = new Map(Object.entries(initial));
  return {
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => map.set(key, String(value)),
    removeItem: (key) => map.delete(key),
    map,
  };
}

// Lets timers (fake) and answered promises run.
export const advance = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

// The native side's sign-in as the shell keeps it: one pending sign-in at a time. A start stores its
// sign-in when it answers, in place of any other, and the test says when each start answers
// (`answerStart(n)`, in any order), fails (`failStart(n)`) or never does; a cancel ends whichever
// sign-in is held then; a poll asks about the one held and ends it once it is over (only that one);
// `approve(code)` approves a sign-in on the shop. After `holdPolls()` a poll is answered on the
// native side as it arrives (an approval saves the session there and then) but reaches the page only
// at `answerPoll()`, oldest first. `answers` goes to fakeApi; the session's answers report what is
// held. Start n (from 1) hands out the code `codeOf(n)`.
export function fakeSignIns() {
  const starts = [];
  let pending = null;
  let signedIn = false;
  const approved = new Set();
  const promptOf = (n) => ({ user_code: codeOf(n), verify_url: `https://shop/activate?c=${n}`, expires_at: 2e9 });
  const session = () => (signedIn ? { ...SIGNED_IN } : { ...SIGNED_OUT, pending });
  let holding = false;
  const heldPolls = [];
  const poll = () => {
    if (!pending) return { status: "none", email: null, retry_in: 0 };
    if (!approved.has(pending.user_code)) return { status: "pending", email: null, retry_in: 2 };
    pending = null;
    signedIn = true;
    return { status: "ok", email: SIGNED_IN.email, retry_in: 0 };
  };
  const started = (n) => {
    const start = starts[n - 1];
    if (!start || start.settled) throw new Error(`start ${n} was not sent or has answered`);
    start.settled = true;
    return start;
  };
  return {
    answers: {
      signInStart: (args) => {
        const start = { args, ...deferred() };
        starts.push(start);
        return start.promise;
      },
      signInCancel: () => {
        pending = null;
        return null;
      },
      signInPoll: () => {
        const answer = poll();
        if (!holding) return answer;
        const held = deferred();
        heldPolls.push(() => held.resolve(answer));
        return held.promise;
      },
      session,
      sessionRefresh: session,
    },
    answerStart(n) {
      pending = promptOf(n);
      started(n).resolve(promptOf(n));
    },
    failStart(n, error = { kind: "network", message: "the shop could not be reached" }) {
      started(n).reject(error);
    },
    approve: (code) => approved.add(code),
    holdPolls() {
      holding = true;
    },
    answerPoll() {
      if (heldPolls.length === 0) throw new Error("no poll is held");
      heldPolls.shift()();
    },
    get heldPolls() {
      return heldPolls.length;
    },
    get pending() {
      return pending;
    },
    get sent() {
      return starts.length;
    },
  };
}

export const codeOf = (n) => `CODE-${String(n).padStart(4, "0")}`;
