"""Whether keyboard focus is always seen whole, at the window sizes where the view is shortest.

    import focus
    focus.check(app, "the Store")   # Tab through the page at each of SIZES: every focus shows its ring whole
    focus.clear_of_notices(app, "the Store", "store-notice")   # with a notice up: nothing reached lies under it

`check` resizes the window through SIZES and, at each, moves the focus with the Tab key from the top
of the page through every control it reaches (until the focus leaves the page or comes back to where
it began), as a keyboard user does. After each press the focused element must show a ring (an outline
at least 2 px wide, in a colour that shows, and showing that colour on the screen where the window
shows it: nothing drawn over it), and the ring (outline width and offset around the
element's box) must lie inside every ancestor that clips it, the scrolling view included, and inside
the window: the focus brings a control wholly into view. A control taller than its scrolling view
shows at least its top with the ring along it. A failure names the screen, the size, the element
(its path and text) and what is wrong. The window goes back to its size before.

`clear_of_notices` walks the page the same way at the window's present size with a notice up, and
fails on a control the focus reaches that lies under a notice once the page has scrolled it clear;
one taller than the room above the notices must show its top and the ring along it there.
"""
import fit

# Width by height, in the window's pixels: a small laptop's window and the Manager's minimum.
SIZES = ((1024, 600), (800, 500))

TAB = "\ue004"
MAX_STEPS = 400

# Where the focus is and what of its ring is hidden: {element, key, problems} or null when the focus
# is on no element of the page.
FOCUSED = r"""
const el = document.activeElement;
if (!el || el === document.body || el === document.documentElement) return null;
function name(e) {
  const parts = [];
  for (let x = e; x && x !== document.body && parts.length < 4; x = x.parentElement) {
    let part = x.tagName.toLowerCase();
    if (x.id) part += '#' + x.id;
    const classes = [...x.classList].slice(0, 2);
    if (classes.length) part += '.' + classes.join('.');
    parts.unshift(part);
  }
  return parts.join(' > ');
}
const label = (el.getAttribute('aria-label') || el.textContent || el.value || '').trim().replace(/\s+/g, ' ').slice(0, 50);
// The same element twice means the focus went round: each element gets a number of its own.
const keys = window.__e2eFocusKeys;
if (!keys.has(el)) keys.set(el, keys.count = (keys.count || 0) + 1);
const key = keys.get(el);
const problems = [];
const s = getComputedStyle(el);
const width = s.outlineStyle === 'none' ? 0 : parseFloat(s.outlineWidth) || 0;
const colour = s.outlineColor.match(/rgba?\(([^)]+)\)/);
const alpha = colour ? (colour[1].split(/[ ,\/]+/).filter(Boolean).map(Number)[3] ?? 1) : 1;
if (width < 2 || alpha < 0.5) problems.push(`shows no ring (outline ${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor})`);
const ring = Math.max(0, width + (parseFloat(s.outlineOffset) || 0));
const r = el.getBoundingClientRect();
const box = {left: r.left - ring, top: r.top - ring, right: r.right + ring, bottom: r.bottom + ring};
// Each side is named once, with the nearest ancestor that cuts it (those further out cut it too).
const cutSides = new Set();
function inside(area, by) {
  const over = {left: area.left - box.left, top: area.top - box.top, right: box.right - area.right, bottom: box.bottom - area.bottom};
  // Taller than what holds it: its top and the ring along it are what must show.
  if (box.bottom - box.top > area.bottom - area.top) over.bottom = 0;
  if (box.right - box.left > area.right - area.left) over.right = 0;
  for (const side of ['left', 'top', 'right', 'bottom']) {
    if (over[side] <= 0.5 || cutSides.has(side)) continue;
    cutSides.add(side);
    problems.push(`its ring is cut on the ${side} by ${Math.round(over[side] * 10) / 10} px by ${by}`);
  }
}
for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
  const as = getComputedStyle(a);
  if (as.overflowX === 'visible' && as.overflowY === 'visible') continue;
  const b = a.getBoundingClientRect();
  const area = {left: b.left + a.clientLeft, top: b.top + a.clientTop, right: b.left + a.clientLeft + a.clientWidth,
                bottom: b.top + a.clientTop + a.clientHeight};
  if (as.overflowX === 'visible') area.left = -Infinity, area.right = Infinity;
  if (as.overflowY === 'visible') area.top = -Infinity, area.bottom = Infinity;
  inside(area, a === document.body ? 'body' : name(a));
}
inside({left: 0, top: 0, right: innerWidth, bottom: innerHeight}, 'the window');
// Where the ring's pixels lie, for reading them from the screen: its outer edge, its width and colour,
// the corners' largest radius (a rounded ring is read on its straight sides only), the part of the
// window that shows it (inside every ancestor that clips it) and where the window's page is on the
// screen, and the opacity the control is drawn at. None for a ring of another style or not fully opaque.
let ring_pixels = null;
const c = colour ? colour[1].split(/[ ,\/]+/).filter(Boolean).map(Number) : null;
if (!problems.length && s.outlineStyle === 'solid' && c && alpha >= 0.99 && outerWidth === innerWidth
    && outerHeight === innerHeight) {
  let seen = {left: 0, top: 0, right: innerWidth, bottom: innerHeight};
  for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const as = getComputedStyle(a);
    if (as.overflowX === 'visible' && as.overflowY === 'visible') continue;
    const b = a.getBoundingClientRect();
    seen = {left: Math.max(seen.left, b.left + a.clientLeft), top: Math.max(seen.top, b.top + a.clientTop),
            right: Math.min(seen.right, b.left + a.clientLeft + a.clientWidth),
            bottom: Math.min(seen.bottom, b.top + a.clientTop + a.clientHeight)};
  }
  const radius = Math.max(...['TopLeft', 'TopRight', 'BottomLeft', 'BottomRight'].map(
    (k) => parseFloat(s[`border${k}Radius`]) || 0));
  // A control drawn at part opacity draws its ring so too: over what lies behind it.
  let opacity = 1;
  for (let e = el; e; e = e.parentElement) opacity *= parseFloat(getComputedStyle(e).opacity);
  ring_pixels = {box, width, colour: c.slice(0, 3), opacity, radius: radius + ring, seen, screen: [screenX, screenY]};
}
return {element: name(el), text: label, key, problems, ring_pixels};
"""

# How far (the largest difference of a channel) a ring's pixel may lie from the ring's colour: the
# edges' smoothing and the display's rounding, never a layer drawn over it.
RING_TOLERANCE = 40
# A side's sample points lie this far apart (window pixels).
RING_STEP = 6


def ring_covered(app, ring):
    """Reads a focus ring's pixels from the screen (`ring` as FOCUSED gives it): at points along the
    middle of each of its straight sides that the window shows, the pixel across the ring's width
    nearest its colour. Answers a problem when more than one point in ten is not the ring's colour
    (something drawn over the ring: a patch, a shade, a sibling raised above it), else None."""
    box, width, colour, seen = ring["box"], ring["width"], ring["colour"], ring["seen"]
    opacity = ring["opacity"]
    sx, sy = ring["screen"]
    inset = ring["radius"] + 2
    reach = int(width) + 1
    # A control at part opacity: its ring's colour over what lies just outside the ring.
    outside = reach + 2 if opacity < 0.99 else 0
    points = []  # (x, y, horizontal side, outward): the middle of the ring's band
    for horizontal, edge, inner in ((True, box["top"], 1), (True, box["bottom"], -1),
                                    (False, box["left"], 1), (False, box["right"], -1)):
        start, end = (box["left"], box["right"]) if horizontal else (box["top"], box["bottom"])
        middle = edge + inner * width / 2
        pos = start + inset
        while pos <= end - inset:
            x, y = (pos, middle) if horizontal else (middle, pos)
            margin = width + outside
            if seen["left"] + margin <= x < seen["right"] - margin and seen["top"] + margin <= y < seen["bottom"] - margin:
                points.append((int(x), int(y), horizontal, -inner))
            pos += RING_STEP
    if not points:
        return None
    off, worst, wanted = 0, None, colour
    for x, y, horizontal, outward in points:
        if horizontal:
            band = [row[0] for row in app.display.pixels(sx + x, sy + y - reach, 1, 2 * reach + 1)]
        else:
            band = app.display.pixels(sx + x - reach, sy + y, 2 * reach + 1, 1)[0]
        expected = colour
        if outside:
            behind = app.display.pixel(sx + x + (0 if horizontal else outward * outside),
                                       sy + y + (outward * outside if horizontal else 0))
            expected = [opacity * a + (1 - opacity) * b for a, b in zip(colour, behind)]
        near = min(band, key=lambda p: max(abs(a - b) for a, b in zip(p, expected)))
        if max(abs(a - b) for a, b in zip(near, expected)) > RING_TOLERANCE:
            off += 1
            worst, wanted = near, expected
    if off * 10 <= len(points):
        return None
    shown = "#" + "".join(f"{v:02x}" for v in worst)
    wanted = "#" + "".join(f"{round(v):02x}" for v in wanted)
    return f"its ring shows {shown} where it is {wanted} at {off} of {len(points)} points: something is drawn over it"


def _after_paint(app):
    app.script_async("const done = arguments[arguments.length - 1];"
                     "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")


def focused(app):
    """The focus as it stands: {element, text, key, problems} (see FOCUSED), or None."""
    app.script("window.__e2eFocusKeys = window.__e2eFocusKeys || new WeakMap();")
    _after_paint(app)
    return app.script(FOCUSED)


def walk(app):
    """Tabs from the top of the page through every control it reaches; answers, for each focus,
    {element, text, key, problems} (see FOCUSED)."""
    # From the top: no element focused, the view scrolled back to its start.
    app.script("window.__e2eFocusKeys = new WeakMap();"
               "document.activeElement && document.activeElement.blur();"
               "document.querySelectorAll('main.view').forEach((v) => v.scrollTo({top: 0, behavior: 'instant'}));")
    seen = []
    keys = set()
    for _ in range(MAX_STEPS):
        app.keys(TAB)
        _after_paint(app)
        found = app.script(FOCUSED)
        if found is None or found["key"] in keys:
            break
        keys.add(found["key"])
        covered = found["ring_pixels"] and ring_covered(app, found["ring_pixels"])
        if covered:
            found["problems"].append(covered)
        seen.append(found)
    return seen


# Where the focus lies against the notices that stand over the page: null when the focus is on no
# element of the page; else {key, element, text, inside (in a notice), clear}. A control is clear when its
# ring (4 px around it) meets no notice, or, taller than the room between the view's top and the notices
# in its column, when its top and the ring along it lie in that room.
AGAINST_NOTICES = r"""
const el = document.activeElement;
if (!el || el === document.body || el === document.documentElement) return null;
const keys = window.__e2eFocusKeys;
if (!keys.has(el)) keys.set(el, keys.count = (keys.count || 0) + 1);
const text = (el.getAttribute('aria-label') || el.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 50);
const found = {key: keys.get(el), element: el.tagName.toLowerCase() + '.' + [...el.classList].join('.'), text};
const notices = [...document.querySelectorAll('.notices .notice:not(.notice-leaving)')];
if (notices.some((n) => n.contains(el))) return {...found, inside: true, clear: true};
const r = el.getBoundingClientRect();
const box = {left: r.left - 4, top: r.top - 4, right: r.right + 4, bottom: r.bottom + 4};
const rects = notices.map((n) => n.getBoundingClientRect());
const column = rects.filter((q) => box.left < q.right && q.left < box.right);
if (!column.some((q) => box.top < q.bottom && q.top < box.bottom)) return {...found, inside: false, clear: true};
const view = el.closest('main.view');
const top = view ? view.getBoundingClientRect().top : 0;
const stack = Math.min(...column.map((q) => q.top));
const tall = box.bottom - box.top > stack - top;
return {...found, inside: false, clear: tall && box.top >= top - 0.5 && box.top < stack,
        box: [box.left, box.top, box.right, box.bottom].map(Math.round), stack: Math.round(stack)};
"""


def clear_of_notices(app, screen, picture):
    """With a notice up: Tabs from the top of the page through every control it reaches, as walk does,
    and fails naming `screen` and each control that lies under a notice (see AGAINST_NOTICES) once the
    page has scrolled it clear. Keeps a picture of the page as it starts (`picture`.png), of each
    control found under a notice and of the view scrolled to its end (`picture`-end.png). Answers the
    texts of the controls reached, in order."""
    app.script("window.__e2eFocusKeys = new WeakMap();"
               "document.activeElement && document.activeElement.blur();"
               "document.querySelectorAll('main.view').forEach((v) => v.scrollTo({top: 0, behavior: 'instant'}));")
    app.screenshot(picture)
    keys, under, reached = set(), [], []
    for _ in range(MAX_STEPS):
        app.keys(TAB)
        _after_paint(app)
        found = app.script(AGAINST_NOTICES)
        if found is None or found["key"] in keys:
            break
        keys.add(found["key"])
        reached.append(found["text"])
        if not found["clear"]:
            # The page moves a control from under a notice once the browser has brought it into
            # view: the frames after that are waited for, then it must lie clear.
            _after_paint(app)
            found = app.script(AGAINST_NOTICES)
        if not found["clear"]:
            under.append(found)
            app.screenshot(f"{picture}-under-{len(under)}")
    # The view's end, which keeps room for the notices: its last text scrolls up clear of them.
    app.script("document.querySelectorAll('main.view')"
               ".forEach((v) => v.scrollTo({top: v.scrollHeight, behavior: 'instant'}));")
    app.screenshot(f"{picture}-end")
    if under:
        raise AssertionError("\n".join(
            [f"on {screen} the keyboard reaches controls under a notice:"]
            + [f"  {u['element']} \"{u['text']}\" at {u['box']}, the notices from {u['stack']}" for u in under]))
    return reached


def check(app, screen, sizes=SIZES):
    """Tabs through the page at each of `sizes` (see the module's docstring), puts the window back at
    its size before, and fails naming `screen`, each size and every focus not seen whole."""
    sizes = [(w, h) for w, h in sizes if w >= app.minimum[0] and h >= app.minimum[1]]
    app.settle()
    before = app.script("return [innerWidth, innerHeight];")
    found = []
    try:
        for width, height in sizes:
            fit._resize(app, width, height)  # noqa: SLF001 - the same resize, shared
            stops = walk(app)
            if len(stops) < 2:
                found.append(f"  {width}x{height}: Tab reached {len(stops)} control(s)")
            for stop in stops:
                for problem in stop["problems"]:
                    found.append(f"  {width}x{height}: {stop['element']} \"{stop['text']}\": {problem}")
    finally:
        app.script("document.activeElement && document.activeElement.blur();")
        fit._resize(app, *before)  # noqa: SLF001
    if found:
        lines = [f"the focus on {screen} is not always seen whole:"] + found[:60]
        if len(found) > 60:
            lines.append(f"  and {len(found) - 60} more")
        raise AssertionError("\n".join(lines))
