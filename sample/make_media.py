#!/usr/bin/env python3
"""Makes the sample shop's pictures and its one clip: product covers, the sale's wide banner,
gallery screenshots with their thumbnails, a listing hero and a short looping clip.

    make_media.py OUTDIR GST_LAUNCH

writes OUTDIR/media/<name> for every name in PICTURES (SVG drawings) and CLIPS (WebM, VP8: frames
drawn here as PNG files and encoded by GStreamer's `gst-launch-1.0`, given as GST_LAUNCH). The
sample shop serves these files under /media/ and names them in its catalogue, so every picture the
store and the product pages show comes from the shop itself, as on the real shop.

The drawings are made from fixed numbers, so two runs make the same files (the clip's encoder may
vary its bytes; nothing depends on them).
"""
import colorsys
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path
from xml.sax.saxutils import escape

# ---- the drawings ----


def hsl(h, s, l):
    """A colour from hue (degrees), saturation and lightness (percent), as #rrggbb (every SVG
    reader takes it)."""
    r, g, b = colorsys.hls_to_rgb((h % 360) / 360, l / 100, s / 100)
    return f"#{round(r * 255):02x}{round(g * 255):02x}{round(b * 255):02x}"


def ridges(width, height, hue, seed):
    """Two layers of hills along the lower third: a far one and a near one."""
    far, near = [], []
    steps = 8
    for i in range(steps + 1):
        x = width * i / steps
        far.append(f"{x:.0f} {height * (0.62 + 0.07 * math.sin(i * 1.7 + seed)):.0f}")
        near.append(f"{x:.0f} {height * (0.74 + 0.05 * math.sin(i * 2.3 + seed * 2)):.0f}")
    return (
        f"<path d='M0 {height} L{' L'.join(far)} L{width} {height} Z' fill='{hsl(hue + 200, 30, 24)}'/>"
        f"<path d='M0 {height} L{' L'.join(near)} L{width} {height} Z' fill='{hsl(hue + 200, 28, 13)}'/>"
    )


def aircraft(cx, cy, scale, colour="#f4f1ea", angle=-8):
    """A high-wing aircraft seen from the side, nose to the right."""
    return (
        f"<g transform='translate({cx} {cy}) rotate({angle}) scale({scale})' fill='{colour}'>"
        "<path d='M-120 0 C-80 -14 40 -16 96 -8 C116 -5 126 2 120 8 C90 14 -40 14 -110 8 Z'/>"
        "<path d='M-118 -2 L-140 -42 L-118 -42 L-92 -6 Z'/>"
        "<path d='M-60 -14 L70 -18 L72 -10 L-58 -8 Z' opacity='0.85'/>"
        "<rect x='20' y='10' width='6' height='22'/><circle cx='24' cy='36' r='7'/>"
        "<rect x='-70' y='10' width='5' height='16'/><circle cx='-67' cy='29' r='5'/>"
        "<rect x='118' y='-12' width='4' height='28' opacity='0.7'/>"
        "</g>"
    )


def runway(width, height, hue):
    """A runway in perspective with its edge lights, running to the horizon."""
    top = height * 0.66
    lights = "".join(
        f"<circle cx='{width / 2 + side * (18 + 250 * t):.0f}' cy='{top + (height - top) * t:.0f}' r='{2 + 5 * t:.1f}' "
        f"fill='{hsl(hue + 30, 100, 75)}'/>"
        for t in (0.08, 0.2, 0.35, 0.52, 0.72, 0.95)
        for side in (-1, 1)
    )
    return (
        f"<path d='M{width / 2 - 16} {top} L{width / 2 + 16} {top} L{width / 2 + 270} {height} "
        f"L{width / 2 - 270} {height} Z' fill='#2a2730'/>"
        f"<path d='M{width / 2 - 2} {top + 10} L{width / 2 + 2} {top + 10} L{width / 2 + 8} {height} "
        f"L{width / 2 - 8} {height} Z' fill='#e9e4d8' opacity='0.7'/>" + lights
    )


def clouds(width, height, hue):
    rows = []
    for i, (x, y, rx) in enumerate([(0.2, 0.45, 0.22), (0.55, 0.38, 0.3), (0.85, 0.5, 0.2), (0.35, 0.6, 0.35)]):
        rows.append(
            f"<ellipse cx='{width * x:.0f}' cy='{height * y:.0f}' rx='{width * rx:.0f}' ry='{height * 0.07:.0f}' "
            f"fill='{hsl(hue + 180, 15, 88 - 6 * i)}' opacity='0.85'/>"
        )
    return "".join(rows)


def waves(width, height, hue):
    cx, cy = width * 0.3, height * 0.5
    return "".join(
        f"<circle cx='{cx:.0f}' cy='{cy:.0f}' r='{r}' fill='none' stroke='{hsl(hue + 20, 90, 80)}' "
        f"stroke-width='{10 - i}' opacity='{0.9 - i * 0.15:.2f}'/>"
        for i, r in enumerate((60, 120, 180, 240, 300))
    )


def gauge(width, height, hue):
    cx, cy, r = width * 0.7, height * 0.45, height * 0.22
    ticks = "".join(
        f"<line x1='{cx + r * 0.82 * math.cos(a):.0f}' y1='{cy + r * 0.82 * math.sin(a):.0f}' "
        f"x2='{cx + r * math.cos(a):.0f}' y2='{cy + r * math.sin(a):.0f}' stroke='#f4f1ea' stroke-width='4'/>"
        for a in (math.pi * (0.75 + 1.5 * k / 10) for k in range(11))
    )
    needle = math.pi * 1.75
    return (
        f"<circle cx='{cx:.0f}' cy='{cy:.0f}' r='{r * 1.12:.0f}' fill='#15131c' stroke='{hsl(hue, 60, 60)}' stroke-width='6'/>"
        + ticks
        + f"<line x1='{cx:.0f}' y1='{cy:.0f}' x2='{cx + r * 0.75 * math.cos(needle):.0f}' "
        f"y2='{cy + r * 0.75 * math.sin(needle):.0f}' stroke='{hsl(hue + 20, 95, 60)}' stroke-width='8' stroke-linecap='round'/>"
    )


def canyon(width, height, hue):
    return (
        f"<path d='M0 0 L{width * 0.32} 0 L{width * 0.26} {height * 0.5} L{width * 0.36} {height} L0 {height} Z' "
        f"fill='{hsl(hue + 10, 45, 26)}'/>"
        f"<path d='M{width} 0 L{width * 0.7} 0 L{width * 0.76} {height * 0.45} L{width * 0.64} {height} L{width} {height} Z' "
        f"fill='{hsl(hue + 10, 45, 20)}'/>"
    )


FEATURES = {
    "aircraft": lambda w, h, hue: aircraft(w * 0.52, h * 0.42, w / 700),
    "livery": lambda w, h, hue: aircraft(w * 0.52, h * 0.42, w / 700, colour=hsl(hue + 150, 70, 55)),
    "scenery": runway,
    "weather": clouds,
    "sound": waves,
    "plugin": gauge,
    "utility": gauge,
    "mission": lambda w, h, hue: canyon(w, h, hue) + aircraft(w * 0.5, h * 0.5, w / 1100, angle=4),
}


def scene(width, height, hue, feature, title=None, line=None, seed=1.0):
    """A sky from `hue`, a sun, hills and the feature's drawing; `title` and `line` in the lower
    left when given."""
    text = ""
    if title:
        size = max(18, round(height * 0.075))
        text = (
            f"<text x='{width * 0.05:.0f}' y='{height * 0.86:.0f}' font-family='sans-serif' font-weight='700' "
            f"font-size='{size}' fill='#ffffff'>{escape(title)}</text>"
        )
        if line:
            text += (
                f"<text x='{width * 0.05:.0f}' y='{height * 0.86 + size * 0.95:.0f}' font-family='sans-serif' "
                f"font-size='{round(size * 0.5)}' fill='#ffffff' opacity='0.75'>{escape(line)}</text>"
            )
    return (
        f"<svg xmlns='http://www.w3.org/2000/svg' width='{width}' height='{height}' viewBox='0 0 {width} {height}'>"
        "<defs><linearGradient id='sky' x1='0' y1='0' x2='0' y2='1'>"
        f"<stop offset='0' stop-color='{hsl(hue, 55, 20)}'/><stop offset='0.7' stop-color='{hsl(hue + 35, 70, 62)}'/>"
        f"<stop offset='1' stop-color='{hsl(hue + 50, 80, 78)}'/></linearGradient></defs>"
        f"<rect width='{width}' height='{height}' fill='url(#sky)'/>"
        f"<circle cx='{width * 0.8:.0f}' cy='{height * 0.26:.0f}' r='{height * 0.09:.0f}' fill='{hsl(hue + 40, 95, 88)}' opacity='0.85'/>"
        + ridges(width, height, hue, seed)
        + FEATURES[feature](width, height, hue)
        + text
        + "</svg>"
    )


def banner(width, height, name, tagline):
    """The sale's wide banner: a night sky, a large moon, and the sale's words."""
    stars = "".join(
        f"<circle cx='{(i * 137) % width}' cy='{(i * 71) % (height // 2) + 10}' r='{1 + i % 3 * 0.6:.1f}' fill='#fff' opacity='0.7'/>"
        for i in range(40)
    )
    return (
        f"<svg xmlns='http://www.w3.org/2000/svg' width='{width}' height='{height}' viewBox='0 0 {width} {height}'>"
        "<defs><linearGradient id='n' x1='0' y1='0' x2='1' y2='1'><stop offset='0' stop-color='#1a0f2e'/>"
        "<stop offset='1' stop-color='#4a1f3a'/></linearGradient>"
        "<radialGradient id='m'><stop offset='0' stop-color='#ffe7b0'/><stop offset='1' stop-color='#ff9a3d'/></radialGradient></defs>"
        f"<rect width='{width}' height='{height}' fill='url(#n)'/>" + stars +
        f"<circle cx='{width * 0.82:.0f}' cy='{height * 0.45:.0f}' r='{height * 0.32:.0f}' fill='url(#m)'/>"
        + ridges(width, height, 300, 3.0)
        + aircraft(width * 0.8, height * 0.4, height / 700, colour="#120a1c", angle=-4)
        + f"<text x='{width * 0.05:.0f}' y='{height * 0.42:.0f}' font-family='sans-serif' font-weight='700' "
        f"font-size='{height * 0.2:.0f}' fill='#ffb35c'>{escape(name)}</text>"
        f"<text x='{width * 0.05:.0f}' y='{height * 0.6:.0f}' font-family='sans-serif' font-size='{height * 0.075:.0f}' "
        f"fill='#ffffff' opacity='0.85'>{escape(tagline)}</text></svg>"
    )


# Covers (1200 by 800, the cards' 3:2), by product slug: hue and kind of drawing. Two products have
# none, so that the store also shows its labelled stand-in photographs.
COVERS = {
    "otter-stol": (205, "aircraft", "Otter STOL Explorer"),
    "alpine-strip-lszx": (120, "scenery", "Alpine Strip LSZX"),
    "harbour-city-approach": (215, "scenery", "Harbour City Approach"),
    "flightdeck-notes": (260, "plugin", "Flightdeck Notes"),
    "otter-bush-liveries": (15, "livery", "Otter Bush Liveries"),
    "runway-lights-hd": (250, "scenery", "Runway Lights HD"),
    "stratus-clouds": (200, "weather", "Stratus Cloud Textures"),
    "cabin-ambience": (330, "sound", "Cabin Ambience"),
    "tarnelwx": (190, "weather", "TarnelWx Live Weather"),
    "vector-t7-trainer": (230, "aircraft", "Vector T-7 Trainer"),
    "tower-pack-classic": (35, "scenery", "Tower Pack Classic"),
}

# Gallery pictures (1600 by 900) and their thumbnails (320 by 180): name, hue, drawing, caption.
SHOTS = [
    ("otter-1", 205, "aircraft", "On a gravel bar at dusk"),
    ("otter-takeoff", 28, "aircraft", "Short takeoff"),
    ("otter-2", 160, "plugin", "The panel"),
    ("otter-walkaround", 280, "aircraft", "Walkaround"),
    ("otter-3", 190, "livery", "On floats at the harbour"),
    ("alpine-1", 120, "scenery", "From the south ridge"),
    ("alpine-2", 95, "scenery", "The hangar and the fuel shed"),
    ("harbour-1", 215, "scenery", "Short final over the water"),
    ("cabin-1", 330, "sound", "In the galley"),
]


def pictures():
    files = {}
    for slug, (hue, kind, title) in COVERS.items():
        files[f"cover-{slug}.svg"] = scene(1200, 800, hue, kind, title, seed=len(slug))
    for name, hue, kind, caption in SHOTS:
        files[f"{name}.svg"] = scene(1600, 900, hue, kind, caption, "Sample picture", seed=len(name) * 0.7)
        files[f"{name}-thumb.svg"] = scene(320, 180, hue, kind, seed=len(name) * 0.7)
    # A listing whose gallery is empty shows its hero.
    files["hero-flightdeck-notes.svg"] = scene(1600, 900, 265, "plugin", "Flightdeck Notes", "Notes stay with the flight")
    # A picture inside a product's description.
    files["otter-panel-night.svg"] = scene(1600, 900, 240, "plugin", "The panel at night", "Sample picture", seed=2.5)
    files["harvest-moon-wide.svg"] = banner(
        1600, 400, "Harvest Moon Sale", "Up to 30% off aircraft, scenery and sound while the moon is up.")
    return files


# ---- the clip: PNG frames drawn here, encoded to WebM by GStreamer ----

CLIP_W, CLIP_H, CLIP_FPS, CLIP_FRAMES = 480, 270, 15, 45


def png(width, height, rows):
    """A PNG file of RGB `rows` (one bytes object of width*3 per row)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def clip_frame(t):
    """A short takeoff: the ground runs past and the aircraft climbs away, at time t in [0, 1)."""
    w, h = CLIP_W, CLIP_H
    rows = []
    ground = int(h * 0.72)
    # The aircraft: a body and a wing, climbing from the runway to the upper right.
    ax = int(w * (0.22 + 0.5 * t))
    ay = int(ground - 14 - h * 0.45 * max(0.0, t - 0.25) ** 1.3)
    # Far hills that drift slowly: the top of the hills in each column.
    hills = [ground - 30 - 16 * math.sin(x / 40 + t * 1.5) for x in range(w)]
    for y in range(h):
        if y < ground:
            k = y / ground
            row = bytearray(bytes((int(40 + 190 * k), int(70 + 120 * k), int(130 + 90 * k))) * w)
            if y > ground - 47:
                for x in range(w):
                    if y > hills[x]:
                        row[x * 3:x * 3 + 3] = b"\x2a\x3a\x34"
        else:
            row = bytearray(b"\x22\x20\x26" * w)
            # Runway stripes that run past.
            if ground + 12 < y < ground + 18:
                offset = int(t * 600)
                for x in range(w):
                    if (x + offset) % 60 < 30:
                        row[x * 3:x * 3 + 3] = b"\xe8\xe2\xd4"
        # The aircraft's body and wing.
        if ay - 4 <= y <= ay + 4:
            for x in range(max(0, ax - 40), min(w, ax + 40)):
                row[x * 3:x * 3 + 3] = b"\xf4\xf1\xea"
        if ay - 9 <= y <= ay - 6:
            for x in range(max(0, ax - 18), min(w, ax + 24)):
                row[x * 3:x * 3 + 3] = b"\xd8\xd2\xc6"
        if ay - 16 <= y < ay - 4:
            for x in range(max(0, ax - 40), min(w, ax - 32)):
                row[x * 3:x * 3 + 3] = b"\xf4\xf1\xea"
        rows.append(bytes(row))
    return png(w, h, rows)


def clip(target, gst_launch):
    with tempfile.TemporaryDirectory(prefix="sample-clip-") as tmp:
        for i in range(CLIP_FRAMES):
            (Path(tmp) / f"frame-{i:03d}.png").write_bytes(clip_frame(i / CLIP_FRAMES))
        partial = target.with_suffix(".part")
        subprocess.run(
            [gst_launch, "-q", "multifilesrc", f"location={tmp}/frame-%03d.png", "index=0",
             f"caps=image/png,framerate={CLIP_FPS}/1", "!", "pngdec", "!", "videoconvert", "!",
             "vp8enc", "deadline=1", "target-bitrate=400000", "!", "webmmux", "!", f"filesink", f"location={partial}"],
            check=True)
        os.replace(partial, target)


def make(outdir, gst_launch):
    media = Path(outdir).resolve() / "media"
    media.mkdir(parents=True, exist_ok=True)
    for name, text in pictures().items():
        partial = media / (name + ".part")
        partial.write_text(text, encoding="utf-8")
        os.replace(partial, media / name)
    clip(media / "otter-takeoff.webm", gst_launch)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: make_media.py OUTDIR GST_LAUNCH")
    if shutil.which(sys.argv[2]) is None and not Path(sys.argv[2]).is_file():
        sys.exit(f"make_media.py: no {sys.argv[2]}")
    make(sys.argv[1], sys.argv[2])
