"""The self-update through the harness: its feed, key and program-folder flags, the real dispatcher,
packages made by tar (or by Python's tarfile, for entries tar would not store) and signed by the real
minisign tool, served over HTTPS on loopback. Also a full disk (a tmpfs in namespaces of the
harness's own), a process killed in the middle of an install, and the start after it."""
import base64
import gzip
import io
import json
import os
import platform
import select
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from harness import Harness  # noqa: E402
from https_server import HttpsServer, make_certificate  # noqa: E402

BINARY = os.environ["MANAGER_HARNESS"]
RESTART_EXIT_CODE = 3
NOT_VERIFIED = "the update's signature did not verify, so it was not installed"
PROGRAM = "DarodeVev Manager"
NEW_TOP = "DarodeVev Manager 0.2.39"

# Runs the harness (its arguments follow) with a tmpfs of 4 MiB at $TEST_MOUNT holding the old program,
# in a user and a mount namespace of its own: the mount ends with the process and is seen from
# outside only through /proc/PID/root.
IN_TMPFS = r"""#!/bin/sh
exec unshare --map-root-user --mount sh -c '
  mount -t tmpfs -o size=4m tmpfs "$0" &&
  mkdir -p "$0/programs/DarodeVev Manager" &&
  printf 0.2.38 > "$0/programs/DarodeVev Manager/version" &&
  exec "$@"' "$TEST_MOUNT" "$TEST_HARNESS" "$@"
"""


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

    def offer(self, version, signed_as=None, holds=None, package_bytes=None):
        """Puts `version` on the feed: a package made by tar of a folder holding a `version` file with
        `holds` (the version itself unless given), or the given bytes, signed by our key with the
        trusted comment `signed_as` ("DarodeVev Manager <version>" unless given)."""
        package = self.root / "update.tar.gz"
        if package_bytes is None:
            new = self.root / "new" / f"DarodeVev Manager {holds or version}"
            new.mkdir(parents=True, exist_ok=True)
            (new / "version").write_text(holds or version)
            run("tar", "-czf", str(package), "-C", str(new.parent), new.name)
        else:
            package.write_bytes(package_bytes)
        comment = signed_as or f"DarodeVev Manager {version}"
        run("minisign", "-S", "-s", str(Path(self.keys.name) / "ours.key"), "-m", str(package), "-t", comment)
        feed = {"version": version, "notes": "Faster installs", "url": self.server.url("/update.tar.gz"),
                "signature": base64.b64encode(Path(str(package) + ".minisig").read_bytes()).decode()}
        self.server.answers[self.feed_path] = (200, json.dumps(feed).encode())
        self.server.answers["/update.tar.gz"] = (200, package.read_bytes())

    def beside(self, folder=None):
        """The names in the folder that holds the program folder."""
        return sorted(os.listdir(folder or self.program.parent))

    def log(self):
        path = self.home / "Library/Application Support/DarodeVev/Manager/manager.log"
        return path.read_text() if path.exists() else ""

    def harness(self, *extra, env=None):
        return Harness(BINARY, self.home, "--ca", self.cert,
                       "--update-feed", self.server.url("/shop-manager/macos/{{arch}}/latest.json"),
                       "--update-key", self.pubkey, "--restart-marker", str(self.marker), *extra, env=env)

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

    def test_a_release_is_installed_only_as_the_version_its_signature_names(self):
        cases = [
            ("an old release offered under a newer number", "0.2.99", "DarodeVev Manager 0.2.30", "0.2.30"),
            ("an old release offered far above", "9.9.9", "DarodeVev Manager 0.2.30", "0.2.30"),
            ("the running release offered as the next", "0.2.39", "DarodeVev Manager 0.2.38", "0.2.38"),
            ("another product signed with the same key", "0.2.39", "DarodeVev Helper 0.2.39", "0.2.39"),
            ("a signature that names no product", "0.2.39", "0.2.39", "0.2.39"),
        ]
        with self.harness("--update-dir", str(self.program)) as h:
            for what, offered, signed_as, holds in cases:
                with self.subTest(what):
                    self.offer(offered, signed_as=signed_as, holds=holds)
                    self.assertEqual(h.call("update_install")["error"], {"kind": "io", "message": NOT_VERIFIED})
                    state = h.call("update_state")["value"]
                    self.assertEqual((state["status"], state["message"]), ("error", NOT_VERIFIED))
                    self.assertEqual((self.program / "version").read_text(), "0.2.38")
                    self.assertEqual(self.beside(), [PROGRAM])
            self.assertEqual(h.close(), 0)
        self.assertFalse(self.marker.exists())
        self.assertIn('the update\'s signature is for "DarodeVev Manager 0.2.30", not for the offered '
                      '"DarodeVev Manager 0.2.99"', self.log())

    def test_entries_a_program_folder_never_holds_are_refused_by_name(self):
        def entry(name, kind, mode=0o644, data=b"", **fields):
            info = tarfile.TarInfo(f"{NEW_TOP}/{name}")
            info.type, info.mode, info.size = kind, mode, len(data)
            for key, value in fields.items():
                setattr(info, key, value)
            return info, data

        def package(*hostile):
            out = io.BytesIO()
            with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.GNU_FORMAT) as tar:
                for info, data in [entry("", tarfile.DIRTYPE, 0o755), entry("version", tarfile.REGTYPE, data=b"0.2.39"),
                                   *hostile, entry("after", tarfile.REGTYPE, data=b"x")]:
                    tar.addfile(info, io.BytesIO(data))
            return out.getvalue()

        def declaring(size):
            # A folder, then a header declaring `size` bytes and only the start of its data: the
            # entry is refused on its header, so nothing past that is read.
            huge = tarfile.TarInfo(f"{NEW_TOP}/huge")
            huge.size = size
            return gzip.compress(entry("", tarfile.DIRTYPE, 0o755)[0].tobuf(tarfile.GNU_FORMAT) +
                                 huge.tobuf(tarfile.GNU_FORMAT) + bytes(4096))

        never_holds = "which a program folder never holds"
        setid = "it asks for the setuid or setgid bit, which a program folder never needs"
        leads_out = "it is a link whose target is absolute or could lead out of the program folder"
        cases = [
            ("tty", package(entry("tty", tarfile.CHRTYPE, devmajor=5, devminor=0)),
             f"it is a character device, {never_holds}"),
            ("disk", package(entry("disk", tarfile.BLKTYPE, devmajor=8, devminor=0)),
             f"it is a block device, {never_holds}"),
            ("pipe", package(entry("pipe", tarfile.FIFOTYPE)), f"it is a FIFO, {never_holds}"),
            ("run", package(entry("run", tarfile.REGTYPE, 0o4755, b"#!/bin/sh\n")), setid),
            ("shared/", package(entry("shared", tarfile.DIRTYPE, 0o2775)), setid),
            ("etc", package(entry("etc", tarfile.SYMTYPE, 0o777, linkname="/etc")), leads_out),
            # Words of other failures in a name do not change what the user is told.
            ("minisign network notes",
             package(entry("minisign network notes", tarfile.SYMTYPE, 0o777, linkname="../../outside")), leads_out),
            ("huge", declaring((1 << 30) + 1), "with it the package would unpack to more than 1024 MiB"),
        ]
        with self.harness("--update-dir", str(self.program)) as h:
            for name, bytes_, why in cases:
                with self.subTest(name):
                    self.offer("0.2.39", package_bytes=bytes_)
                    message = f"the update package's entry {NEW_TOP}/{name} was not unpacked: {why}"
                    self.assertEqual(h.call("update_install")["error"], {"kind": "io", "message": message})
                    self.assertEqual(h.call("update_state")["value"]["message"], message)
                    self.assertEqual((self.program / "version").read_text(), "0.2.38")
                    self.assertEqual(self.beside(), [PROGRAM])
            self.assertEqual(h.close(), 0)
        self.assertFalse((self.root / "outside").exists())
        self.assertFalse(self.marker.exists())

    @staticmethod
    def can_mount_tmpfs(folder):
        return subprocess.run(["unshare", "--map-root-user", "--mount", "sh", "-c",
                               'mount -t tmpfs -o size=1m tmpfs "$0"', str(folder)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def test_a_full_disk_while_unpacking_keeps_the_program_and_names_the_disk(self):
        mount = self.root / "disk"
        mount.mkdir()
        if not self.can_mount_tmpfs(mount):
            self.skipTest("no tmpfs can be mounted in a namespace here")
        wrapper = self.root / "in-tmpfs.sh"
        wrapper.write_text(IN_TMPFS)
        wrapper.chmod(0o755)
        # 24 MiB of zeros after a small file: a package of some KiB that unpacks past the 4 MiB disk.
        new = self.root / "new" / NEW_TOP
        new.mkdir(parents=True)
        (new / "version").write_text("0.2.39")
        (new / "program").write_bytes(b"\x7fELF" + bytes(24 << 20))
        package = self.root / "full.tar.gz"
        run("tar", "-czf", str(package), "-C", str(new.parent), new.name)
        self.offer("0.2.39", package_bytes=package.read_bytes())

        programs = mount / "programs"
        with Harness(str(wrapper), self.home, "--ca", self.cert,
                     "--update-feed", self.server.url("/shop-manager/macos/{{arch}}/latest.json"),
                     "--update-key", self.pubkey, "--restart-marker", str(self.marker),
                     "--update-dir", str(programs / PROGRAM),
                     env={"TEST_MOUNT": str(mount), "TEST_HARNESS": BINARY}) as h:
            answer = h.call("update_install")
            message = (f'the update was not installed: the disk that holds "{programs}" is full '
                       f"({NEW_TOP}/program: No space left on device (os error 28))")
            self.assertEqual(answer["error"], {"kind": "io", "message": message})
            self.assertEqual(h.call("update_state")["value"]["message"], message)
            seen = Path(f"/proc/{h.proc.pid}/root") / programs.relative_to("/")
            self.assertEqual((seen / PROGRAM / "version").read_text(), "0.2.38")
            self.assertEqual(self.beside(seen), [PROGRAM], "the unpacked part is gone")
            self.assertEqual(h.close(), 0)
        self.assertFalse(self.marker.exists())

    def test_a_killed_install_leaves_a_whole_program_and_the_next_start_removes_the_rest(self):
        for point, after in (("unpacked", "0.2.38"), ("swapped", "0.2.39")):
            with self.subTest(point):
                (self.program / "version").write_text("0.2.38")
                self.offer("0.2.39")
                # The harness opens the mark for writing when it stops there: a FIFO says so at once.
                mark = self.root / f"paused-{point}"
                os.mkfifo(mark)
                waiting = os.open(mark, os.O_RDONLY | os.O_NONBLOCK)
                try:
                    with self.harness("--update-dir", str(self.program),
                                      env={"MANAGER_HARNESS_PAUSE_AT": point,
                                           "MANAGER_HARNESS_PAUSE_MARK": str(mark)}) as h:
                        h.send("update_install")
                        poll = select.poll()
                        poll.register(waiting, select.POLLIN | select.POLLHUP)
                        # The limit only keeps a broken run from hanging the suite.
                        self.assertTrue(poll.poll(60_000), f"the install never reached {point}")
                        h.proc.kill()
                        h.proc.wait()
                finally:
                    os.close(waiting)
                self.assertEqual((self.program / "version").read_text(), after, "one whole program at the path")
                left = [n for n in self.beside() if n != PROGRAM]
                self.assertEqual(len(left), 1)
                self.assertTrue(left[0].startswith(f".{PROGRAM}.update-"), left)

                with self.harness("--update-dir", str(self.program)) as h:
                    h.call("update_state")
                    self.assertEqual(self.beside(), [PROGRAM])
                    self.assertEqual((self.program / "version").read_text(), after)
                    self.assertEqual(h.close(), 0)
                self.assertIn(f"update: removed {self.program.parent / left[0]}, left by an earlier update", self.log())


if __name__ == "__main__":
    unittest.main()
