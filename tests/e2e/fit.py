"""Whether the page's text fits the window, at every window size the Manager can have.

    import fit
    fit.check(app, "the Store")     # at each of SIZES: no text cut, overlapped, covered or off the window
    with fit.long_names(app, [(title, maker), ...]):
        fit.check(app, "the Store with long names")   # the same, with the shop's names at their longest

`check` resizes the one window through SIZES (from the minimum on a small screen to the largest
default), and at each size judges every piece of text the page shows, from the layout of the page
itself (the text's line boxes, its clipping ancestors, what is painted above it):

- cut: part of the text lies outside an ancestor that clips it (overflow hidden or clip), unless that
  ancestor ends the text with an ellipsis, or it (or an ancestor between it and the text) scrolls along
  that axis;
- overlapped: the glyph bands of two texts of different elements meet;
- covered: an element that paints an opaque background, or an image, lies above the text;
- off the window: the text reaches past the window's left or right edge, or past its top or bottom
  where no scrolling view holds it;
- squeezed: an icon shows at another size than it was drawn for (a long text beside it took its room);
- taller than the view: a card of the shelf does not fit the scrolling view.

A list, menu or dialog the user opened may lie over the page. Text that nobody sees is left out: hidden,
transparent, visually hidden (a 1-pixel clip for screen readers), a picture drawn with characters
(role img), inside an inert part of the page, or under an open modal dialog. A failure names the screen,
the size, the element (its path and text) and what is wrong. The window goes back to its size before.

`long_names` gives the products' titles and makers, wherever the view shows them, the longest forms
makers give them (one long unbroken word, a name of many words near 200 characters) for as long as it lasts: the
names come from the shop, and a layout made for the sample's names must hold theirs too.
"""
import contextlib
import os
import re

# Width by height, in the window's pixels: the minimum on a small screen, the window of a 1920x1080 screen at
# 200 %, the layouts' breakpoints and their sides, the default on a 1600x900 and a 1680x1050 screen, and the largest
# default.
SIZES = ((800, 500), (928, 508), (1120, 720), (1300, 720), (1320, 720), (1542, 720), (1560, 960))

# Judges the page as it lies; answers the problems found, each {kind, element, text, detail}.
FIT = r"""
const W = innerWidth, H = innerHeight;
const problems = [];
const modal = document.querySelector('dialog:modal');
// A list or menu the user opened lies over the page by design, as long as it is open.
const POPUP = '[role=listbox], [role=menu], dialog[open]';
function popup(el) { return el.closest(POPUP); }

function name(el) {
  const parts = [];
  for (let e = el; e && e !== document.body && parts.length < 4; e = e.parentElement) {
    let part = e.tagName.toLowerCase();
    if (e.id) part += '#' + e.id;
    const classes = [...e.classList].slice(0, 2);
    if (classes.length) part += '.' + classes.join('.');
    parts.unshift(part);
  }
  return parts.join(' > ');
}

function style(el) { return getComputedStyle(el); }

// Not seen at all: hidden, transparent, visually hidden, inert, or under a modal dialog.
function unseen(el) {
  if (modal && !modal.contains(el)) return true;
  if (el.closest('[inert]')) return true;
  for (let e = el; e; e = e.parentElement) {
    const s = style(e);
    if (s.display === 'none' || s.visibility === 'hidden' || s.visibility === 'collapse') return true;
    if (parseFloat(s.opacity) === 0) return true;
    if ((s.overflow !== 'visible' || s.clip !== 'auto' || s.clipPath !== 'none') && e.offsetWidth <= 1 && e.offsetHeight <= 1) return true;
  }
  return false;
}

// The whole judgement of the page as it lies at one scroll position of the view.
function judge() {
  // Each element that holds text of its own, with the line boxes of that text.
  const pieces = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const byElement = new Map();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.data.trim()) continue;
    const el = node.parentElement;
    if (!el || ['SCRIPT', 'STYLE', 'NOSCRIPT', 'TITLE', 'OPTION'].includes(el.tagName)) continue;
    if (!byElement.has(el)) byElement.set(el, []);
    byElement.get(el).push(node);
  }
  for (const [el, nodes] of byElement) {
    // A picture drawn with characters (rating stars) is named by its label, not read as text.
    if (unseen(el) || el.closest('[role=img]')) continue;
    const s = style(el);
    const size = parseFloat(s.fontSize) || 14;
    const lines = [];
    for (const node of nodes) {
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) {
        if (r.width < 1 || r.height < 1) continue;
        // The band the glyphs fill: the middle of the line box, about a font size high. The line box
        // itself is the font's whole height, which neighbouring lines of a tight title may share.
        const mid = (r.top + r.bottom) / 2;
        lines.push({left: r.left, right: r.right, top: mid - size * 0.38, bottom: mid + size * 0.38});
      }
    }
    if (lines.length) pieces.push({el, lines, text: el.textContent.trim().replace(/\s+/g, ' ').slice(0, 60)});
  }

  function report(kind, piece, detail) {
    problems.push({kind, element: name(piece.el), text: piece.text, detail});
  }

  // What each piece's ancestors clip, and which of them scroll.
  for (const piece of pieces) {
    let visible = {left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity};
    let scrollsX = false, scrollsY = false;
    const cut = [];
    // The lines still to judge: what an ellipsis or a line clamp hid is hidden from every ancestor
    // further out, and from the window.
    let lines = piece.lines;
    for (let a = piece.el; a && a !== document.documentElement; a = a.parentElement) {
      const s = style(a);
      const clipsX = s.overflowX !== 'visible', clipsY = s.overflowY !== 'visible';
      if (!clipsX && !clipsY) continue;
      const box = a.getBoundingClientRect();
      const inner = {
        left: box.left + a.clientLeft, top: box.top + a.clientTop,
        right: box.left + a.clientLeft + a.clientWidth, bottom: box.top + a.clientTop + a.clientHeight,
      };
      const scrollX = ['auto', 'scroll'].includes(s.overflowX), scrollY = ['auto', 'scroll'].includes(s.overflowY);
      const ellipsis = s.textOverflow === 'ellipsis' || s.webkitLineClamp !== 'none' && s.webkitLineClamp !== undefined;
      for (const line of lines) {
        const over = {
          left: inner.left - line.left, right: line.right - inner.right,
          top: inner.top - line.top, bottom: line.bottom - inner.bottom,
        };
        for (const side of ['left', 'right', 'top', 'bottom']) {
          const horizontal = side === 'left' || side === 'right';
          if (over[side] <= 1) continue;
          // Beyond an ancestor that scrolls along this axis the text is brought into view by scrolling.
          if (horizontal ? (!clipsX || scrollX || scrollsX) : (!clipsY || scrollY || scrollsY)) continue;
          if (ellipsis && a.contains(piece.el)) continue;
          cut.push(`cut on the ${side} by ${Math.round(over[side])} px by ${name(a)}`);
        }
      }
      if (ellipsis && a.contains(piece.el)) {
        lines = lines.filter((l) => l.top < inner.bottom && l.bottom > inner.top)
          .map((l) => ({...l, left: Math.max(l.left, inner.left), right: Math.min(l.right, inner.right)}))
          .filter((l) => l.right > l.left);
      }
      if (clipsX) visible.left = Math.max(visible.left, inner.left), visible.right = Math.min(visible.right, inner.right);
      if (clipsY) visible.top = Math.max(visible.top, inner.top), visible.bottom = Math.min(visible.bottom, inner.bottom);
      scrollsX ||= scrollX;
      scrollsY ||= scrollY;
    }
    if (cut.length) report('cut', piece, [...new Set(cut)].join('; '));
    piece.visible = visible;
    piece.lines = lines;

    // Past the window's edges: sideways always, up or down unless a scrolling view holds it.
    const edges = [];
    for (const line of piece.lines) {
      if (line.left < -1 && !scrollsX) edges.push(`left by ${Math.round(-line.left)} px`);
      if (line.right > W + 1 && !scrollsX) edges.push(`right by ${Math.round(line.right - W)} px`);
      if (line.top < -1 && !scrollsY) edges.push(`top by ${Math.round(-line.top)} px`);
      if (line.bottom > H + 1 && !scrollsY) edges.push(`bottom by ${Math.round(line.bottom - H)} px`);
    }
    if (edges.length) report('off the window', piece, 'past the window\'s ' + [...new Set(edges)].join(', '));
  }

  // The part of each line that is on view (inside its clipping ancestors and the window).
  for (const piece of pieces) {
    piece.shown = piece.lines.map((l) => ({
      left: Math.max(l.left, piece.visible.left, 0), right: Math.min(l.right, piece.visible.right, W),
      top: Math.max(l.top, piece.visible.top, 0), bottom: Math.min(l.bottom, piece.visible.bottom, H),
    })).filter((l) => l.right - l.left > 2 && l.bottom - l.top > 2);
  }

  // Two texts of different elements whose glyph bands meet.
  const shown = pieces.filter((p) => p.shown.length);
  for (let i = 0; i < shown.length; i++) {
    for (let j = i + 1; j < shown.length; j++) {
      const p = shown[i], q = shown[j];
      if (p.el.contains(q.el) || q.el.contains(p.el)) continue;
      if (popup(p.el) !== popup(q.el)) continue;
      const meet = p.shown.some((a) => q.shown.some((b) =>
        Math.min(a.right, b.right) - Math.max(a.left, b.left) > 2 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 2));
      if (meet) report('overlapped', p, `overlaps ${name(q.el)} "${q.text}"`);
    }
  }

  // An opaque layer above the text: the topmost element at points of each line, when it is neither
  // the text's element nor inside it, and it (or what lies between it and the text) paints.
  function paints(el) {
    const s = style(el);
    if (['IMG', 'VIDEO', 'CANVAS', 'IFRAME'].includes(el.tagName)) return true;
    if (s.backgroundImage !== 'none') return true;
    const m = s.backgroundColor.match(/rgba?\(([^)]+)\)/);
    if (!m) return false;
    const parts = m[1].split(/[ ,\/]+/).filter(Boolean).map(Number);
    return parts.length < 4 || parts[3] >= 0.5;
  }
  for (const piece of shown) {
    const coverers = new Set();
    for (const line of piece.shown) {
      const y = (line.top + line.bottom) / 2;
      for (const x of [line.left + 2, (line.left + line.right) / 2, line.right - 2]) {
        const top = document.elementFromPoint(x, y);
        if (!top || piece.el.contains(top) || top.contains(piece.el)) continue;
        if (popup(top) && popup(top) !== popup(piece.el)) continue;
        // Between the element on top and the nearest ancestor it shares with the text.
        for (let e = top; e && !e.contains(piece.el); e = e.parentElement) {
          if (paints(e)) { coverers.add(name(e)); break; }
        }
      }
    }
    if (coverers.size) report('covered', piece, 'under ' + [...coverers].join(', '));
  }
}

// The page's scrolling view (the largest element that scrolls up and down) is judged at every stretch
// of its height, so that text below the fold is judged where it comes into view; then put back.
const scrollers = [...document.querySelectorAll('*')].filter((e) => ['auto', 'scroll'].includes(style(e).overflowY)
  && e.scrollHeight > e.clientHeight + 1 && !unseen(e));
scrollers.sort((a, b) => b.clientWidth * b.clientHeight - a.clientWidth * a.clientHeight);
const view = scrollers[0];

// An icon shows at the size it was drawn for, whatever the length of the text beside it: squeezed by
// a long name that wraps, an arrow becomes a dot. (Its layout size, which a spinning icon's turn does
// not change.)
for (const icon of document.querySelectorAll('svg[width][height]')) {
  if (unseen(icon)) continue;
  const s = style(icon);
  const drawn = [Number(icon.getAttribute('width')), Number(icon.getAttribute('height'))];
  const shown = [parseFloat(s.width), parseFloat(s.height)];
  if (Math.abs(shown[0] - drawn[0]) > 0.5 || Math.abs(shown[1] - drawn[1]) > 0.5) {
    const text = (icon.parentElement.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 60);
    problems.push({kind: 'squeezed', element: name(icon), text,
                   detail: `an icon of ${drawn.join('x')} px shows at ${shown.map(Math.round).join('x')} px`});
  }
}

// What a user takes in at a glance, a card of the shelf, fits the scrolling view whole, whatever the
// names in it: a longer name ends after a few lines. (A Library row is not held to it: a row that
// shows an install's plan or its placed folders grows with them, and the view scrolls through it.)
const UNITS = '.shelf .card';
if (view) {
  for (const unit of document.querySelectorAll(UNITS)) {
    if (unseen(unit) || unit.offsetHeight <= view.clientHeight + 0.5) continue;
    problems.push({kind: 'taller than the view', element: name(unit),
                   text: unit.textContent.trim().replace(/\s+/g, ' ').slice(0, 60),
                   detail: `${unit.offsetHeight} px high in a view of ${view.clientHeight} px`});
  }
}
if (!view) {
  judge();
} else {
  const was = view.scrollTop;
  const step = Math.max(100, Math.floor(view.clientHeight * 0.8));
  for (let top = 0; ; top += step) {
    view.scrollTo({top, behavior: 'instant'});
    judge();
    if (top + view.clientHeight >= view.scrollHeight) break;
  }
  view.scrollTo({top: was, behavior: 'instant'});
}
const seen = new Set();
return problems.filter((p) => {
  const key = JSON.stringify(p);
  return !seen.has(key) && seen.add(key);
});
"""


# A compound or a model number with nothing to break it at (58 characters), and a name of many words.
LONG_WORD = "Hochleistungsflugzeugwartungsdokumentationssammlung2024XLR"
LONG_WORDS = ("The Complete Northern Backcountry Airstrips, Mountain Valleys and Glacier Landings Collection, "
              "Deluxe Edition with Seasonal Textures, Custom Ground Services and Hand-Placed Objects at Every Strip")

# Rewrites the text of the view (and what it adds later, while the names hold) with each name of
# arguments[0] ([[name, long], ...], longest name first) put in place of its long form; keeps what it
# changed, to put back.
LONG_NAMES = r"""
const pairs = arguments[0];
const root = document.querySelector('main.view') || document.body;
const changed = window.__e2eLongNames = [];
function rewrite(node) {
  let text = node.data;
  for (const [name, long] of pairs) if (text.includes(name)) text = text.split(name).join(long);
  if (text === node.data) return;
  changed.push([node, node.data, text]);
  node.data = text;
}
function walk(top) {
  if (top.nodeType === Node.TEXT_NODE) return rewrite(top);
  const walker = document.createTreeWalker(top, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) rewrite(node);
}
walk(root);
// The page may draw a name again (a layout that changes with the window's size): it is long there too.
window.__e2eLongNamesWatch = new MutationObserver((records) => {
  for (const r of records) {
    if (r.type === 'characterData') rewrite(r.target);
    else r.addedNodes.forEach(walk);
  }
});
window.__e2eLongNamesWatch.observe(root, {childList: true, characterData: true, subtree: true});
return changed.length;
"""

# Puts back the names LONG_NAMES changed, where the page has not changed them itself since.
SHORT_NAMES = r"""
window.__e2eLongNamesWatch.disconnect();
for (const [node, was, long] of window.__e2eLongNames) if (node.data === long) node.data = was;
delete window.__e2eLongNames;
delete window.__e2eLongNamesWatch;
"""


@contextlib.contextmanager
def long_names(app, names):
    """While it lasts, the view shows the longest forms of `names` ([(title, maker)]): titles and makers
    take LONG_WORD and LONG_WORDS in turn (the first title the word, its maker the words), so that every
    screen shows both kinds. Fails when the view shows none of the names."""
    longer = {}
    for i, (title, maker) in enumerate(names):
        for name, long in ((title, (LONG_WORD, LONG_WORDS)[i % 2]), (maker, (LONG_WORDS, LONG_WORD)[i % 2])):
            if name:
                longer.setdefault(name, long)
    pairs = sorted(longer.items(), key=lambda pair: -len(pair[0]))
    if not app.script(LONG_NAMES, pairs):
        app.script(SHORT_NAMES)
        raise AssertionError(f"the view shows none of the names {sorted(longer)}")
    try:
        yield
    finally:
        app.script(SHORT_NAMES)


def _resize(app, width, height):
    """Sets the window's size and answers the page's size once it has taken it (and painted)."""
    app.driver.call("POST", "/window/rect", {"width": width, "height": height})
    app.wait_for(f"the page at {width}x{height}",
                 lambda: app.script("return [innerWidth, innerHeight];") == [width, height])
    app.script_async("const done = arguments[arguments.length - 1];"
                     "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")


def _picture(app, name, width, height):
    """Keeps the window's rectangle of the screen, as much of it as the screen holds."""
    x, y = app.script("return [Math.max(0, screenX), Math.max(0, screenY)];")
    screen_width, screen_height = app.display.size()
    region = (x, y, min(width, screen_width - x), min(height, screen_height - y))
    from support import ARTIFACTS  # noqa: PLC0415 - support loads this module
    (ARTIFACTS / f"{name}.png").write_bytes(app.display.screenshot_png(region))


def problems(app):
    """The problems FIT finds in the page as it lies, at the window's present size."""
    return app.script(FIT)


# The sizes kept as pictures (build/test-artifacts/fit-<screen>-<size>.png): the small ones, which no other
# test shows; MANAGER_E2E_FIT_PICTURES=all keeps every size the screen holds.
PICTURED = ((800, 500), (928, 508))


def check(app, screen, sizes=SIZES):
    """Judges the page at each of `sizes` (see the module's docstring), puts the window back at its size
    before, and fails naming `screen`, each size and every problem found. A Manager started on a large
    screen (small_minimum=False) keeps a larger minimum: the sizes below it are left out."""
    sizes = [(w, h) for w, h in sizes if w >= app.minimum[0] and h >= app.minimum[1]]
    # Entrance animations (a rise, a sheet sliding in) first end: text on its way is not yet in place.
    app.settle()
    before = app.script("return [innerWidth, innerHeight];")
    every = os.environ.get("MANAGER_E2E_FIT_PICTURES") == "all"
    stem = "fit-" + re.sub(r"[^a-z0-9]+", "-", screen.lower()).strip("-")
    found = []
    try:
        for width, height in sizes:
            _resize(app, width, height)
            if (width, height) in PICTURED or every:
                _picture(app, f"{stem}-{width}x{height}", width, height)
            for p in problems(app):
                found.append(f"  {width}x{height} {p['kind']}: {p['element']} \"{p['text']}\": {p['detail']}")
    finally:
        _resize(app, *before)
    if found:
        lines = [f"the text of {screen} does not fit the window:"] + found[:60]
        if len(found) > 60:
            lines.append(f"  and {len(found) - 60} more")
        raise AssertionError("\n".join(lines))
