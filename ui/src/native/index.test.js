import { afterEach, describe, expect, it } from "vitest";
import { api, windowOps } from "./index.js";

// A stand-in for the native channel that records each message and answers with `reply`.
function channel(reply) {
  const sent = [];
  window.webkit = {
    messageHandlers: {
      manager: { postMessage: async (message) => (sent.push(message), JSON.stringify(reply(message))) },
    },
  };
  return sent;
}

afterEach(() => {
  delete window.webkit;
});

describe("command wrapper", () => {
  it.each([
    ["signInStart", [], { cmd: "sign_in_start", args: { intent: null, via: null, email: null } }],
    ["signInStart", [{ via: "email", email: "a@b.c" }], { cmd: "sign_in_start", args: { intent: null, via: "email", email: "a@b.c" } }],
    ["installProduct", ["ace"], { cmd: "install_product", args: { slug: "ace", sim: null } }],
    ["appStatus", ["ace"], { cmd: "app_status", args: { slug: "ace", askFeed: true } }],
    ["appStatus", ["ace", false], { cmd: "app_status", args: { slug: "ace", askFeed: false } }],
    ["migrationAccount", ["a@b.c"], { cmd: "migration_account", args: { email: "a@b.c", code: null } }],
    ["installed", [], { cmd: "installed_products", args: {} }],
  ])("%s sends its command with the listed arguments", async (method, args, expected) => {
    const sent = channel(() => ({ ok: true, value: null }));
    await api[method](...args);
    expect(sent).toEqual([expected]);
  });

  it("yields the value and fails with the native CommandError", async () => {
    channel(({ cmd }) =>
      cmd === "app_info" ? { ok: true, value: { version: "1" } } : { ok: false, error: { kind: "network", message: "down" } },
    );
    await expect(api.appInfo()).resolves.toEqual({ version: "1" });
    await expect(api.catalog()).rejects.toEqual({ kind: "network", message: "down" });
  });
});

describe("window operations", () => {
  it("post their names to the shell's own window channel, never to the command channel", async () => {
    const posted = [];
    const commands = [];
    window.webkit = {
      messageHandlers: {
        manager: { postMessage: async (m) => (commands.push(m), "{}") },
        managerWindow: { postMessage: async (name) => (posted.push(name), true) },
      },
    };
    await windowOps.startDragging();
    await windowOps.toggleMaximize();
    await windowOps.minimize();
    await expect(windowOps.close()).resolves.toBe(true);
    expect(posted).toEqual(["start-dragging", "toggle-maximize", "minimize", "close"]);
    expect(commands).toEqual([]);
  });

  it("do nothing without the shell", async () => {
    await expect(windowOps.startDragging()).resolves.toBe(false);
  });
});
