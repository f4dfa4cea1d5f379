#!/usr/bin/env python3
"""Checks that what an install, an update or an uninstall answered survives a power cut.

Run by hand as root (it makes loop devices and mounts them); CI does not run it:

    sudo python3 bench/power-cut.py [--harness build/manager-harness] [--delays 0,0.3,5] [--files 300]

For each case and delay: HOME lies on a fresh ext4 file system on a loop device. The harness
installs (or updates, or removes) a product of --files files from an HTTPS shop on the loopback
address; --delays seconds after its answer, the harness is killed and the loop's backing file is
copied: only what had reached the device is in the copy, as after a power cut at that moment. The
copy's journal is replayed (e2fsck), it is mounted where the original was, a new harness starts on
it (its start-up sweep runs), and what the answer told is compared with what is there: the record's
version and every file of that version, byte for byte, and nothing of the Manager's own left over.

The copy is made while the kernel may still be writing to the original (its journal commits every
few seconds); the copy takes a fraction of a second, so that rarely matters, but a single failure
is worth running again before it is believed. Exits 1 when any case fails. Give --harness an earlier
build's harness to see what that build leaves.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))
from harness import Harness  # noqa: E402
from https_server import HttpsServer, make_certificate  # noqa: E402


def product(version, files):
    """The files of one version: a few folders of text files, each naming its version and index,
    some folders shared by both versions and one of each version's own."""
    tree = {}
    for i in range(files):
        folder = ["KDFW", "KDFW Textures", f"KDFW v{version}"][i % 3]
        tree[f"{folder}/f{i:05}.txt"] = (f"version {version} file {i}\n" * (40 + i % 200)).encode()
    return tree


def zip_of(tree):
    path = tempfile.mktemp(suffix=".zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in sorted(tree.items()):
            z.writestr(name, data)
    data = Path(path).read_bytes()
    os.unlink(path)
    return data


def run(*command, check=True):
    return subprocess.run(command, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class Disk:
    """An ext4 file system in a file, mounted on a loop device at `mount`."""

    def __init__(self, work, mount):
        self.image = work / "disk.img"
        self.mount = mount
        self.loop = None
        with open(self.image, "wb") as f:
            f.truncate(512 << 20)
        run("mkfs.ext4", "-q", "-F", str(self.image))
        self.attach(self.image)

    def attach(self, image):
        self.loop = run("losetup", "-f", "--show", str(image)).stdout.strip()
        self.mount.mkdir(parents=True, exist_ok=True)
        run("mount", self.loop, str(self.mount))

    def detach(self):
        if self.loop:
            run("umount", str(self.mount), check=False)
            run("losetup", "-d", self.loop, check=False)
            self.loop = None

    def cut(self, copy):
        """A copy of what the device holds now, and the original gone, as after a power cut."""
        run("cp", "--sparse=always", str(self.image), str(copy))
        self.detach()
        fsck = run("e2fsck", "-fy", str(copy), check=False)
        if fsck.returncode not in (0, 1):
            raise RuntimeError(f"e2fsck could not repair the copy:\n{fsck.stdout}{fsck.stderr}")
        self.image = copy
        self.attach(copy)


class Shop:
    """The library (one product at the version it sells now) and its zip, with a device sign-in
    that is approved at once."""

    def __init__(self, folder):
        self.cert, key = make_certificate(folder)
        self.server = HttpsServer(self.cert, key)
        self.server.answers["/api/desktop/auth/start"] = (200, json.dumps({
            "device_code": "dc", "user_code": "UC-1", "verify_url": self.server.url("/activate"), "interval": 1,
            "expires_in": 900}).encode())
        self.server.answers["/api/desktop/auth/token"] = (200, json.dumps({
            "status": "ok", "token": "t", "email": "pilot@example.com", "name": "Pilot"}).encode())
        self.server.answers["/api/desktop/report"] = (200, b'{"ok":true}')

    def sell(self, version, data):
        import hashlib
        self.server.answers[f"/files/kdfw-{version}.zip"] = (200, data)
        item = {"product": {"slug": "kdfw", "title": "KDFW", "vendor": "V", "vendor_slug": "v", "kind": "scenery",
                            "sims": ["xp12"], "price_usd_cents": 0, "summary": "", "protection": "none",
                            "version": version},
                "entitlement_id": "e", "purchased_at": 1,
                "download": {"url": self.server.url(f"/files/kdfw-{version}.zip"),
                             "sha256": hashlib.sha256(data).hexdigest(), "size": len(data), "kind": "zip"}}
        self.server.answers["/api/desktop/library?platform=mac"] = (
            200, json.dumps({"platform": "mac", "items": [item]}).encode())


RUNNING = []  # every harness started, ended at the latest when its case ends


def start(harness, home, shop):
    h = Harness(harness, home, "--shop", shop.server.url("").rstrip("/"), "--ca", shop.cert,
                "--open-log", str(home / "opened.txt"))
    RUNNING.append(h)
    assert h.call("sign_in_start", {"via": "join", "email": "pilot@example.com"})["ok"]
    assert h.call("sign_in_poll")["value"]["status"] == "ok"
    assert h.call("library")["ok"]
    return h


def end_all():
    for h in RUNNING:
        if h.proc.poll() is None:
            h.proc.kill()
            h.proc.wait()
    RUNNING.clear()


def files_in(folder):
    out = {}
    for path in sorted(folder.rglob("*")):
        if path.is_file() or path.is_symlink():
            out[str(path.relative_to(folder))] = path.read_bytes() if path.is_file() else b"<link>"
    return out


def check(home, told, trees):
    """What differs between what the answer told (a version, or None for removed) and the disk."""
    scenery = home / "X-Plane 12" / "Custom Scenery"
    app = home / "Library/Application Support/DarodeVev/Manager"
    problems = []
    installed = json.loads((app / "installed.json").read_text()) if (app / "installed.json").exists() else None
    records = [p for p in (installed or {"products": []})["products"] if p["slug"] == "kdfw"]
    version = records[0]["version"] if records else None
    if version != told:
        problems.append(f"the record says {version}, the answer said {told}")
    want = trees[told] if told else {}
    have = files_in(scenery)
    empty = [name for name, data in have.items() if not data]
    if empty:
        problems.append(f"{len(empty)} empty files, such as {empty[0]}")
    missing = [name for name in want if name not in have]
    if missing:
        problems.append(f"{len(missing)} files missing, such as {missing[0]}")
    wrong = [name for name in want if name in have and have[name] != want[name] and have[name]]
    if wrong:
        problems.append(f"{len(wrong)} files with other content, such as {wrong[0]}")
    extra = [name for name in have if name not in want]
    if extra:
        problems.append(f"{len(extra)} files that are no version's of what was told, such as {extra[0]}")
    return problems


def one_case(args, work, case, delay, shop, trees):
    mount = work / "mnt"
    disk = Disk(work, mount)
    home = mount / "home"
    try:
        (home / "X-Plane 12" / "Custom Scenery").mkdir(parents=True)
        prefs = home / "Library" / "Preferences"
        prefs.mkdir(parents=True)
        (prefs / "x-plane_install_12.txt").write_text(str(home / "X-Plane 12") + "\n")
        shop.sell("1.0", trees["zip 1.0"])
        if case != "first install":
            h = start(args.harness, home, shop)
            assert h.call("install_product", {"slug": "kdfw", "sim": "xp12"})["ok"]
            h.close()
            run("sync")
        h = start(args.harness, home, shop)
        if case == "uninstall":
            answer = h.call("uninstall_product", {"slug": "kdfw"})
            told = None if answer.get("value", {}).get("removed") else "1.0"
        else:
            shop.sell("2.0" if case == "update" else "1.0", trees["zip 2.0" if case == "update" else "zip 1.0"])
            assert h.call("library")["ok"]
            answer = h.call("install_product", {"slug": "kdfw", "sim": "xp12"})
            told = answer["value"]["version"] if answer.get("ok") else ("1.0" if case == "update" else None)
        time.sleep(delay)
        h.proc.send_signal(signal.SIGKILL)
        h.proc.wait()
        disk.cut(work / "cut.img")
        h = start(args.harness, home, shop)
        h.call("uninstall_product", {"slug": "nothing-here"})  # waits for the start-up sweep's lock
        own = home / "Library/Application Support/DarodeVev/Manager/own-items.json"
        for _ in range(3000):
            if not own.exists() or not json.loads(own.read_text())["items"]:
                break
            time.sleep(0.01)
        h.close()
        return check(home, told, trees)
    finally:
        end_all()
        disk.detach()
        for name in ("disk.img", "cut.img"):
            (work / name).unlink(missing_ok=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--harness", default="build/manager-harness")
    parser.add_argument("--delays", default="0,0.3,5")
    parser.add_argument("--files", type=int, default=300)
    parser.add_argument("--cases", default="first install,update,uninstall")
    args = parser.parse_args()
    args.harness = str(Path(args.harness).resolve())
    if os.geteuid() != 0:
        sys.exit("run it as root: it makes loop devices and mounts them")
    for tool in ("losetup", "mkfs.ext4", "e2fsck", "mount", "umount"):
        if shutil.which(tool) is None:
            sys.exit(f"missing: {tool}")
    probe = run("losetup", "-f", check=False)
    if probe.returncode != 0:
        sys.exit(f"no loop device can be used here: {probe.stderr.strip()}")

    trees = {"1.0": product("1.0", args.files), "2.0": product("2.0", args.files)}
    trees["zip 1.0"] = zip_of(trees["1.0"])
    trees["zip 2.0"] = zip_of(trees["2.0"])
    failed = 0
    with tempfile.TemporaryDirectory(dir="/var/tmp") as folder:
        work = Path(folder)
        shop = Shop(work)
        try:
            for case in args.cases.split(","):
                for delay in (float(d) for d in args.delays.split(",")):
                    problems = one_case(args, work, case, delay, shop, trees)
                    failed += bool(problems)
                    print(f"{case:14} cut {delay:>4}s after the answer: "
                          f"{'held' if not problems else 'FAILED: ' + '; '.join(problems)}", flush=True)
        finally:
            shop.server.close()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
