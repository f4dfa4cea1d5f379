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
