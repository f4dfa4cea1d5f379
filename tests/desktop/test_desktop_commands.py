"""The desktop commands through the harness: their answers, their refusals and what they leave
on disk (settings, the launch agent, what was opened)."""
import json
import os
import socket
import stat
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from harness import Harness  # noqa: E402
from https_server import HttpsServer, make_certificate  # noqa: E402

BINARY = os.environ["MANAGER_HARNESS"]
APP_INFO_KEYS = ["platform", "version", "shop_url", "data_dir", "log_file", "debug", "fixtures", "dev_keys",
                 "staging", "pc_name", "first_run"]
STATE_KEYS = ["start_with_windows", "startup_blocked", "startup_allowed", "close_to_tray", "desktop_shortcut",
              "shortcut_allowed"]


def state(start=False, tray=False):
    return dict(zip(STATE_KEYS, [start, False, True, tray, False, False]))


class DesktopCommands(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = Path(self.tmp.name) / "home"
        self.home.mkdir()
        self.app_dir = self.home / "Library" / "Application Support" / "DarodeVev" / "Manager"
        # An opener that records its arguments and fails, as xdg-open does, for what does not exist.
        self.opened = Path(self.tmp.name) / "opened.txt"
        self.opener = Path(self.tmp.name) / "opener"
        self.opener.write_text(
            "#!/bin/sh\n"
            f"printf '%s\\n' \"$*\" >> '{self.opened}'\n"
            "[ -e \"$1\" ] || exit 2\n")
        self.opener.chmod(self.opener.stat().st_mode | stat.S_IEXEC)
        self.env = {"XDG_CONFIG_HOME": str(Path(self.tmp.name) / "config")}

    def tearDown(self):
        self.tmp.cleanup()

    def harness(self, *flags):
        return Harness(BINARY, self.home, "--opener", str(self.opener), *flags, env=self.env)

    def settings(self):
        return json.loads((self.app_dir / "settings.json").read_text())

    def opened_lines(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def test_app_info(self):
        with self.harness() as h:
            info = h.call("app_info")["value"]
            self.assertEqual(list(info), APP_INFO_KEYS)
            self.assertEqual(info["platform"], "macos")
            self.assertEqual(info["version"], "0.2.38")
            self.assertEqual(info["shop_url"], "https://www.darodevevstore.com")
            self.assertEqual(info["data_dir"], str(self.app_dir))
            self.assertEqual(info["log_file"], str(self.app_dir / "manager.log"))
            self.assertEqual([info[k] for k in ["debug", "fixtures", "dev_keys", "staging"]], [False] * 4)
            self.assertEqual(info["pc_name"], socket.gethostname())
            self.assertTrue(info["first_run"])
            # First start done: setup_done stores it, and the log says so.
            self.assertEqual(h.call("setup_done"), {"id": 2, "ok": True, "value": None})
            self.assertFalse(h.call("app_info")["value"]["first_run"])
        self.assertTrue(self.settings()["setup_done"])
        self.assertIn("INFO  first-start setup done\n", (self.app_dir / "manager.log").read_text())

    def test_setup_done_that_cannot_save_is_an_io_error(self):
        self.app_dir.mkdir(parents=True)
        (self.app_dir / "settings.json").mkdir()  # the rename over it fails
        with self.harness() as h:
            answer = h.call("setup_done")
            self.assertFalse(answer["ok"])
            self.assertEqual(list(answer["error"]), ["kind", "message"])
            self.assertEqual(answer["error"]["kind"], "io")
            self.assertIn("(os error", answer["error"]["message"])

    def test_start_at_login(self):
        plist = self.home / "Library" / "LaunchAgents" / "vada.vovovevad.evereva.plist"
        entry = Path(self.env["XDG_CONFIG_HOME"]) / "autostart" / "vada.vovovevad.evereva.desktop"
        with self.harness() as h:
            self.assertEqual(h.call("desktop_state")["value"], state())
            self.assertEqual(h.call("desktop_set_startup", {"on": True})["value"], state(start=True))
            self.assertIn("<string>--autostart</string>", plist.read_text())
            self.assertIn(f"<string>{BINARY}</string>", plist.read_text())
            self.assertIn(f'Exec="{BINARY}" "--autostart"', entry.read_text())
            self.assertEqual(h.call("desktop_state")["value"], state(start=True))
            self.assertEqual(h.call("desktop_set_startup", {"on": False})["value"], state())
            self.assertFalse(plist.exists() or entry.exists())
            # The launch agent is the only record: settings.json is never written.
            self.assertFalse((self.app_dir / "settings.json").exists())
            # A folder that cannot be written: the service's own text, kind "io".
            (self.home / "Library" / "LaunchAgents").rmdir()
            (self.home / "Library" / "LaunchAgents").write_text("a file")
            answer = h.call("desktop_set_startup", {"on": True})
            self.assertEqual(answer["error"]["kind"], "io")
            self.assertIn("(os error", answer["error"]["message"])

    def test_tray_switch(self):
        with self.harness() as h:
            self.assertEqual(h.call("desktop_set_tray", {"on": True})["value"], state(tray=True))
            self.assertTrue(self.settings()["close_to_tray"])
            self.assertEqual(h.call("desktop_state")["value"], state(tray=True))
            self.assertEqual(h.call("desktop_set_tray", {"on": False})["value"], state())
            self.assertFalse(self.settings()["close_to_tray"])
            # On again: the same icon is made visible again.
            self.assertEqual(h.call("desktop_set_tray", {"on": True})["value"], state(tray=True))
        log = (self.app_dir / "manager.log").read_text()
        self.assertIn("INFO  close to the system tray on\n", log)
        self.assertIn("INFO  close to the system tray off\n", log)

    def test_tray_that_cannot_be_added_changes_nothing(self):
        with self.harness("--tray-error", "no status notifier") as h:
            answer = h.call("desktop_set_tray", {"on": True})
            self.assertEqual(answer["error"],
                             {"kind": "io", "message": "the tray icon could not be added: no status notifier"})
            self.assertFalse((self.app_dir / "settings.json").exists())
            self.assertEqual(h.call("desktop_state")["value"], state())

    def test_desktop_shortcut_is_refused_either_way(self):
        with self.harness() as h:
            for on in (True, False):
                self.assertEqual(h.call("desktop_set_shortcut", {"on": on})["error"], {
                    "kind": "io",
                    "message": "could not change the desktop shortcut: "
                               "desktop shortcuts can be changed in the installed Windows Manager"})

    def test_open_folder(self):
        log = self.app_dir / "manager.log"
        with self.harness() as h:
            self.assertEqual(h.call("open_folder", {"which": "logs"})["error"],
                             {"kind": "invalid", "message": "unknown folder"})
            self.assertEqual(h.call("open_folder", {"which": "data"})["value"], None)
            self.assertEqual(h.call("open_folder", {"which": "log"})["value"], None)
        self.assertEqual(self.opened_lines(), [str(self.app_dir), str(log)])

    def test_open_folder_failures(self):
        # "log" before any log exists: the opener's own failure. The harness logs from the start,
        # so the log is taken away underneath it.
        with self.harness() as h:
            log = self.app_dir / "manager.log"
            h.call("desktop_state")  # the harness is up and has opened its log
            log.unlink()
            answer = h.call("open_folder", {"which": "log"})
            self.assertEqual(answer["error"], {"kind": "io", "message": f"could not open {log}: exit status: 2"})
            self.assertFalse(log.exists())

    def test_open_installed(self):
        sim = Path(self.tmp.name) / "X-Plane 12" / "Aircraft"
        (sim / "One").mkdir(parents=True)
        (sim / "a.txt").write_text("")
        records = [
            {"slug": "one", "version": "1", "kind": "zip", "target": str(sim), "placed": ["One"], "path": "p",
             "installed_at": 1},
            {"slug": "two", "version": "1", "kind": "zip", "target": str(sim), "placed": ["One", "a.txt"],
             "path": "p", "installed_at": 1},
            {"slug": "file", "version": "1", "kind": "zip", "target": str(sim), "placed": ["a.txt"], "path": "p",
             "installed_at": 1},
            {"slug": "setup", "version": "1", "kind": "installer", "path": "p", "installed_at": 1},
        ]
        self.app_dir.mkdir(parents=True)
        (self.app_dir / "installed.json").write_text(json.dumps({"products": records}))
        with self.harness() as h:
            for slug in ["one", "two", "file"]:
                self.assertEqual(h.call("open_installed", {"slug": slug})["value"], None)
            self.assertEqual(h.call("open_installed", {"slug": "missing"})["error"],
                             {"kind": "invalid", "message": "not installed by the Manager"})
            self.assertEqual(h.call("open_installed", {"slug": "setup"})["error"],
                             {"kind": "invalid", "message": "its own setup program chose where it went"})
        self.assertEqual(self.opened_lines(), [str(sim / "One"), str(sim), str(sim)])

    def test_argument_errors_are_the_shells_text(self):
        with self.harness() as h:
            cases = [
                ("desktop_set_tray", {"on": "true"},
                 'invalid args `on` for command `desktop_set_tray`: invalid type: string "true", expected a boolean'),
                ("desktop_set_startup", {},
                 "invalid args `on` for command `desktop_set_startup`: "
                 "command desktop_set_startup missing required key on"),
                ("open_folder", {"which": None},
                 "invalid args `which` for command `open_folder`: invalid type: null, expected a string"),
                ("open_installed", {"slug": 3},
                 "invalid args `slug` for command `open_installed`: invalid type: integer `3`, expected a string"),
            ]
            for cmd, args, text in cases:
                self.assertEqual(h.call(cmd, args)["error"], text)
            self.assertEqual(h.call("app_info ")["error"], "Command app_info  not found")
        self.assertEqual(self.opened_lines(), [])


def proc_state(pid):
    """The process's state letter ("S", "Z", ...) and its parent, or None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1])


def zombie_children(parent):
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            state = proc_state(entry.name)
            if state and state[1] == parent and state[0] == "Z":
                found.append(int(entry.name))
    return found


def connections_to(pid, port):
    """The established TCP connections to `port` on loopback that process `pid` holds open."""
    established = set()
    for line in Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if int(fields[2].split(":")[1], 16) == port and fields[3] == "01":
            established.add(f"socket:[{fields[9]}]")
    held = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            held.add(os.readlink(fd))
        except FileNotFoundError:
            pass
    return established & held


def wait_until(condition, what, limit=300):
    """Polls `condition` until it holds; the limit only keeps a broken build from hanging."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"never happened: {what}")
        time.sleep(0.05)


class AnOpenerThatStays(unittest.TestCase):
    """An opener that stays open as a browser run by xdg-open does, until the test lets it end (or
    ten minutes pass): every command that opens something answers while it still runs."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        root = Path(self.tmp.name)
        self.home = root / "home"
        self.home.mkdir()
        self.log = self.home / "Library" / "Application Support" / "DarodeVev" / "Manager" / "manager.log"
        self.pids = root / "pids"
        self.release = root / "release"
        self.opener = root / "browser"
        self.opener.write_text(
            "#!/bin/sh\n"
            "exec 2>/dev/null\n"
            f"echo $$ >> '{self.pids}'\n"
            "i=0\n"
            f"while [ ! -e '{self.release}' ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done\n"
            "exit 3\n")
        self.opener.chmod(0o755)
        self.cert, key = make_certificate(root)
        self.shop = HttpsServer(self.cert, key, keep_alive=True)
        self.shop.answers["/api/desktop/auth/start"] = (200, json.dumps({
            "device_code": "d", "user_code": "ABCD-EFGH", "verify_url": self.shop.url("/device"),
            "interval": 5, "expires_in": 600}).encode())

    def tearDown(self):
        self.release.touch()
        self.shop.close()
        self.tmp.cleanup()

    def harness(self, opener=None):
        return Harness(BINARY, self.home, "--shop", self.shop.url(""), "--ca", self.cert,
                       "--opener", str(opener or self.opener))

    def running(self):
        """The stand-ins started so far, each still running (not ended, not a zombie)."""
        pids = [int(line) for line in self.pids.read_text().split()] if self.pids.exists() else []
        for pid in pids:
            state = proc_state(pid)
            self.assertIsNotNone(state, f"stand-in {pid} ended")
            self.assertNotEqual(state[0], "Z", f"stand-in {pid} ended")
        return pids

    def test_answers_while_the_opened_program_runs_and_reaps_it_when_it_ends(self):
        calls = [
            ("open_in_browser", {"path": "/p/x"}, None),
            ("open_folder", {"which": "data"}, None),
            ("sign_in_start", {}, "ABCD-EFGH"),
        ]
        with self.harness() as h:
            for n, (cmd, args, code) in enumerate(calls, start=1):
                answer = h.call(cmd, args, timeout=300)  # the stand-in stays 600 s
                self.assertTrue(answer["ok"], answer)
                if code:
                    self.assertEqual(answer["value"]["user_code"], code)
                # Answered while the stand-in it started is still open: it has not been let go.
                self.assertFalse(self.release.exists())
                self.assertEqual(len(self.running()), n)
            # The next call is answered as ever, and every stand-in still runs.
            self.assertTrue(h.call("desktop_state")["ok"])
            self.assertEqual(len(self.running()), len(calls))

            # Let go, each ends with status 3: reaped, no zombie left, the status logged.
            self.release.touch()
            warning = "WARN  the opener ended later with exit status: 3\n"
            wait_until(lambda: self.log.read_text().count(warning) == len(calls), "three warnings")
            self.assertEqual(zombie_children(h.proc.pid), [])
            for pid in [int(line) for line in self.pids.read_text().split()]:
                wait_until(lambda: proc_state(pid) is None, f"stand-in {pid} gone")
            self.assertEqual(h.close(), 0)

    def test_quitting_leaves_the_opened_program_running(self):
        with self.harness() as h:
            self.assertTrue(h.call("open_in_browser", {"path": "/p/x"})["ok"])
            self.assertEqual(h.close(), 0)
        (pid,) = self.running()
        self.release.touch()
        wait_until(lambda: proc_state(pid) is None or proc_state(pid)[0] == "Z", "the stand-in ends")

    def test_the_opened_program_inherits_only_the_standard_streams(self):
        # The opened program may be the browser, open for hours: whatever it inherits stays open as
        # long, the Manager's kept-alive connections to the shop among them. This one lists its
        # descriptors (the listing's own is closed again by the time they are looked at).
        root = Path(self.tmp.name)
        listed = root / "descriptors.json"
        lister = root / "lister"
        lister.write_text(
            f"#!{sys.executable}\n"
            "import json, os\n"
            "names = os.listdir('/proc/self/fd')\n"
            "held = {n: os.readlink(f'/proc/self/fd/{n}') for n in names if os.path.lexists(f'/proc/self/fd/{n}')}\n"
            f"with open('{listed}.tmp', 'w') as out:\n"
            "    json.dump(held, out)\n"
            f"os.rename('{listed}.tmp', '{listed}')\n")
        lister.chmod(0o755)
        for n in range(4):
            self.shop.answers[f"/api/search?q=q{n}"] = (200, b'{"items":[],"total":0}')
        with self.harness(lister) as h:
            # Calls at once, so that more than one connection is made and left open.
            for call in [h.send("search", {"q": f"q{n}"}) for n in range(4)]:
                self.assertTrue(h.wait(call)["ok"])
            self.assertNotEqual(connections_to(h.proc.pid, self.shop.server_address[1]), set())

            self.assertTrue(h.call("open_in_browser", {"path": "/p/x"})["ok"])
            wait_until(listed.exists, "the opened program's list")
            held = json.loads(listed.read_text())
            self.assertEqual(sorted(held, key=int), ["0", "1", "2"], held)
            self.assertEqual(h.close(), 0)

    def test_an_opener_that_fails_at_once_is_the_io_error(self):
        root = Path(self.tmp.name)
        failing = root / "failing"
        failing.write_text("#!/bin/sh\nexit 4\n")
        failing.chmod(0o755)
        cases = [
            (failing, "could not open the browser: exit status: 4"),
            (root / "missing", "could not open the browser: No such file or directory (os error 2)"),
        ]
        for opener, text in cases:
            with self.subTest(opener=opener.name), self.harness(opener) as h:
                self.assertEqual(h.call("open_in_browser", {"path": "/p/x"})["error"], {"kind": "io", "message": text})
                self.assertEqual(h.close(), 0)


if __name__ == "__main__":
    unittest.main()
