"""The real Manager in a real window: started under its own Xvfb screen (1280 by 800) inside a D-Bus
session, driven by WebKitWebDriver through the test build of the program (the same sources, with
automation allowed). Checks the window's size, the page and its policy, the command channel, events,
close-to-hide and a second launch (which hands over without asking the keychain), the update curtain
and the first start, and moving the window from the page; keeps screenshots under the build folder.

Environment: MANAGER_AUTOMATION_BIN (the test build), MANAGER_BIN (the Manager itself, for the second
launch), MANAGER_E2E_ARTIFACTS (where the screenshots go). Needs scripts/with-session.sh (a session bus
and the keyring that the second launch's test stops). The screen, driver and process handling are the end-to-end support's (support.py).
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import support  # noqa: E402
from support import WAIT, wait_for  # noqa: E402

AUTOMATION_BIN = os.environ["MANAGER_AUTOMATION_BIN"]
MANAGER_BIN = os.environ["MANAGER_BIN"]
TITLE = "DarodeVev Manager"
KEYCHAIN = "org.freedesktop.secrets"


def bus_call(method, *args):
    """A call to the session bus itself (never to the keychain); answers the printed reply."""
    return subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", f"org.freedesktop.DBus.{method}", *args],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=WAIT,
                          check=True).stdout


def keyring_pid():
    """The process that answers for the keychain on this session's bus: the run's gnome-keyring."""
    return int(re.search(r"uint32 (\d+)", bus_call("GetConnectionUnixProcessID", f"string:{KEYCHAIN}")).group(1))


def bus_names():
    """Every name on the session bus now; a connection made later has a unique name not among them."""
    return set(re.findall(r'string "([^"]*)"', bus_call("ListNames")))


class KeychainCalls:
    """Watches the session bus for calls to the keychain for as long as it is open. On leaving, it
    sends a call of its own to the keychain (not waiting for an answer) and waits until the watch saw
    it: every call that reached the bus before is then seen too, and the watch is shown to work.
    `senders` are the connections whose calls it saw, its own left out."""

    def __enter__(self):
        self.folder = tempfile.TemporaryDirectory()
        self.log = Path(self.folder.name) / "bus.log"
        with open(self.log, "w") as out:
            self.monitor = subprocess.Popen(
                ["dbus-monitor", "--session", f"type='method_call',destination='{KEYCHAIN}'"],
                stdout=out, stderr=subprocess.STDOUT)
        # A monitor loses its own name once the bus has made it one.
        wait_for("the bus watch is on", lambda: "member=NameLost" in self.log.read_text(errors="replace"))
        return self

    def __exit__(self, *failure):
        try:
            if failure[0] is None:
                subprocess.run(["dbus-send", "--session", "--type=method_call", f"--dest={KEYCHAIN}",
                                "/the/watch/ends", "org.freedesktop.DBus.Peer.Ping"], timeout=WAIT, check=True)
                wait_for("the watch saw its own call", lambda: "path=/the/watch/ends" in self.log.read_text())
            calls = re.findall(r"^method call .* sender=(\S+) -> .* path=(\S+?);", self.log.read_text(), re.M)
            self.senders = {sender for sender, path in calls if path != "/the/watch/ends"}
        finally:
            self.monitor.terminate()
            self.monitor.wait(timeout=WAIT)
            self.folder.cleanup()
        return False


class RealWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The released program's test build, without a shop, on a 1280 by 800 screen.
        cls.app = support.start("window", binary=AUTOMATION_BIN, sample_shop=False, screen=(1280, 800),
                                small_minimum=False)
        # Runs even when the rest of this setup fails.
        cls.addClassCleanup(cls.app.close)
        cls.driver = cls.app.driver
        cls.display = cls.app.display
        cls.home = cls.app.home
        cls.env = cls.app.env
        cls.driver_process = cls.app.driver_process
        # The page is up once the update curtain has lifted over the first start's welcome screen
        # (HOME is fresh, so app_info answers first_run).
        wait_for("the curtain lifted over the welcome screen", cls.page_ready)

    @classmethod
    def page_ready(cls):
        return cls.driver.script(
            "return document.querySelector('.curtain') === null"
            " && document.body.textContent.includes('First start');")

    def picture(self, name):
        """The page once its entrance animations have ended (the endless ones, such as a moving bar,
        keep going)."""
        self.app.picture(name.removesuffix(".png"))

    def emit(self, event, payload):
        """An event from the Manager's side, as its tasks send them (the test build's own handler)."""
        self.driver.script_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.managerTest.postMessage("
            "  {event: arguments[0], payload: arguments[1], count: 1}).then(() => done(true));",
            event, payload)

    def curtain_text(self):
        return self.driver.script("const c = document.querySelector('.curtain'); return c && c.textContent;")


    def main_window(self):
        windows = self.display.find(TITLE)
        self.assertEqual(len(windows), 1, "one main window")
        return windows[0]

    def test_1_window_takes_the_size_its_monitor_gives(self):
        # 1280 by 800 at scale 1: 1248 by 768, centred.
        self.assertEqual(self.display.attributes(self.main_window()),
                         {"x": 16, "y": 16, "width": 1248, "height": 768, "viewable": True})
        self.assertEqual(self.driver.script("return [innerWidth, innerHeight, document.title];"),
                         [1248, 768, TITLE])
        # Pictures once the page has painted its frame: two animation frames after its content.
        self.app.screenshot("manager-window")
        self.app.screen_png("manager-screen")

    def test_11_window_operations_are_known_only_by_their_whole_name(self):
        # The page posts an operation's name to the shell, which answers whether it knows it. A name
        # with a NUL in it is another name, and so is one that differs in case or by a blank.
        post = ("const done = arguments[arguments.length - 1];"
                "const name = arguments[0].replace('<NUL>', String.fromCharCode(0));"
                "window.webkit.messageHandlers.managerWindow.postMessage(name).then(done, e => done(String(e)));")
        window = self.main_window()
        before = self.display.attributes(window)
        for name in ["minimize<NUL>x", "close<NUL>", "toggle-maximize<NUL>", "Minimize", "minimize ", ""]:
            self.assertIs(self.driver.script_async(post, name), False, name)
        self.assertEqual(self.display.attributes(window), before, "no operation ran")
        # A known name still answers true (a move needs a held button, so this one does nothing).
        self.assertIs(self.driver.script_async(post, "start-dragging"), True)

    def test_2_page_comes_from_the_embedded_assets_under_the_policy(self):
        probe = (
            "const done = arguments[arguments.length - 1];"
            "const style = document.querySelector('style');"
            "document.addEventListener('securitypolicyviolation', e => done({"
            "  nonce: style.nonce, policy: e.originalPolicy, directive: e.violatedDirective,"
            "  ran: window.__injected === true, url: location.href,"
            "  background: getComputedStyle(document.body).backgroundColor}), {once: true});"
            "const s = document.createElement('script');"
            "s.textContent = 'window.__injected = true';"
            "document.head.appendChild(s);")
        first = self.driver.script_async(probe)
        self.assertEqual(first["url"], "manager://localhost/index.html")
        self.assertRegex(first["nonce"], r"^\d+$")
        self.assertFalse(first["ran"], "an inline script the page did not carry must not run")
        self.assertTrue(first["directive"].startswith("script-src"))
        policy = first["policy"]
        self.assertIn(f"'nonce-{first['nonce']}'", policy)
        self.assertRegex(policy, r"script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='")
        self.assertIn("connect-src 'none'", policy)
        self.assertIn("object-src 'none'", policy)
        # The inline style of the page ran under its nonce.
        self.assertEqual(first["background"], "rgb(10, 9, 17)")
        # A fresh nonce on every load.
        self.driver.call("POST", "/refresh", {})
        wait_for("the page loaded again", self.page_ready)
        second = self.driver.script_async(probe)
        self.assertNotEqual(second["nonce"], first["nonce"])
        self.assertIn(f"'nonce-{second['nonce']}'", second["policy"])

    def test_3_commands_answer_through_the_channel(self):
        answer = self.driver.invoke("app_info")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["version"], "0.2.38")
        self.assertEqual(answer["value"]["platform"], "macos")
        self.assertEqual(answer["value"]["data_dir"],
                         str(self.home / "Library" / "Application Support" / "DarodeVev" / "Manager"))
        # A task command answers through the same channel.
        self.assertEqual(self.driver.invoke("desktop_set_shortcut", {"on": True})["error"]["kind"], "io")
        self.assertEqual(self.driver.invoke("Desktop_state"),
                         {"ok": False, "error": "Command Desktop_state not found"})
        self.assertEqual(self.driver.invoke("desktop_set_tray", {"on": "true"}), {
            "ok": False,
            "error": 'invalid args `on` for command `desktop_set_tray`: invalid type: string "true", expected a boolean'})
        self.assertEqual(self.driver.invoke("open_folder", {"which": "logs"}),
                         {"ok": False, "error": {"kind": "invalid", "message": "unknown folder"}})

    def test_4_events_reach_the_page_in_order(self):
        got = self.driver.script_async(
            "const done = arguments[arguments.length - 1];"
            "const seen = [];"
            "window.addEventListener('manager:update-state', e => {"
            "  seen.push(e.detail.n); if (seen.length === 40) done({seen, detail: e.detail}); });"
            "window.webkit.messageHandlers.managerTest.postMessage("
            "  {event: 'update-state', payload: {status: 'idle', seq: 7}, count: 40});")
        self.assertEqual(got["seen"], list(range(40)))
        self.assertEqual(got["detail"], {"status": "idle", "seq": 7, "n": 39})

    def test_5_close_hides_and_a_second_launch_shows_again(self):
        window = self.main_window()
        self.display.request_close(window)
        wait_for("the window hid", lambda: not self.display.attributes(window)["viewable"])
        self.assertEqual(self.driver.script("return document.visibilityState;"), "hidden")
        self.assertIsNone(self.driver_process.poll())
        # The process is still there, window and all.
        self.assertEqual(self.display.find(TITLE), [window])
        self.assertTrue(self.driver.invoke("desktop_state")["ok"])

        # The second launch hands over before anything reads the keychain, which may be locked (an
        # unlock prompt on an empty desktop) or stalled: with the keyring stopped for the whole
        # launch and until the window is back, the launch still ends, and no call of its reached
        # the keychain. The keyring goes on only after.
        keyring = keyring_pid()
        before = bus_names()
        os.kill(keyring, signal.SIGSTOP)
        try:
            with KeychainCalls() as calls:
                second = subprocess.run([MANAGER_BIN], env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, timeout=WAIT, check=False)
                self.assertEqual(second.returncode, 0, second.stdout.decode(errors="replace"))
                wait_for("the window showed again", lambda: self.display.attributes(window)["viewable"])
                wait_for("the page is visible again",
                         lambda: self.driver.script("return document.visibilityState;") == "visible")
            self.assertEqual(calls.senders - before, set(), "the second launch asked the keychain")
        finally:
            os.kill(keyring, signal.SIGCONT)
        self.assertEqual(self.display.find(TITLE), [window])
        self.app.screen_png("manager-after-second-launch")

    def test_6_folder_picker_runs_on_the_main_thread_while_the_page_stays_live(self):
        # Started without waiting: the call settles only once the dialog closes.
        self.driver.script(
            "window.__pick = null;"
            "window.webkit.messageHandlers.manager.postMessage({cmd: 'pick_install_location', args: {sim: 'xp12'}})"
            ".then(text => { window.__pick = JSON.parse(text); });")
        title = "Choose the X-Plane 12 folder the Manager installs into"
        dialog = wait_for("the folder picker opened", lambda: self.display.find(title))[0]
        wait_for("the folder picker is on screen", lambda: self.display.attributes(dialog)["viewable"])
        # The page still calls the Manager while the dialog is open.
        self.assertTrue(self.driver.invoke("app_info")["ok"])
        self.assertIsNone(self.driver.script("return window.__pick;"))
        self.display.request_close(dialog)
        answer = wait_for("the pick answered", lambda: self.driver.script("return window.__pick;"))
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(self.display.find(title), [])

    def test_7_update_curtain_and_first_start(self):
        # The first start's welcome screen, with a bare masthead: no search, no account button.
        wait_for("the welcome screen", self.page_ready)
        texts = self.driver.script("return document.body.textContent;")
        self.assertIn("Welcome. First, your account.", texts)
        self.assertIn("Skip this and browse the store", texts)
        self.assertIsNone(self.driver.script("return document.querySelector('[aria-label=\"Search the shop\"]');"))
        self.picture("manager-welcome.png")

        # The curtain comes back whenever the Manager checks, downloads or installs an update; the
        # test's numbers are far above the Manager's own, so its late events do not interfere.
        self.emit("update-state", {"status": "checking", "current": "0.2.38", "received": 0, "holding": True,
                                   "seq": 1000})
        wait_for("the curtain checks for updates", lambda: "Checking for updates" in (self.curtain_text() or ""))
        self.assertEqual(self.driver.script("return document.querySelector('.curtain').getAttribute('role');"),
                         "status")
        self.picture("manager-curtain.png")
        self.emit("update-state", {"status": "downloading", "current": "0.2.38", "version": "0.2.39",
                                   "received": 3145728, "total": 8388608, "holding": True, "seq": 1001})
        wait_for("the curtain shows the download",
                 lambda: "Downloading, 3.0 MB of 8.0 MB." in (self.curtain_text() or ""))
        self.assertIn("Downloading version 0.2.39", self.curtain_text())
        self.picture("manager-curtain-downloading.png")
        self.app.audit("the update curtain")
        self.emit("update-state", {"status": "up-to-date", "current": "0.2.38", "received": 0, "holding": False,
                                   "seq": 1002})
        wait_for("the curtain lifted again", self.page_ready)

    def test_8_masthead_moves_the_window(self):
        # A real press and drag on the masthead, as a user makes it; with no window manager on this
        # screen GDK moves the window itself under a grab window of its own.
        wait_for("the page is up", self.page_ready)
        window = self.main_window()
        start = self.display.attributes(window)
        grabs_before = set(self.display.mapped_input_only())
        x, y = start["x"] + 600, start["y"] + 36
        self.display.move_pointer(x, y)
        self.display.press()
        try:
            wait_for("the window move began",
                     lambda: set(self.display.mapped_input_only()) - grabs_before)
            for step in range(1, 5):
                self.display.move_pointer(x + 30 * step, y + 20 * step)
        finally:
            self.display.release()
        wait_for("the window followed the pointer", lambda: (
            lambda a: (a["x"], a["y"]) == (start["x"] + 120, start["y"] + 80))(self.display.attributes(window)))
        wait_for("the move ended", lambda: not (set(self.display.mapped_input_only()) - grabs_before))
        self.assertEqual(self.display.attributes(window)["width"], start["width"])
        self.app.screen_png("manager-moved")

    def test_9_leaving_the_first_start_shows_the_frame(self):
        wait_for("the page is up", self.page_ready)
        click = ("const el = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]);"
                 "el.click(); return true;")
        self.driver.script(click, "Skip this and browse the store")
        wait_for("the rail shows", lambda: self.driver.script(
            "return document.querySelector('nav[aria-label=\"Sections\"]') !== null;"))
        # Leaving the welcome screen ended the first start.
        wait_for("setup_done was called", lambda: self.driver.invoke("app_info")["value"]["first_run"] is False)
        texts = self.driver.script("return document.body.textContent;")
        self.assertIn("Version 0.2.38", texts)
        self.assertIsNotNone(self.driver.script("return document.querySelector('[aria-label=\"Search the shop\"]');"))
        self.picture("manager-frame.png")
        self.driver.script(click, "Account")
        wait_for("the account view shows the sign-in panel", lambda: "Sign in with your browser" in self.driver.script(
            "return document.body.textContent;"))
        self.picture("manager-account-signed-out.png")

    def test_10_the_migration_view_stays_hidden_and_asks_only_for_its_view(self):
        disabled = {"enabled": False, "eligible": False, "reason": "",
                    "journal": {"started": 0, "products": [], "verified": {}, "complete": False,
                                "guided_account": None},
                    "requested": False, "email_hint": None}
        gate = {"kind": "io", "message": "Migration is not enabled in this build."}
        signed_out = {"kind": "signed-out", "message": "sign in to see your library"}
        self.assertEqual(self.driver.invoke("migration_view"), {"ok": True, "value": disabled})
        for cmd, args, error in [("migration_guide", {"enabled": True}, gate),
                                 ("migration_account", {"email": "pilot@example.com", "code": None}, gate),
                                 ("migration_advance", {}, gate), ("migration_handoff_ready", {}, gate),
                                 ("migration_start", {}, signed_out), ("migration_finish", {}, signed_out)]:
            self.assertEqual(self.driver.invoke(cmd, args), {"ok": False, "error": error}, cmd)

        # The native side announces a hand-off; the view reads its view again and, as the gate is
        # closed, nothing else. A listener added now runs after the view's own, so every call the
        # view makes in answer has gone out by then.
        seen = self.driver.script_async(
            "const done = arguments[arguments.length - 1];"
            "const channel = window.webkit.messageHandlers.manager;"
            "const post = channel.postMessage.bind(channel);"
            "const calls = [];"
            "channel.postMessage = (message) => { calls.push(message.cmd); return post(message); };"
            "window.addEventListener('manager:migration-handoff', () => requestAnimationFrame(() =>"
            "  requestAnimationFrame(() => done({calls, drawn: document.querySelector("
            "    '[aria-label=\"Migration status\"], [aria-label=\"Move my setup\"]') !== null}))), {once: true});"
            "window.webkit.messageHandlers.managerTest.postMessage("
            "  {event: 'migration-handoff', payload: null, count: 1});")
        self.assertFalse(seen["drawn"], "nothing of the migration view is drawn")
        # It read its view again, once, and called no other migration command.
        self.assertEqual([c for c in seen["calls"] if c.startswith("migration_")], ["migration_view"])
        self.app.screenshot("manager-migration-hidden")
        self.app.audit("the frame with the migration view hidden")


if __name__ == "__main__":
    unittest.main(verbosity=2)
