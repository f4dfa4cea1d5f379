"""The self-update through the harness: its feed, key and program-folder flags, the real dispatcher,
a package made by tar and signed by the real minisign tool, served over HTTPS on loopback."""
import base64
import json
import os
import platform
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from harness import Harness  # noqa: E402
from https_server import HttpsServer, make_certificate  # noqa: E402

BINARY = os.environ["MANAGER_HARNESS"]
RESTART_EXIT_CODE = 3


def run(*argv, cwd=None):
    subprocess.run(argv, check=True, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


class UpdateThroughTheHarness(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.TemporaryDirectory()
        k = Path(cls.keys.name)
        run("minisign", "-G", "-f", "-W", "-p", str(k / "ours.pub"), "-s", str(k / "ours.key"))
        cls.pubkey = base64.b64encode((k / "ours.pub").read_bytes()).decode()
        cls.cert, key = make_certificate(k)
        cls.server = HttpsServer(cls.cert, key)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.keys.cleanup()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name)
        self.home = self.root / "home"
        self.home.mkdir()
        self.program = self.root / "programs" / "DarodeVev Manager"
        self.program.mkdir(parents=True)
        (self.program / "version").write_text("0.2.38")
        self.marker = self.root / "restarted"
        self.server.answers.clear()
        self.server.gates.clear()
        self.server.asked.clear()
        self.feed_path = f"/shop-manager/macos/{platform.machine()}/latest.json"

    def tearDown(self):
        self.tmp.cleanup()

    def offer(self, version):
        new = self.root / "new" / f"DarodeVev Manager {version}"
        new.mkdir(parents=True)
        (new / "version").write_text(version)
        package = self.root / "update.tar.gz"
        run("tar", "-czf", str(package), "-C", str(new.parent), new.name)
        run("minisign", "-S", "-s", str(Path(self.keys.name) / "ours.key"), "-m", str(package), "-t", version)
        feed = {"version": version, "notes": "Faster installs", "url": self.server.url("/update.tar.gz"),
                "signature": base64.b64encode(Path(str(package) + ".minisig").read_bytes()).decode()}
        self.server.answers[self.feed_path] = (200, json.dumps(feed).encode())
        self.server.answers["/update.tar.gz"] = (200, package.read_bytes())

    def harness(self, *extra):
        return Harness(BINARY, self.home, "--ca", self.cert,
                       "--update-feed", self.server.url("/shop-manager/macos/{{arch}}/latest.json"),
                       "--update-key", self.pubkey, "--restart-marker", str(self.marker), *extra)

    def states(self, h):
        return [e["payload"] for e in h.events if e["event"] == "update-state"]

    def test_check_asks_the_given_feed_for_this_architecture(self):
        self.offer("0.2.39")
        with self.harness() as h:
            answer = h.call("update_check")
            self.assertTrue(answer["ok"])
            self.assertEqual(answer["value"]["status"], "available")
            self.assertEqual(answer["value"]["version"], "0.2.39")
            self.assertEqual(answer["value"]["notes"], "Faster installs")
            self.assertEqual(self.server.asked, [self.feed_path])
            self.assertEqual([s["seq"] for s in self.states(h)], [1, 2])
            self.assertEqual(h.close(), 0)

    def test_an_install_replaces_the_given_folder_and_ends_in_the_restart(self):
        self.offer("0.2.39")
        with self.harness("--update-dir", str(self.program)) as h:
            self.assertEqual(h.call("update_state")["value"]["seq"], 0)
            install = h.send("update_install")
            self.assertEqual(h.proc.wait(60), RESTART_EXIT_CODE)
            h.close()
            self.assertTrue(self.marker.exists())
            self.assertEqual((self.program / "version").read_text(), "0.2.39")
            self.assertEqual(sorted(p.name for p in self.program.parent.iterdir()), ["DarodeVev Manager"])
            with self.assertRaises(TimeoutError):
                h.wait(install, timeout=0.1)
            statuses = [s["status"] for s in self.states(h)]
            self.assertEqual(statuses[:3], ["checking", "checking", "available"])
            self.assertEqual(statuses[-1], "installing")
            self.assertTrue(all(s["holding"] for s in self.states(h)))

    def test_without_a_program_folder_an_install_replaces_nothing(self):
        self.offer("0.2.39")
        with self.harness() as h:
            answer = h.call("update_install")
            self.assertEqual(answer["error"],
                             {"kind": "io", "message": "no program folder is set up to receive updates"})
            self.assertEqual(h.call("update_state")["value"]["holding"], False)
            self.assertEqual(h.close(), 0)
        self.assertFalse(self.marker.exists())
        self.assertEqual((self.program / "version").read_text(), "0.2.38")

    def test_a_second_install_at_once_is_refused(self):
        self.offer("0.2.39")
        self.server.answers["/update.tar.gz"] = (503, b"")
        gate = self.server.gates["/update.tar.gz"] = threading.Event()
        with self.harness("--update-dir", str(self.program)) as h:
            first = h.send("update_install")
            h.wait_event(lambda e: e["event"] == "update-state" and e["payload"]["status"] == "downloading")
            second = h.call("update_install")
            self.assertEqual(second["error"],
                             {"kind": "io", "message": "an update operation is already in progress"})
            gate.set()
            answer = h.wait(first)
            self.assertEqual(answer["error"]["message"], "Download request failed with status: 503")
            self.assertEqual(h.close(), 0)
        self.assertEqual((self.program / "version").read_text(), "0.2.38")

if __name__ == "__main__":
    unittest.main()
