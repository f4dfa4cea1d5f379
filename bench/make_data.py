"""Writes the benchmarks' product files below the folder named by the first argument. The second
argument names the set (default: scenery):

    stored    40 incompressible textures of 16 MiB each, about 670 MB, to be stored (Stored)
    deflated  2,000 files of scenery text (25 to 75 KiB) that deflate about 3:1, about 100 MB
              (Deflated)
    mixed     both of the above (Stored and Deflated), for one archive that holds both kinds
    scenery   about 700 MB: incompressible textures (Scenery/textures), scenery text that deflates
              about 3:1 (Scenery/objects, Scenery/Earth nav data) and a part for Deflate64 (Deflate64)
    small     50,000 small files of scenery text (1 to 8 KiB) in 500 folders (Small)
    tiny      200,000 tiny files (16 to 64 bytes) in folders eight deep, 16,384 of them at the
              bottom (Tiny): what the unpacker keeps per entry and per folder
    random    one 2 GiB file of random bytes (Random/random.bin), to be stored
    text      one 2 GiB text file that deflates about 7:1, like scenery placement lists
              (Text/objects.xml)

    python3 bench/make_data.py ROOT [SET]
"""
import os, random, sys

root = sys.argv[1]
which = sys.argv[2] if len(sys.argv) > 2 else "scenery"
rng = random.Random(2024)


def put(path, data):
    path = os.path.join(root, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def scenery_base():
    """8 MiB of text that compresses like real scenery text (object and polygon definitions,
    scripts): about 3:1."""
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(20000)]
    lines = []
    size = 0
    while size < 8 << 20:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 14))) + " %d %.5f\n" % (rng.randint(0, 99999), rng.random())
        lines.append(line)
        size += len(line)
    return "".join(lines).encode()


def placement_base():
    """8 MiB of placement records with long repeated markup: about 7:1."""
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 9))) for _ in range(100)]
    lines = []
    size = 0
    while size < 8 << 20:
        line = '    <SceneryObject type="library" name="%s_%s" lat="4%d.%03d" lon="-7%d.%03d" alt="%d" heading="%d" scale="1.0"/>\n' % (
            rng.choice(words), rng.choice(words), rng.randint(0, 2), rng.randrange(1000), rng.randint(0, 2),
            rng.randrange(1000), rng.randrange(100), rng.randrange(360))
        lines.append(line)
        size += len(line)
    return "".join(lines).encode()


def text(base, n):
    """`n` bytes made of 64 KiB pieces of `base` taken at random places."""
    out = bytearray()
    while len(out) < n:
        at = rng.randrange(0, len(base) - 65536)
        out += base[at:at + 65536]
    return bytes(out[:n])


def write_big(path, size, chunk):
    """Writes a `size`-byte file from `chunk(n)` pieces of 64 MiB, without holding it in memory."""
    path = os.path.join(root, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 64 << 20)
            f.write(chunk(n))
            left -= n


if which in ("stored", "deflated", "mixed"):
    if which != "deflated":
        for i in range(40):
            put("Stored/textures/big%02d.dds" % i, os.urandom(16 << 20))
    if which != "stored":
        base = scenery_base()
        for i in range(2000):
            put("Deflated/objects/%02d/o%04d.obj" % (i % 40, i), text(base, rng.randint(25 << 10, 75 << 10)))
elif which == "scenery":
    base = scenery_base()
    for i in range(40):
        put("Scenery/textures/big%02d.dds" % i, os.urandom(5 << 20))
    for i in range(1000):
        put("Scenery/textures/small/t%04d.png" % i, os.urandom(50 << 10))
    for i in range(2000):
        put("Scenery/objects/%02d/o%04d.obj" % (i % 40, i), text(base, rng.randint(25 << 10, 75 << 10)))
    for i in range(20):
        put("Scenery/Earth nav data/+40-010/+4%d-00%d.dsf.txt" % (i // 10, i % 10), text(base, 10 << 20))
    for i in range(10):
        put("Deflate64/large%02d.txt" % i, text(base, 12 << 20))
    for i in range(200):
        put("Deflate64/small/s%03d.txt" % i, text(base, 150 << 10))
elif which == "small":
    base = scenery_base()
    for i in range(50000):
        put("Small/%03d/f%05d.txt" % (i % 500, i), text(base, rng.randint(1 << 10, 8 << 10)))
elif which == "tiny":
    for i in range(200000):
        folders = "/".join("d%d" % ((i >> (2 * level)) & 3) for level in range(7))
        put("Tiny/%s/f%06d.txt" % (folders, i), (b"object %06d\n" % i * 5)[:rng.randint(16, 64)])
elif which == "random":
    write_big("Random/random.bin", 2 << 30, os.urandom)
elif which == "text":
    base = placement_base()
    write_big("Text/objects.xml", 2 << 30, lambda n: text(base, n))
else:
    sys.exit("unknown set: " + which)
