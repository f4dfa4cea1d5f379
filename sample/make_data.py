#!/usr/bin/env python3
"""Makes the sample shop's downloads: small real X-Plane 12 products, zipped by the real `zip`.

    make_data.py OUTDIR

writes OUTDIR/downloads/<file>.zip for every product below. The contents are made here, from a
fixed seed and with fixed file times, so that two runs make the same archives; the sample shop
publishes the SHA-256 it computes from these files when it starts. One product is large (tens of
megabytes of incompressible data) so that a download's progress and its cancel can be watched.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# 2024-05-01 12:00 UTC: every file and folder gets this time, so the archives do not change from
# one build to the next.
FIXED_TIME = 1714564800
LARGE_BYTES = 40 * 1024 * 1024


def text(*lines):
    return ("\n".join(lines) + "\n").encode()


def noise(seed, size):
    return random.Random(seed).randbytes(size)


# Each product: its archive's file name and its files (path inside the archive -> bytes). The
# first path part of each file is a top-level item that the Manager places in the X-Plane folder.
PRODUCTS = {
    "otter-stol-2.3.1.zip": {
        "Otter STOL Explorer/Otter STOL Explorer.acf": text(
            "I", "1200 version", "ACF", "P acf/_name Otter STOL Explorer", "P acf/_studio Northwind Sim Works"),
        "Otter STOL Explorer/liveries/Factory/livery.txt": text("Factory white with a red stripe"),
        "Otter STOL Explorer/plugins/otter_systems/64/mac.xpl": noise("otter-mac", 24 * 1024),
        "Otter STOL Explorer/plugins/otter_systems/64/lin.xpl": noise("otter-lin", 24 * 1024),
        "Otter STOL Explorer/Documentation/Manual.txt": text(
            "Otter STOL Explorer", "", "Flaps 20 for the short field, 35 for the very short one."),
    },
    "alpine-strip-lszx-1.4.0.zip": {
        "Alpine Strip LSZX/Earth nav data/apt.dat": text(
            "I", "1200 Version", "1 1350 0 0 LSZX Alpine Strip", "100 18.00 2 0 0.25 0 2 0 09 46.1 8.1", "99"),
        "Alpine Strip LSZX/objects/hangar.obj": text("I", "800", "OBJ", "TEXTURE hangar.png"),
        "Alpine Strip LSZX/objects/hangar.png": noise("hangar-png", 8 * 1024),
        "Alpine Strip LSZX Mesh/Earth nav data/+40+000/+46+008.dsf": noise("mesh-dsf", 32 * 1024),
        "Alpine Strip LSZX Mesh/README.txt": text("Place this folder below Alpine Strip LSZX in scenery_packs.ini."),
    },
    "harbour-city-approach-3.0.2.zip": {
        "Harbour City Approach/Earth nav data/apt.dat": text("I", "1200 Version", "1 21 0 0 KHCA Harbour City", "99"),
        "Harbour City Approach/textures/ortho_+47-123.dds": noise("harbour-ortho", LARGE_BYTES),
        "Harbour City Approach/README.txt": text("Harbour City Approach: photo scenery of the bay, 40 MB of it."),
    },
    "flightdeck-notes-1.2.0.zip": {
        "FlightdeckNotes/64/mac.xpl": noise("notes-mac", 16 * 1024),
        "FlightdeckNotes/64/lin.xpl": noise("notes-lin", 16 * 1024),
        "FlightdeckNotes/README.txt": text("Flightdeck Notes: a notepad on a key, inside the simulator."),
    },
    "otter-bush-liveries-1.0.0.zip": {
        "Otter Bush Liveries/Yukon Red/livery.txt": text("Yukon Red"),
        "Otter Bush Liveries/Coastal Patrol/livery.txt": text("Coastal Patrol"),
        "Otter Bush Liveries/README.txt": text("Copy a livery into Otter STOL Explorer/liveries."),
    },
    "runway-lights-hd-2.0.0.zip": {
        "Runway Lights HD/lights.txt": text("approach strobes, edge lights, PAPI"),
        "Runway Lights HD/textures/lights.png": noise("lights-png", 8 * 1024),
    },
}


def make(outdir):
    downloads = Path(outdir).resolve() / "downloads"
    downloads.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="sample-data-") as tmp:
        for name, files in PRODUCTS.items():
            root = Path(tmp) / name
            for relative, data in files.items():
                path = root / relative
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(data)
            for folder, dirs, names in os.walk(root):
                for item in dirs + names:
                    os.utime(Path(folder) / item, (FIXED_TIME, FIXED_TIME))
            tops = sorted({relative.split("/")[0] for relative in files})
            target = downloads / name
            partial = downloads / (name + ".part")
            partial.unlink(missing_ok=True)
            # -X leaves out the owner and extra time fields; -r takes each top with everything in it.
            subprocess.run(["zip", "-q", "-X", "-r", str(partial), *tops], cwd=root, check=True)
            os.replace(partial, target)
            shutil.rmtree(root)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_data.py OUTDIR")
    make(sys.argv[1])
