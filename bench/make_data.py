"""Writes the benchmark's product files (about 700 MB) below the folder named by the first argument:
incompressible textures, compressible scenery text, and a Deflate64 part.

    python3 bench/make_data.py ROOT
"""
import os, random, sys
root = sys.argv[1]
rng = random.Random(2024)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(20000)]
# Text that compresses like real scenery text (object and polygon definitions, scripts): about 3:1.
lines = []
size = 0
while size < 8 << 20:
    line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 14))) + " %d %.5f\n" % (rng.randint(0, 99999), rng.random())
    lines.append(line)
    size += len(line)
base = "".join(lines).encode()

def text(n):
    out = bytearray()
    while len(out) < n:
        at = rng.randrange(0, len(base) - 65536)
        out += base[at:at + 65536]
    return bytes(out[:n])

def put(path, data):
    path = os.path.join(root, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

for i in range(40):
    put("Scenery/textures/big%02d.dds" % i, os.urandom(5 << 20))
for i in range(1000):
    put("Scenery/textures/small/t%04d.png" % i, os.urandom(50 << 10))
for i in range(2000):
    put("Scenery/objects/%02d/o%04d.obj" % (i % 40, i), text(rng.randint(25 << 10, 75 << 10)))
for i in range(20):
    put("Scenery/Earth nav data/+40-010/+4%d-00%d.dsf.txt" % (i // 10, i % 10), text(10 << 20))
for i in range(10):
    put("Deflate64/large%02d.txt" % i, text(12 << 20))
for i in range(200):
    put("Deflate64/small/s%03d.txt" % i, text(150 << 10))
