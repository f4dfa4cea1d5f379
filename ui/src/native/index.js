// The page's only road to the native side: commands by name with a JSON object of arguments, and
// the native side's events.
//
// A call answers the command's JSON value or fails with what the native side refused it with: a
// CommandError object {kind, message}, or the shell's own text for an unknown name or unreadable
// arguments.

function channel() {
  const handler = window.webkit?.messageHandlers?.manager;
  if (!handler) throw new Error("the Manager's native side is not reachable from this page");
  return handler;
}

export async function invoke(cmd, args = {}) {
  const text = await channel().postMessage({ cmd, args });
  const answer = JSON.parse(text);
  if (answer.ok) return answer.value;
  throw answer.error;
}

// Calls `handler(payload)` for each native event of that name; answers the function that stops
// listening.
export function listen(event, handler) {
  const type = `manager:${event}`;
  const listener = (e) => handler(e.detail);
  window.addEventListener(type, listener);
  return () => window.removeEventListener(type, listener);
}

// The window itself, as a title bar would reach it: the shell's own channel, apart from the
// Manager's commands. Each call answers whether the shell knows the operation; a page without the
// shell (a test) does nothing.
function windowOperation(name) {
  const handler = window.webkit?.messageHandlers?.managerWindow;
  if (!handler) return Promise.resolve(false);
  return Promise.resolve(handler.postMessage(name)).catch(() => false);
}

export const windowOps = {
  // Moves the window with the pointer from the button press being handled, until its release.
  startDragging: () => windowOperation("start-dragging"),
  toggleMaximize: () => windowOperation("toggle-maximize"),
  minimize: () => windowOperation("minimize"),
  close: () => windowOperation("close"),
};

const orNull = (value) => (value === undefined ? null : value);

// One method per command; every screen calls the native side through these.
export const api = {
  appInfo: () => invoke("app_info"),
  setupDone: () => invoke("setup_done"),
  catalog: () => invoke("catalog"),
  search: (q) => invoke("search", { q }),
  listing: (slug) => invoke("listing", { slug }),
  session: () => invoke("session_state"),
  sessionRefresh: () => invoke("session_refresh"),
  signInStart: ({ intent, via, email } = {}) =>
    invoke("sign_in_start", { intent: orNull(intent), via: orNull(via), email: orNull(email) }),
  migrationAccount: (email, code) => invoke("migration_account", { email, code: orNull(code) }),
  signInPoll: () => invoke("sign_in_poll"),
  signInCancel: () => invoke("sign_in_cancel"),
  signOut: () => invoke("sign_out"),
  signOutState: () => invoke("sign_out_state"),
  library: () => invoke("library"),
  installed: () => invoke("installed_products"),
  installPlan: (slug) => invoke("install_plan", { slug }),
  pickAppInstallLocation: (slug) => invoke("pick_app_install_location", { slug }),
  installProductAtLocation: (slug) => invoke("install_product_at_location", { slug }),
  installProduct: (slug, sim) => invoke("install_product", { slug, sim: orNull(sim) }),
  installCancel: (slug) => invoke("install_cancel", { slug }),
  uninstallProduct: (slug) => invoke("uninstall_product", { slug }),
  appStatus: (slug, askFeed = true) => invoke("app_status", { slug, askFeed }),
  appLaunch: (slug) => invoke("app_launch", { slug }),
  appsState: () => invoke("apps_state"),
  appsCheck: (install) => invoke("apps_check", { install }),
  appsSetAuto: (on) => invoke("apps_set_auto", { on }),
  installLocations: () => invoke("install_locations"),
  pickInstallLocation: (sim) => invoke("pick_install_location", { sim }),
  clearInstallLocation: (sim) => invoke("clear_install_location", { sim }),
  desktopState: () => invoke("desktop_state"),
  desktopSetStartup: (on) => invoke("desktop_set_startup", { on }),
  desktopSetTray: (on) => invoke("desktop_set_tray", { on }),
  desktopSetShortcut: (on) => invoke("desktop_set_shortcut", { on }),
  openInstalled: (slug) => invoke("open_installed", { slug }),
  productLook: (slug) => invoke("product_look", { slug }),
  productLaunch: (slug) => invoke("product_launch", { slug }),
  updateState: () => invoke("update_state"),
  updateCheck: () => invoke("update_check"),
  updateInstall: () => invoke("update_install"),
  reportState: () => invoke("report_state"),
  reportSetEnabled: (on) => invoke("report_set_enabled", { on }),
  openInBrowser: (path) => invoke("open_in_browser", { path }),
  openFolder: (which) => invoke("open_folder", { which }),
};
