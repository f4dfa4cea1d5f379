"""End-to-end support: the real Manager in a real window, driven by WebKitWebDriver, against the
sample shop. Standard library only.

    import support

    class Store(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            cls.app = support.start("store")      # Xvfb, sample shop, WebKitWebDriver, the Manager
        @classmethod
        def tearDownClass(cls):
            cls.app.close()

        def test_search(self):
            self.app.type("input[type=search]", "otter")
            self.app.wait_for("a hit", lambda: "Otter STOL Explorer" in self.app.page_text())
            self.app.screenshot("store-search")     # build/test-artifacts/store-search.png

`start()` gives each test class a fresh HOME holding an X-Plane 12 folder that X-Plane's own record
names (so the install road detects it), its own Xvfb screen, the sample shop on a free loopback
port (sign-ins wait until their page is visited; see `approve_sign_in`), and the automation
variant of the sample build pointed at that shop. Addresses the Manager opens go to a recording
opener, not a browser (`opened`). Everything waits for what it needs, never for a clock: WAIT is
only the bound after which a wait counts as "never".

`app.audit("store")` runs axe-core on the page as it stands and fails on every violation of impact
moderate or above, naming the rule and the elements; then it measures every text against the pixels
really behind it (`app.contrast`: a screenshot of the window with the glyphs hidden, the whole
scrolling view stepped through; every text in its style sheet's colour and in the colour its glyphs
show on the screen, gradient text in the latter only; the
texts over the store's photographs at every size of the sweep over every photograph) and fails on
each element below WCAG AA, naming it with both colours and the ratio. The tests call it on each
screen they reach.

Environment (set by the ctest entry, see tests/e2e/CMakeLists.txt): MANAGER_SAMPLE_AUTOMATION_BIN,
MANAGER_SAMPLE_SHOP_BIN, MANAGER_SAMPLE_CA, MANAGER_E2E_ARTIFACTS, MANAGER_AXE_SCRIPT (axe.min.js
from the page's development packages). Needs a D-Bus session with an unlocked keyring
(scripts/with-session.sh). MANAGER_E2E_MOTION=full or =lean, set by hand, forces that form on every
test that names none, which leaves compositing to WebKit: the whole set then runs composited, and its
pictures can be set beside those of the shell's own choice.
"""
import functools
import json
import os
import shutil
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fit  # noqa: E402
import x11  # noqa: E402

# The smallest screen the Manager's window meets (its window then takes its smallest size, 800x500,
# and may shrink to it), and the largest window it opens (1560x960) with the room it keeps around it.
SMALL_SCREEN = (832, 532)
LARGEST_SCREEN = (1592, 992)

WAIT = 90  # seconds: an upper bound for a sanitizer build on a small machine, never a timing check
ARTIFACTS = Path(os.environ.get("MANAGER_E2E_ARTIFACTS") or Path(tempfile.gettempdir()) / "manager-test-artifacts")
FORCED_MOTION = os.environ.get("MANAGER_E2E_MOTION") or None


# What a library row shows, read in one go: `app.script(ROW_STATE, slug)` (None while the row is absent).
ROW_STATE = """
const row = document.querySelector(`article[data-slug="${arguments[0]}"]`);
if (!row) return null;
const texts = (css) => [...row.querySelectorAll(css)].map((e) => e.textContent.trim());
return {
  stage: row.dataset.stage,
  chips: texts('.lib-chip'),
  path: texts('.lib-path'),
  note: texts('.lib-note'),
  stageText: texts('.lib-progress .lib-stage'),
  right: texts('.lib-progress-right'),
  bar: [...row.querySelectorAll('.lib-progress [role=progressbar]')].map((e) => e.getAttribute('aria-valuenow')),
  messages: texts('.lib-messages > p'),
  problems: texts('.lib-problem'),
  choice: texts('.lib-choice li'),
  buttons: [...row.querySelectorAll('.lib-row-side button, .lib-progress button, .lib-choice button')]
    .map((b) => b.textContent.trim()
      + (b.disabled ? ' (disabled)' : b.getAttribute('aria-disabled') === 'true' ? ' (busy)' : '')),
  checking: row.querySelector('[role=status]') !== null,
};
"""


def wait_for(what, check, timeout=WAIT, every=0.1):
    """Polls `check` until it answers something true, and answers that; fails with `what` when it
    never does (the last answer or error is in the message)."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except Exception as error:  # noqa: BLE001 - the thing polled may not be up yet
            last = error
        time.sleep(every)
    raise AssertionError(f"{what} (last answer: {last!r})")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """The few WebDriver calls the tests make, over plain HTTP to WebKitWebDriver."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=WAIT) as answer:
                return json.loads(answer.read())["value"]
        except urllib.error.HTTPError as error:
            raise AssertionError(f"{method} {path}: {error.read().decode(errors='replace')}") from None

    def start(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)

    def script(self, source, *args):
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def script_async(self, source, *args):
        return self.call("POST", "/execute/async", {"script": source, "args": list(args)})

    def invoke(self, cmd, args=None):
        """A call through the page's channel, exactly as the page's command wrapper makes it."""
        return self.script_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.manager.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(text => done(JSON.parse(text)), error => done({rejected: String(error)}));",
            cmd, {} if args is None else args)


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# The impacts axe-core gives, from the least; an audit fails from "moderate" on.
AUDIT_IMPACTS = ("minor", "moderate", "serious", "critical")
AUDIT_FAILS_FROM = "moderate"

# Runs axe-core (already in the page) over the whole document and answers the violations whose impact
# is among arguments[0], each with its rule, impact, help text and elements (selector and markup).
# Only violations are asked for: the passes and the undecided are the bulk of axe's answer, and of its
# time.
AUDIT = """
const done = arguments[arguments.length - 1];
const impacts = arguments[0];
axe.run(document, {resultTypes: ['violations']}).then(
  (results) => done({violations: results.violations.filter((v) => impacts.includes(v.impact)).map((v) => ({
    rule: v.id, impact: v.impact, help: v.help,
    nodes: v.nodes.map((n) => ({target: n.target.join(' '), html: n.html.slice(0, 160)})),
  }))}),
  (error) => done({error: String(error)}));
"""


# What the contrast check reads from the page as it stands, for the screenshot it then takes: every
# element with text of its own, every field's text or placeholder and the icon of each control that
# has no text, each with the boxes of its text (viewport pixels, cut to what the window shows of it:
# clipped by no ancestor, covered by nothing), its colour (its alpha times the opacity of it and its
# ancestors), whether it is large text or an icon (3:1 then, else 4.5:1) and a name for the failure.
# Text drawn in a gradient (its own background clipped to its glyphs) has no one colour: it is marked
# `gradient`, without a colour, and its glyphs' colours are read from the screen (measure_gradient).
# Inactive controls and ornaments are left out, as the guidelines leave them out. With a modal dialog
# open only the dialog is read: the rest lies inert under its backdrop. arguments[0], when given, is
# the selector of the one part of the page to read. Icons and gradient texts measured are marked, so
# that the screenshot of the background leaves them out too.
CONTRAST_TARGETS = r"""
const vw = innerWidth, vh = innerHeight;
const modal = [...document.querySelectorAll('dialog[open]')].find((d) => d.matches(':modal'));
const scope = (arguments[0] && document.querySelector(arguments[0])) || modal || document.body;
const parse = (c) => {
  const m = /rgba?\(([^)]+)\)/.exec(c || '');
  if (!m) return null;
  const p = m[1].split(/[ ,/]+/).filter(Boolean).map(parseFloat);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
};
const opacity = (el) => {
  let o = 1;
  for (let e = el; e; e = e.parentElement) o *= parseFloat(getComputedStyle(e).opacity);
  return o;
};
const clip = (el) => {
  let box = [0, 0, vw, vh];
  if (getComputedStyle(el).position === 'fixed') return box;
  for (let e = el.parentElement; e && e !== document.documentElement; e = e.parentElement) {
    const cs = getComputedStyle(e);
    if (cs.overflowX !== 'visible' || cs.overflowY !== 'visible') {
      const r = e.getBoundingClientRect();
      box = [Math.max(box[0], r.left), Math.max(box[1], r.top), Math.min(box[2], r.right), Math.min(box[3], r.bottom)];
    }
    if (cs.position === 'fixed') break;
  }
  return box;
};
// The parts of the boxes that the window shows, where the element (or what it lies in) is on top.
const shown = (el, rects) => {
  const [l, t, r, b] = clip(el);
  const out = [];
  for (const rect of rects) {
    const x0 = Math.max(l, rect.left), y0 = Math.max(t, rect.top);
    const x1 = Math.min(r, rect.right), y1 = Math.min(b, rect.bottom);
    if (x1 - x0 < 2 || y1 - y0 < 2) continue;
    const hit = document.elementFromPoint((x0 + x1) / 2, (y0 + y1) / 2);
    if (!hit || !(el.contains(hit) || hit.contains(el))) continue;
    out.push([x0, y0, x1 - x0, y1 - y0]);
  }
  return out;
};
const inactive = (el) => el.closest(':disabled, [aria-disabled="true"]') !== null;
const large = (cs) => {
  const size = parseFloat(cs.fontSize);
  return size >= 24 || (size >= 18.66 && parseInt(cs.fontWeight, 10) >= 700);
};
const name = (el, text) => {
  const cls = [...el.classList].map((c) => '.' + c).join('');
  const owner = el.closest('[data-slug]');
  const where = owner && owner !== el ? `[data-slug=${owner.dataset.slug}] ` : '';
  return `${where}${el.tagName.toLowerCase()}${cls} "${text.replace(/\s+/g, ' ').trim().slice(0, 48)}"`;
};
// Where a field draws its one line of text: from the start of its content box, as wide as the text in
// the field's font, one font size high about the middle (a rounded field's edge lies outside it).
const fieldLine = (el, cs, text) => {
  const r = el.getBoundingClientRect();
  const px = (p) => parseFloat(cs[p]) || 0;
  const left = r.left + px('borderLeftWidth') + px('paddingLeft');
  const right = r.right - px('borderRightWidth') - px('paddingRight');
  const context = document.createElement('canvas').getContext('2d');
  context.font = cs.font;
  const middle = (r.top + px('borderTopWidth') + px('paddingTop') + r.bottom - px('borderBottomWidth')
                  - px('paddingBottom')) / 2;
  const size = px('fontSize');
  return {left, right: Math.min(right, left + context.measureText(text).width),
          top: middle - size / 2, bottom: middle + size / 2};
};

// The colour of a field's placeholder: the last rule for ::placeholder that matches the field (the
// engine computes no style for the pseudo-element), resolved where the field stands.
const placeholder = (el) => {
  let colour = null;
  const read = (rules) => {
    for (const rule of rules) {
      if (rule.cssRules) read(rule.cssRules);
      if (!rule.selectorText || !rule.style.color) continue;
      const parts = rule.selectorText.split(',').filter((p) => p.includes('::placeholder'));
      if (parts.some((p) => el.matches(p.replace('::placeholder', '').trim() || '*'))) colour = rule.style.color;
    }
  };
  for (const sheet of document.styleSheets) read(sheet.cssRules);
  if (!colour) return getComputedStyle(el).color;
  const probe = document.createElement('span');
  probe.style.color = colour;
  el.parentElement.append(probe);
  const resolved = getComputedStyle(probe).color;
  probe.remove();
  return resolved;
};

const targets = [];
const add = (el, rects, colour, cs, text, icon = false) => {
  if (inactive(el) || cs.visibility !== 'visible') return;
  const c = parse(colour);
  if (!c) return;
  const alpha = c[3] * opacity(el);
  if (alpha < 0.05) return;
  const boxes = shown(el, rects);
  if (!boxes.length) return;
  // `whole`: the height of a box that holds the whole line (a box cut shorter shows only a part of
  // its glyphs, too little to read their colour from the screen in).
  targets.push({name: name(el, text), boxes, colour: [c[0], c[1], c[2], alpha],
                needs: icon || large(cs) ? 3 : 4.5, icon, gradient: false,
                whole: Math.min(...[...rects].map((r) => r.bottom - r.top)) - 0.5});
};
// The element whose background shows through the glyphs of `el` (transparent glyphs over a background
// clipped to the text, its own or an ancestor's), or null.
const painter = (el, cs) => {
  const fill = parse(cs.webkitTextFillColor);
  if (!fill || fill[3] !== 0) return null;
  for (let e = el; e && e !== document.body; e = e.parentElement) {
    const s = getComputedStyle(e);
    if (s.webkitBackgroundClip === 'text' || s.backgroundClip === 'text') return s.backgroundImage !== 'none' ? e : null;
    const f = parse(s.webkitTextFillColor);
    if (!f || f[3] !== 0) return null;
  }
  return null;
};
const addGradient = (el, rects, cs, text, paint) => {
  if (inactive(el) || cs.visibility !== 'visible' || opacity(el) < 0.05) return;
  const boxes = shown(el, rects);
  if (!boxes.length) return;
  paint.setAttribute('data-e2e-gradient', '');
  targets.push({name: name(el, text), boxes, colour: null, needs: large(cs) ? 3 : 4.5, icon: false, gradient: true});
};

const texts = new Map();
const walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const el = node.parentElement;
  if (!node.data.trim() || !el || el.closest('script, style, noscript, template, option')) continue;
  // Ornaments: signs that say nothing in words (a track of empty stars, a separator), hidden from
  // assistive technology, as the guidelines leave decoration out.
  if (el.closest('[aria-hidden="true"]') && !/[\p{L}\p{N}]/u.test(node.data)) continue;
  if (!texts.has(el)) texts.set(el, {rects: [], text: ''});
  const range = document.createRange();
  range.selectNodeContents(node);
  const entry = texts.get(el);
  entry.rects.push(...range.getClientRects());
  entry.text += node.data;
}
for (const [el, {rects, text}] of texts) {
  const cs = getComputedStyle(el);
  const paint = painter(el, cs);
  if (paint) addGradient(el, rects, cs, text, paint);
  else add(el, rects, cs.webkitTextFillColor || cs.color, cs, text);
}
for (const el of scope.querySelectorAll('input:not([type=checkbox]):not([type=radio]):not([type=range]), textarea, select')) {
  const cs = getComputedStyle(el);
  const value = el.tagName === 'SELECT' ? (el.selectedOptions[0]?.text ?? '') : el.value;
  if (value) add(el, [fieldLine(el, cs, value)], cs.color, cs, value);
  else if (el.placeholder) add(el, [fieldLine(el, cs, el.placeholder)], placeholder(el), cs, el.placeholder);
}
const CONTROLS = 'button, a[href], [role=button], [role=tab], [role=link], [role=switch], [role=checkbox]';
for (const el of scope.querySelectorAll(CONTROLS)) {
  // A control with text, or with a picture of its own, is not labelled by its icon alone.
  if (el.textContent.trim() || el.querySelector('img')) continue;
  const svg = [...el.querySelectorAll('svg')].find((s) => s.getBoundingClientRect().width > 0);
  const mark = svg && svg.querySelector('path, line, circle, rect, polyline, polygon, ellipse');
  if (!mark) continue;
  const ms = getComputedStyle(mark);
  const colour = ms.stroke && ms.stroke !== 'none' ? ms.stroke : ms.fill;
  svg.setAttribute('data-e2e-icon', '');
  add(svg, [svg.getBoundingClientRect()], colour, getComputedStyle(el), el.getAttribute('aria-label') || el.title || 'icon', true);
}
return {targets, width: vw, window: [screenX, screenY, vw, vh, outerWidth === vw && outerHeight === vh],
        season: document.documentElement.getAttribute('data-season')};
"""

# Holds the page still for the contrast check's pictures: every animation paused where it stands and
# no transition running (so no colour is seen on its way, and the pictures taken in turn show the
# same background). With arguments[0] true it also hides every glyph (text, placeholders,
# text-coloured icons, and the icons and gradient texts the check marked), so that a screenshot shows
# only what lies behind them. A mark in the first pixel of the window (or of its dialog), where no
# text stands, in the colour arguments[1], tells the reader of the screen that this frame is on it.
# Called again with true it adds the hiding to the held page. arguments[2], where given, is the palette
# to show (SEASONS), which only the gradient texts' glyphs take up.
CONTRAST_VEIL = r"""
const [hide, colour, season] = arguments;
// arguments[2], when a text or null rather than undefined: the palette to show (see SEASONS).
if (season !== undefined) {
  if (season) document.documentElement.setAttribute('data-season', season);
  else document.documentElement.removeAttribute('data-season');
}
let sheet = window.__e2eVeil;
if (!sheet) {
  // A sheet of its own, which the page's policy on style elements does not reach.
  sheet = new CSSStyleSheet();
  sheet.insertRule(`*, *::before, *::after { animation-play-state: paused !important;
    transition: none !important; }`);
  window.__e2eVeil = sheet;
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
}
if (hide) {
  const glyphs = `color: transparent !important; -webkit-text-fill-color: transparent !important;
    text-shadow: none !important; text-decoration-color: transparent !important;
    caret-color: transparent !important;`;
  // One rule per selector, since a selector the engine does not know would drop a whole list.
  for (const selector of ['*', '*::before', '*::after', '*::placeholder', '*::marker']) {
    try { sheet.insertRule(`${selector} { ${glyphs} }`, sheet.cssRules.length); } catch (e) { /* unknown */ }
  }
  sheet.insertRule('[data-e2e-icon], [data-e2e-icon] * { fill: transparent !important; stroke: transparent !important; }',
                   sheet.cssRules.length);
  // A gradient text's glyphs are its background, showing through them.
  sheet.insertRule('[data-e2e-gradient] { background: none !important; }', sheet.cssRules.length);
}
let mark = document.getElementById('e2e-contrast-mark');
if (!mark) {
  mark = document.createElement('div');
  mark.id = 'e2e-contrast-mark';
  Object.assign(mark.style, {position: 'fixed', left: '0', top: '0', width: '1px', height: '1px',
                             zIndex: '2147483647', pointerEvents: 'none'});
  // A modal dialog lies above everything else in the page: the mark goes into it then.
  const modal = [...document.querySelectorAll('dialog[open]')].find((d) => d.matches(':modal'));
  (modal || document.body).append(mark);
}
mark.style.background = `rgb(${colour.join(', ')})`;
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => {
  const at = mark.getBoundingClientRect();
  done([Math.round(at.left), Math.round(at.top)]);
}));
"""

# Takes the veil away with transitions still off, so no colour is seen on its way back.
CONTRAST_UNVEIL = """
const sheet = window.__e2eVeil;
if (sheet) {
  sheet.replaceSync('* { transition: none !important; }');
  document.body.offsetHeight;
  document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== sheet);
  delete window.__e2eVeil;
}
document.getElementById('e2e-contrast-mark')?.remove();
for (const marked of document.querySelectorAll('[data-e2e-icon], [data-e2e-gradient]')) {
  marked.removeAttribute('data-e2e-icon');
  marked.removeAttribute('data-e2e-gradient');
}
return true;
"""

# The element that scrolls the screen (the largest that can), for the contrast check to read the whole
# of it a window at a time; none while a modal dialog is open, which does not scroll with it.
MAIN_SCROLLER = """
if ([...document.querySelectorAll('dialog[open]')].some((d) => d.matches(':modal'))) return null;
let best = null;
for (const el of document.querySelectorAll('*')) {
  if (!/auto|scroll/.test(getComputedStyle(el).overflowY) || el.scrollHeight <= el.clientHeight + 1) continue;
  if (!best || el.clientWidth * el.clientHeight > best.clientWidth * best.clientHeight) best = el;
}
return best;
"""

# Scrolls arguments[0] to arguments[1] at once and answers where it is.
SCROLL_TO = "arguments[0].scrollTo({top: arguments[1], behavior: 'instant'}); return arguments[0].scrollTop;"

# Whether the pictures in the window have loaded (or failed): a photograph still on its way is not what
# the user reads the text over.
PICTURES_IN = """
return [...document.images].every((i) => {
  const r = i.getBoundingClientRect();
  return i.complete || r.bottom < 0 || r.top > innerHeight || r.width === 0;
});
"""

# The store's carousels of photographs under text: the element that holds each, its items (one for
# each photograph, the current one marked is-current), its photographs, whether a user makes an item
# current by pressing it (a photograph's tab) or by focusing it (a door; pointing at one does too),
# and what names an item in a failure (its accessible name without). Focus inside either holds it.
CAROUSELS = (
    {"root": ".store .hero", "items": ".hero-tab", "photos": ".hero-photo", "press": True, "name": None},
    {"root": ".store .doors", "items": ".door", "photos": ".doors-photo", "press": False, "name": ".door-title"},
)

# The window sizes at which the texts over the photographs are measured: the fit check's (within the
# screen the server was started with, which the check grows the screen to).
CONTRAST_SIZES = fit.SIZES

# The palettes of the page's seasons (the value of <html data-season>; None the everyday one). A season
# recolours the gradient texts and nothing behind the photographs' texts: those are read in each.
SEASONS = (None, "spooky")

# The carousels of arguments[0] (their items arguments[1]) as they stand: the index of each one's
# current item (null where the page has none), a signature of what they show and the palette; null
# while a dialog, list or menu is open. Keeps the
# element that has the focus, for RESTORE_FOCUS.
CAROUSELS_STATE = """
// A dialog, list or menu the user opened is left as it is: the carousels take the focus.
if (document.querySelector('dialog[open], [role=listbox], [role=menu]')) return null;
window.__e2eFocus = document.activeElement;
const current = arguments[0].map((root, i) => {
  const el = document.querySelector(root);
  if (!el) return null;
  const items = [...el.querySelectorAll(arguments[1][i])];
  const index = items.findIndex((item) => item.classList.contains('is-current'));
  return items.length ? Math.max(0, index) : null;
});
// What the carousels show at this size: read once, they need not be read again.
const signature = JSON.stringify([innerWidth, innerHeight, arguments[0].map((root) => {
  const el = document.querySelector(root);
  return el && [el.getBoundingClientRect().width, el.textContent, [...el.querySelectorAll('img')].map((i) => i.src)];
})]);
return {current, signature, season: document.documentElement.getAttribute('data-season')};
"""

# Makes item arguments[2] of the carousel arguments[0] (items arguments[1]) current as a user does:
# focused, and pressed when arguments[3]; answers its name (the text of arguments[4] in it, or its
# accessible name). The photographs are arguments[5].
CAROUSEL_SHOW = """
const item = document.querySelector(arguments[0]).querySelectorAll(arguments[1])[arguments[2]];
item.focus({preventScroll: true});
if (arguments[3]) item.click();
// The photograph's coming in and settling, started by the change drawn at once, end at once.
for (const a of document.getAnimations()) {
  const target = a.effect && a.effect.target;
  const photo = target && target.closest(arguments[5]);
  if (photo && photo.classList.contains('is-current') && document.querySelector(arguments[0]).contains(photo)
      && a.effect.getComputedTiming().iterations !== Infinity && a.playState !== 'finished') a.finish();
}
const named = arguments[4] && item.querySelector(arguments[4]);
return `"${(named ? named.textContent : item.getAttribute('aria-label') || item.textContent).trim()}"`;
"""

# Whether photograph arguments[2] of the carousel arguments[0] (photographs arguments[1]) is current,
# alone and loaded, with every picture in the window. Its coming in and its settling are taken to their end on the way: the photograph
# as it lies under the text at rest, the same in every run.
CAROUSEL_AT_REST = """
const root = document.querySelector(arguments[0]);
const photo = root.querySelectorAll(arguments[1])[arguments[2]];
if (!photo.classList.contains('is-current')) return false;
for (const a of document.getAnimations()) {
  const target = a.effect && a.effect.target;
  if (target && photo.contains(target) && a.playState !== 'finished'
      && a.effect.getComputedTiming().iterations !== Infinity) a.finish();
}
const img = photo.querySelector('img');
const inView = [...document.images].every((i) => {
  const r = i.getBoundingClientRect();
  return i.complete || r.bottom < 0 || r.top > innerHeight || r.width === 0;
});
return root.querySelector('.is-under, .is-arriving') === null && img.complete && img.naturalWidth > 0 && inView;
"""

# Gives the page the palette arguments[0] (see SEASONS).
SET_SEASON = """
if (arguments[0]) document.documentElement.setAttribute('data-season', arguments[0]);
else document.documentElement.removeAttribute('data-season');
return true;
"""

# Gives the focus back to the element CAROUSELS_STATE kept (or none).
RESTORE_FOCUS = """
const was = window.__e2eFocus;
delete window.__e2eFocus;
if (was && was !== document.body && was.isConnected) was.focus({preventScroll: true});
else document.activeElement?.blur();
return true;
"""

CONTRAST_MARK = (1, 254, 3)  # the colour of the veil's mark (CONTRAST_VEIL) while the glyphs are hidden
# and while the page is only held still, its glyphs shown (two, for pictures taken in turn)
CONTRAST_HELD_MARKS = ((254, 3, 1), (3, 1, 254))
CONTRAST_SAMPLES = 4000  # pixels read at most per element: a grid over its boxes
CONTRAST_QUANTILE = 0.05  # the share of an element's background that may read below the ratio given


def png_pixels(data):
    """Decodes an 8-bit RGB or RGBA PNG without interlacing (what WebKit writes) into (width, height,
    channels, rows), each row a bytearray; standard library only."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
    width, height, depth, colour_type, _, _, interlace = header
    if depth != 8 or colour_type not in (2, 6) or interlace:
        raise ValueError(f"unsupported PNG: depth {depth}, colour type {colour_type}, interlace {interlace}")
    n = 3 if colour_type == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * n
    prev = bytearray(stride)
    rows = []
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(n, stride):
                line[i] = (line[i] + line[i - n]) & 255
        elif kind == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, prev))
        elif kind == 3:
            for i in range(stride):
                line[i] = (line[i] + (((line[i - n] if i >= n else 0) + prev[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a, c = (line[i - n], prev[i - n]) if i >= n else (0, 0)
                b = prev[i]
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, n, rows


def luminance(rgb):
    """The relative luminance of an sRGB colour (0-255 channels) as the WCAG define it."""
    def channel(v):
        v /= 255
        return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(v) for v in rgb[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast_ratio(a, b):
    """The WCAG contrast ratio of two sRGB colours, from 1 to 21."""
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def hex_colour(rgb):
    return "#" + "".join(f"{round(v):02x}" for v in rgb[:3])


def measure_contrast(target, image, scale):
    """How one element of CONTRAST_TARGETS reads over the background `image` (png_pixels of the
    window without glyphs, `scale` image pixels per page pixel): the ratio that all but the
    CONTRAST_QUANTILE of its background pixels reach (its text colour composed over each of them),
    with the text and background colours at that point. None when its boxes hold no pixel."""
    width, height, n, rows = image
    r, g, b, alpha = target["colour"]
    area = sum(w * h for _, _, w, h in target["boxes"]) * scale * scale
    step = max(1, int((area / CONTRAST_SAMPLES) ** 0.5))
    seen = {}
    for x, y, w, h in target["boxes"]:
        x0, y0 = max(0, int(x * scale)), max(0, int(y * scale))
        x1, y1 = min(width, int((x + w) * scale)), min(height, int((y + h) * scale))
        for py in range(y0, y1, step):
            row = rows[py]
            for px in range(x0, x1, step):
                bg = tuple(row[px * n:px * n + 3])
                seen[bg] = seen.get(bg, 0) + 1
    if not seen:
        return None
    readings = []
    for bg, count in seen.items():
        fg = tuple(alpha * c + (1 - alpha) * k for c, k in zip((r, g, b), bg))
        readings.append((contrast_ratio(fg, bg), fg, bg, count))
    readings.sort(key=lambda reading: reading[0])
    allowed = sum(count for *_, count in readings) * CONTRAST_QUANTILE
    for ratio, fg, bg, count in readings:
        allowed -= count
        if allowed < 0:
            return ratio, fg, bg
    return readings[-1][:3]


# A gradient text is read in upright strips of half its line's height (across one the gradient
# changes little). A pixel whose colour lies at least GLYPH_MIN (the largest difference of a channel)
# from the background's there shows a glyph; one whose four neighbours do too lies inside a stroke,
# wholly covered, and shows the glyphs' own colour. Strokes too thin to have an inside give the pixels
# that lie at least GLYPH_CORE of the strip's largest difference from the background.
GLYPH_MIN = 12
GLYPH_CORE = 0.6


def _median_colour(colours):
    return tuple(sorted(c[k] for c in colours)[len(colours) // 2] for k in range(3))


def measure_gradient(target, shown, veiled, scale):
    """How one gradient text of CONTRAST_TARGETS reads: `shown` and `veiled` are png_pixels of one
    held frame with its glyphs drawn and hidden. Each strip of its boxes takes the colour its glyphs
    show there (the median of the pixels inside their strokes) and reads it against every background
    pixel of the strip; answers the ratio that all but CONTRAST_QUANTILE of those readings reach, with
    the colours at that point, as measure_contrast does. Glyphs that cannot be told from the
    background anywhere read 1:1. None when its boxes hold no pixel."""
    width, height, n, glyph_rows = shown
    bg_rows = veiled[3]
    readings, backgrounds = {}, {}
    for x, y, w, h in target["boxes"]:
        x0, y0 = max(0, int(x * scale)), max(0, int(y * scale))
        x1, y1 = min(width, int((x + w) * scale)), min(height, int((y + h) * scale))
        if x1 <= x0 or y1 <= y0:
            continue
        # Large text's strokes are several pixels wide: every other pixel finds their insides.
        step = 2 if h * scale >= 40 else 1
        glyphs = [[tuple(glyph_rows[py][i:i + 3]) for i in range(x0 * n, x1 * n, n * step)]
                  for py in range(y0, y1, step)]
        behind = [[tuple(bg_rows[py][i:i + 3]) for i in range(x0 * n, x1 * n, n * step)]
                  for py in range(y0, y1, step)]
        diff = [[max(abs(a - b) for a, b in zip(g, k)) for g, k in zip(g_row, b_row)]
                for g_row, b_row in zip(glyphs, behind)]
        rows, cols = len(diff), len(diff[0])
        strip = max(4, int(h * scale / 2 / step))
        for sx in range(0, cols, strip):
            span = range(sx, min(cols, sx + strip))
            background = {}
            for r in range(rows):
                for c in span:
                    bg = behind[r][c]
                    background[bg] = background.get(bg, 0) + 1
            for bg, count in background.items():
                backgrounds[bg] = backgrounds.get(bg, 0) + count
            marked = [(r, c) for r in range(rows) for c in span if diff[r][c] >= GLYPH_MIN]
            if not marked:
                continue  # between words, or glyphs no one can tell from what lies behind them
            core = [(r, c) for r, c in marked if 0 < r < rows - 1 and 0 < c < cols - 1
                    and min(diff[r - 1][c], diff[r + 1][c], diff[r][c - 1], diff[r][c + 1]) >= GLYPH_MIN]
            if len(core) < 3:
                strongest = max(diff[r][c] for r, c in marked)
                core = [(r, c) for r, c in marked if diff[r][c] >= GLYPH_CORE * strongest]
            colour = _median_colour([glyphs[r][c] for r, c in core])
            for bg, count in background.items():
                readings[(colour, bg)] = readings.get((colour, bg), 0) + count
    if not backgrounds:
        return None
    if not readings:
        bg = max(backgrounds, key=backgrounds.get)
        return 1.0, bg, bg
    return _quantile_reading(readings)


def _quantile_reading(readings):
    """The ratio that all but CONTRAST_QUANTILE of `readings` ({(fg, bg): count}) reach, with the
    colours at that point: a few smoothed edge pixels do not decide what a reader sees."""
    ordered = sorted(((contrast_ratio(fg, bg), fg, bg, count) for (fg, bg), count in readings.items()),
                     key=lambda reading: reading[0])
    allowed = sum(count for *_, count in ordered) * CONTRAST_QUANTILE
    for ratio, fg, bg, count in ordered:
        allowed -= count
        if allowed < 0:
            return ratio, fg, bg
    return ordered[-1][:3]


def measure_shown(target, shown, veiled, scale):
    """How one text of CONTRAST_TARGETS in a colour of its own reads as the screen shows it: `shown`
    and `veiled` are png_pixels of one held frame with its glyphs drawn and hidden, so anything drawn
    over the glyphs (a patch, a shade, a sibling raised above them) is in the first and, where it is
    also over the background, in the second. Each upright strip of its boxes, two lines high, takes the
    colour of its most fully drawn glyph pixel (the one that goes furthest from the background towards
    the text's own colour: a stroke's core, where the edges' smoothing does not reach) and reads it
    against the background behind each of the strip's glyph pixels; answers the ratio that all but
    CONTRAST_QUANTILE of those readings reach, with the colours at that point, as measure_contrast
    does. Glyphs that cannot be told from the background anywhere read 1:1 (the style sheet's colour
    then reads so too). None when its boxes hold no pixel or only lines cut short by the view."""
    width, height, n, glyph_rows = shown
    bg_rows = veiled[3]
    colour, alpha = target["colour"][:3], target["colour"][3]
    readings, any_pixel, fallback = {}, False, None
    for x, y, w, h in target["boxes"]:
        x0, y0 = max(0, int(x * scale)), max(0, int(y * scale))
        x1, y1 = min(width, int((x + w) * scale)), min(height, int((y + h) * scale))
        if x1 <= x0 or y1 <= y0 or h < (target.get("whole") or 0):
            continue  # nothing, or a line cut by the view's edge: the view's next step shows it whole
        any_pixel = True
        fallback = fallback or tuple(bg_rows[y0][x0 * n:x0 * n + 3])
        # Two lines high: wide enough to hold a fully drawn stroke at the smallest sizes (a lone
        # digit's strokes may all fall between pixels), narrow enough to see a patch that lies over
        # part of a word.
        strip = max(12, int(2 * h * scale))
        for sx in range(x0, x1, strip):
            sx1 = min(x1, sx + strip)
            best, best_t, behind = None, 0.0, []
            for py in range(y0, y1):
                g_row, b_row = glyph_rows[py], bg_rows[py]
                if g_row[sx * n:sx1 * n] == b_row[sx * n:sx1 * n]:
                    continue
                for i in range(sx * n, sx1 * n, n):
                    p, k = g_row[i:i + 3], b_row[i:i + 3]
                    if max(abs(p[0] - k[0]), abs(p[1] - k[1]), abs(p[2] - k[2])) < GLYPH_MIN:
                        continue
                    # The text's colour as it would be drawn here, over this background.
                    e = [alpha * c + (1 - alpha) * kc for c, kc in zip(colour, k)]
                    v = (e[0] - k[0], e[1] - k[1], e[2] - k[2])
                    norm = v[0] * v[0] + v[1] * v[1] + v[2] * v[2]
                    if norm < GLYPH_MIN * GLYPH_MIN:
                        continue  # no colour of its own to reach here: the style sheet's reading names it
                    t = ((p[0] - k[0]) * v[0] + (p[1] - k[1]) * v[1] + (p[2] - k[2]) * v[2]) / norm
                    behind.append(tuple(k))
                    if t > best_t:
                        best, best_t = tuple(p), t
            if best is None:
                continue  # between words
            for k in behind:
                readings[(best, k)] = readings.get((best, k), 0) + 1
    if not any_pixel:
        return None
    if not readings:
        return 1.0, fallback, fallback
    return _quantile_reading(readings)


def _make_xplane_home(home):
    """A HOME whose X-Plane 12 folder X-Plane's own record names, as the install road looks for it."""
    xplane = home / "X-Plane 12"
    for folder in ("Custom Scenery", "Aircraft", "Resources/plugins"):
        (xplane / folder).mkdir(parents=True)
    preferences = home / "Library" / "Preferences"
    preferences.mkdir(parents=True)
    (preferences / "x-plane_install_12.txt").write_text(f"{xplane}\n")
    return xplane


class App:
    """One running Manager in its window, with its screen, HOME, driver and (usually) sample shop.

    Attributes: screen (its size), minimum (the smallest window the Manager allows on it), home, xplane (the X-Plane 12 folder), data_dir (the Manager's application folder),
    shop_url and ca (None without the sample shop), env (the Manager's environment), display (an
    x11.Display of the screen), driver (the WebDriver), driver_process.
    """

    def __init__(self, name="e2e", binary=None, sample_shop=True, screen=(1440, 900), first_start=True,
                 window_manager=False, gtk_settings=None, disable_compositing=False, motion=None,
                 small_minimum=True):
        self.name = name
        self._photos_read = set()  # what photo_contrast has read (signatures of the carousels)
        self._processes = []
        self._logs = []
        self.display = None
        self.driver = None
        self.tmp = Path(tempfile.mkdtemp(prefix=f"manager-{name}-"))
        try:
            self._start(binary, sample_shop, screen, first_start, window_manager, gtk_settings, disable_compositing,
                        motion, small_minimum)
        except BaseException:
            self.close()
            raise

    def _start(self, binary, sample_shop, screen, first_start, window_manager, gtk_settings, disable_compositing,
               motion, small_minimum):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        self.home = self.tmp / "home"
        self.home.mkdir()
        self.xplane = _make_xplane_home(self.home)
        self.data_dir = self.home / "Library" / "Application Support" / "DarodeVev" / "Manager"
        if gtk_settings:
            # The desktop's own GTK settings, as a user's settings.ini gives them.
            settings = self.home / ".config" / "gtk-3.0" / "settings.ini"
            settings.parent.mkdir(parents=True)
            settings.write_text("[Settings]\n" + "".join(f"{k}={v}\n" for k, v in gtk_settings.items()))
        if not first_start:
            self.data_dir.mkdir(parents=True)
            (self.data_dir / "settings.json").write_text('{"setup_done":true}')

        # The opener the Manager runs for shop pages and folders (xdg-open, found on PATH) only
        # records what it is given.
        self._opened_log = self.tmp / "opened.txt"
        self._opened_log.touch()
        bin_dir = self.tmp / "bin"
        bin_dir.mkdir()
        opener = bin_dir / "xdg-open"
        opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self._opened_log}'\n")
        opener.chmod(opener.stat().st_mode | stat.S_IXUSR)

        display_pipe = os.pipe()
        width, height = screen
        # The server's screen can take any size up to the one it starts with (RandR): large enough for
        # the largest window, so that the fit check can look at every size.
        largest = (max(width, LARGEST_SCREEN[0]), max(height, LARGEST_SCREEN[1]))
        self._spawn(["Xvfb", "-displayfd", str(display_pipe[1]), "-screen", "0", f"{largest[0]}x{largest[1]}x24",
                     "-nolisten", "tcp"], pass_fds=[display_pipe[1]], stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
        os.close(display_pipe[1])
        with os.fdopen(display_pipe[0]) as pipe:
            self.display_name = ":" + pipe.readline().strip()
        self.display = x11.Display(self.display_name)
        # With small_minimum the Manager starts on the smallest screen, whose window may shrink to
        # 800x500 (the minimum follows the monitor the window opens on); once it is placed, the screen
        # takes its size and the window the size the Manager gives it there (see _place_on_screen).
        self.screen = screen
        placed = (min(max(width - 32, 800), 1560), min(max(height - 32, 500), 960))
        self.minimum = (800, 500) if small_minimum else (min(placed[0], 1120), min(placed[1], 720))
        self.display.set_size(*(SMALL_SCREEN if small_minimum else screen))
        if window_manager:
            # A real window manager on this screen (Openbox, with its stock configuration, its own
            # files under the test's HOME), up before the Manager's window maps.
            self._spawn(["openbox", "--sm-disable"],
                        env={**os.environ, "DISPLAY": self.display_name, "HOME": str(self.home),
                             "XDG_CONFIG_HOME": str(self.home / ".config")},
                        stdout=self._log("openbox.log"), stderr=subprocess.STDOUT)
            wait_for("the window manager runs", self.display.window_manager_running)

        self.shop_url = None
        self.ca = None
        self._ssl = None
        args = ["--automation"]
        if sample_shop:
            self.ca = os.environ["MANAGER_SAMPLE_CA"]
            shop_log = self._log("sample-shop.log")
            shop = self._spawn([os.environ["MANAGER_SAMPLE_SHOP_BIN"], "--port", "0", "--approve-after", "0",
                                "--test-hooks"], stdout=subprocess.PIPE, stderr=shop_log, text=True)
            line = shop.stdout.readline()
            if not line.startswith("sample shop: "):
                raise AssertionError(f"the sample shop did not start: {line!r}; see {shop_log.name}")
            self.shop_url = line.split(": ", 1)[1].strip()
            self._ssl = ssl.create_default_context(cafile=self.ca)
            args += ["--shop", self.shop_url, "--ca", self.ca]
        binary = binary or os.environ["MANAGER_SAMPLE_AUTOMATION_BIN"]

        self.env = {
            **os.environ,
            "DISPLAY": self.display_name,
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "PATH": f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}",
            # No accessibility bus: its daemons start on demand and, on a loaded machine, can keep
            # the window's first steps waiting on their replies; nothing here uses them.
            "NO_AT_BRIDGE": "1",
        }
        # Xvfb has no GPU, so the shell's own choice here is lean motion with WebKit's accelerated
        # compositing off, as on a user's machine without one. Full motion (forced through
        # MANAGER_MOTION) leaves compositing to WebKit, which then composites through Mesa's software
        # renderer: the composited path's own tests. WEBKIT_DISABLE_COMPOSITING_MODE=1 only when asked
        # for, as a user may set it; never inherited from the caller.
        self.env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
        if disable_compositing:
            self.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        self.env.pop("MANAGER_MOTION", None)
        motion = motion or FORCED_MOTION
        if motion:
            self.env["MANAGER_MOTION"] = motion
        driver_log = self._log("webdriver.log")
        for _ in range(3):
            # The port is free when chosen but may be taken before the driver binds it; then the
            # driver ends at once and another port is tried.
            port = free_port()
            self.driver_process = self._spawn(["WebKitWebDriver", f"--port={port}"], env=self.env,
                                              stdout=driver_log, stderr=subprocess.STDOUT)
            self.driver = WebDriver(port)

            def answers():
                if self.driver_process.poll() is not None:
                    return "ended"
                return self.driver.request("GET", "/status")["ready"] and "ready"
            if wait_for("WebKitWebDriver answers", answers) == "ready":
                break
        else:
            raise AssertionError(f"WebKitWebDriver did not start; see {driver_log.name}")
        self.driver.start(binary, args)
        self.wait_until_ready()
        if small_minimum:
            self._place_on_screen()

    def _place_on_screen(self):
        """Gives the screen its size and the window the size and place the Manager gives its window on
        a monitor of that size: 32 pixels less each way, between 800x500 and 1560x960, centred."""
        width, height = self.screen
        window = (min(max(width - 32, 800), 1560), min(max(height - 32, 500), 960))
        self.wait_for("the window placed on the small screen", lambda: self.script(
            "return [innerWidth, innerHeight];") == [SMALL_SCREEN[0] - 32, SMALL_SCREEN[1] - 32])
        self.display.set_size(width, height)
        self.driver.call("POST", "/window/rect", {"x": (width - window[0]) // 2, "y": (height - window[1]) // 2,
                                                   "width": window[0], "height": window[1]})
        self.wait_for("the window at its size", lambda: self.script("return [innerWidth, innerHeight];")
                      == list(window))

    def reattach(self):
        """Starts a new WebDriver session on the running Manager and waits until its page is ready.

        When the page's web process ends, WebKitWebDriver ends its session ("page crash or hang")
        while the Manager runs on and loads its page again. The new session is a second driver that
        reaches the Manager through the inspector server the first driver started it with."""
        old = self.driver

        def old_session_ended():
            try:
                old.call("GET", "/url")
                return False
            except AssertionError as error:
                return "invalid session id" in str(error)
        wait_for("the driver ended its session", old_session_ended)
        old.session = None
        manager = wait_for("the Manager's process", lambda: _children(self.driver_process.pid))[0]
        environ = (Path("/proc") / str(manager) / "environ").read_bytes().split(b"\0")
        target = next(e.split(b"=", 1)[1].decode() for e in environ if e.startswith(b"WEBKIT_INSPECTOR_SERVER="))
        log = self._log(f"webdriver-{len(self._logs)}.log")
        for _ in range(3):
            port = free_port()
            process = self._spawn(["WebKitWebDriver", f"--port={port}", f"--target={target}"], env=self.env,
                                  stdout=log, stderr=subprocess.STDOUT)
            driver = WebDriver(port)

            def answers():
                if process.poll() is not None:
                    return "ended"
                return driver.request("GET", "/status")["ready"] and "ready"
            if wait_for("WebKitWebDriver answers", answers) == "ready":
                break
        else:
            raise AssertionError(f"WebKitWebDriver did not start; see {log.name}")
        driver.session = driver.request("POST", "/session", {"capabilities": {}})["sessionId"]
        self.driver = driver
        self.wait_until_ready()

    def _spawn(self, argv, **options):
        process = subprocess.Popen(argv, **options)
        self._processes.append(process)
        return process

    def _log(self, name):
        log = open(ARTIFACTS / f"{self.name}-{name}", "w")  # noqa: SIM115 - closed by close()
        self._logs.append(log)
        return log

    # ---- waiting and the page ----

    def wait_for(self, what, check, timeout=WAIT, every=0.1):
        """As the module's wait_for."""
        return wait_for(what, check, timeout, every)

    def wait_until_ready(self):
        """Waits until the page has loaded and its channel answers."""
        wait_for("the page loaded", lambda: self.script("return document.readyState;") == "complete")
        wait_for("the page's channel answers", lambda: self.invoke("app_info").get("ok"))

    def wait_store(self):
        """Waits until the page has lifted its update curtain over the store, as at launch."""
        self.wait_for("the update curtain lifted over the store", lambda: self.script(
            "return document.querySelector('.curtain') === null"
            " && document.querySelector('nav[aria-label=\"Sections\"]') !== null;"))

    def reload(self):
        """Loads the page again (a fresh page state) and waits until it is ready."""
        self.driver.call("POST", "/refresh", {})
        self.wait_until_ready()

    def script(self, source, *args):
        """Runs JavaScript in the page (`arguments` holds args) and answers its return value."""
        return self.driver.script(source, *args)

    def script_async(self, source, *args):
        """Runs JavaScript that calls its last argument with the answer."""
        return self.driver.script_async(source, *args)

    def invoke(self, cmd, args=None):
        """Calls a native command through the page's channel: {"ok": true, "value": ...} or
        {"ok": false, "error": ...} (a CommandError object, or the shell's text)."""
        return self.driver.invoke(cmd, args)

    def page_text(self):
        return self.script("return document.body.innerText;")

    def log_lines(self):
        """The messages in the Manager's log so far, each without its time and level."""
        log = self.data_dir / "manager.log"
        return [line.split(" ", 2)[2].strip() for line in log.read_text().splitlines()] if log.exists() else []

    def thread_names(self, web=False):
        """The names of the threads of the Manager's process, or with web=True of its web processes',
        as the system keeps them (at most 15 characters)."""
        manager = wait_for("the Manager's process", lambda: _children(self.driver_process.pid))[0]
        pids = [manager]
        if web:
            pids = [pid for pid in _descendants(manager) if _program(pid) == "WebKitWebProcess"]
        names = []
        for pid in pids:
            for task in (Path("/proc") / str(pid) / "task").glob("*/comm"):
                try:
                    names.append(task.read_text().strip())
                except OSError:
                    pass
        return names

    def find(self, css, using="css selector"):
        """The first element matching `css` (an XPath with using="xpath"), or None."""
        found = self.driver.call("POST", "/elements", {"using": using, "value": css})
        return found[0][ELEMENT] if found else None

    def wait_for_css(self, css, visible=True, using="css selector"):
        """Waits for an element matching `css` (shown, unless visible=False) and answers it."""
        def present():
            element = self.find(css, using)
            if element and visible and not self.driver.call("GET", f"/element/{element}/displayed"):
                return None
            return element
        return wait_for(f"an element {css}", present)

    def click(self, css, using="css selector"):
        """Waits for the element and clicks it as a user would (scrolled into view, pointer events)."""
        element = self.wait_for_css(css, using=using)
        # Into the middle of its scrolling area first: scrolled only to an edge, it can lie under
        # the masthead's banners, which stay in place above the scrolling view.
        self.script("arguments[0].scrollIntoView({block: 'center', inline: 'nearest'});", {ELEMENT: element})
        self.driver.call("POST", f"/element/{element}/click", {})

    def click_button(self, label, within="//body"):
        """Clicks the enabled button whose text is `label` inside the element that the XPath `within`
        names (waits for it), as a user would: neither disabled nor busy (aria-disabled, while the work
        it started runs: it ignores presses)."""
        self.click(f'{within}//button[normalize-space(.)="{label}" and not(@disabled) and not(@aria-disabled="true")]',
                   using="xpath")

    def type(self, css, text, clear=True):
        """Waits for the field and types `text` into it, after clearing it unless clear=False."""
        element = self.wait_for_css(css)
        if clear:
            self.driver.call("POST", f"/element/{element}/clear", {})
        self.driver.call("POST", f"/element/{element}/value", {"text": text})

    def keys(self, text):
        """Sends keys to the focused element (WebDriver key codes such as "\\ue00c" for Escape)."""
        self.driver.call("POST", "/actions", {"actions": [{
            "type": "key", "id": "keyboard",
            "actions": [a for ch in text for a in ({"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch})],
        }]})

    def text(self, css):
        """The rendered text of the first element matching `css` (waits for it)."""
        element = self.wait_for_css(css, visible=False)
        return self.driver.call("GET", f"/element/{element}/text")

    def texts(self, css):
        """The text of every element matching `css`, in document order (no waiting)."""
        return self.script("return [...document.querySelectorAll(arguments[0])].map(e => e.innerText);", css)

    def watch(self, *events):
        """Starts keeping every payload of the named native events ("install-progress", ...) in the
        page, for `seen`. A reload forgets them."""
        self.script(
            "window.__e2eSeen = window.__e2eSeen || {};"
            "for (const name of arguments[0]) {"
            "  if (window.__e2eSeen[name]) continue;"
            "  window.__e2eSeen[name] = [];"
            "  window.addEventListener('manager:' + name, e => window.__e2eSeen[name].push(e.detail));"
            "}", list(events))

    def seen(self, event):
        """The payloads of `event` since `watch`, in order."""
        return self.script("return (window.__e2eSeen || {})[arguments[0]] || [];", event)

    def screenshot(self, name):
        """Saves the window as build/test-artifacts/<name>.png, once the page has painted, and answers
        the path. The picture is the screen's: the window fills it, and WebDriver's own screenshot
        waits on accelerated compositing, which the shell turns off here unless motion is forced."""
        self.script_async("const done = arguments[arguments.length - 1];"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        return self.screen_png(name)

    def settle(self):
        """Waits until the page's running animations have ended: entrance animations such as a fade or
        a rise. Endless ones (a moving bar, a pulsing line) and transitions (which a running download
        restarts with every step) are not waited for, nor are animations that begin meanwhile: the
        store's photographs step on by themselves, each with a finite animation of its own. One that
        is paused (the carousel under the pointer) counts as ended."""
        self.script_async(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => {"
            "  window.__e2eSettling = document.getAnimations().filter(a => !(a instanceof CSSTransition)"
            "    && a.effect && a.effect.getComputedTiming().iterations !== Infinity);"
            "  done(true);"
            "}));")
        wait_for("the page's animations ended", lambda: self.script(
            "return window.__e2eSettling.every(a => a.playState !== 'running');"))

    def picture(self, name):
        """As screenshot, once the page has settled (see settle)."""
        self.settle()
        return self.screenshot(name)

    def audit(self, screen):
        """Runs axe-core on the page as it stands, once its entrance animations have ended (text still
        fading in would be judged at its passing contrast), and fails on every violation of impact
        moderate or above, naming `screen`, each rule and the elements it found. axe-core is the page's
        development package (never part of the Manager): it is put into the page through WebDriver,
        outside the page's policy, once per page load; a page that has it before that carries it itself.
        First the page's text must fit the window at every size it can have (fit.check); last, the
        contrast of every text is measured against the pixels behind it (contrast)."""
        fit.check(self, screen)
        found = self.script("return window.__e2eAxe === true ? 'ours' : typeof window.axe;")
        if found != "ours":
            if found != "undefined":
                raise AssertionError(f"the page carries axe-core itself ({screen}): it belongs to the tests only")
            self.script(_axe_source() + "\nwindow.__e2eAxe = true;\nreturn true;")
        self.settle()
        impacts = list(AUDIT_IMPACTS[AUDIT_IMPACTS.index(AUDIT_FAILS_FROM):])
        answer = self.script_async(AUDIT, impacts)
        if "error" in answer:
            raise AssertionError(f"the audit of {screen} did not run: {answer['error']}")
        if answer["violations"]:
            lines = [f"the audit of {screen} found:"]
            for v in answer["violations"]:
                lines.append(f"  {v['rule']} ({v['impact']}): {v['help']}")
                lines += [f"    {n['target']}: {n['html']}" for n in v["nodes"]]
            raise AssertionError("\n".join(lines))
        self.contrast(screen)

    def contrast(self, screen):
        """Measures every text of the page against what is really behind it, the whole screen a window
        at a time (its scrolling view stepped through, then put back), and fails naming `screen` and,
        for each element below its minimum, the element, both colours and the ratio: 4.5:1 for text,
        3:1 for large text (24 px, or 18.66 px bold) and for the icon that is a control's only label.
        The background is the window's pixels on the screen with every glyph hidden, read in the
        text's own boxes; a photograph or gradient behind the text counts with all but the darkest
        (or brightest) CONTRAST_QUANTILE of it. Every text is also read in the colours its glyphs
        show on the screen (measure_shown), in a picture of the same held frame with them drawn, so
        that whatever is drawn over a word (a patch, a shade, a sibling raised above it) counts; text
        drawn in a gradient has no one colour and is read so only. axe-core leaves out text over
        pictures and gradients, and anything drawn over text; this reads them.
        Then the texts over the store's photographs are measured at every size and over every
        photograph (photo_contrast)."""
        scroller = self.script(MAIN_SCROLLER)
        positions = [None]
        if scroller:
            back, full, window = self.script(
                "const e = arguments[0]; return [e.scrollTop, e.scrollHeight, e.clientHeight];", scroller)
            step = max(window - 48, 120)
            last = max(0, full - window)
            positions = sorted({*range(0, last, step), last})
        failures = {}
        try:
            for position in positions:
                if position is not None:
                    # Scrolling starts no entrance animation (the audit has settled the page); the
                    # veil waits for the next paint.
                    self.script(SCROLL_TO, scroller, position)
                    self.wait_for("the pictures in the window loaded", lambda: self.script(PICTURES_IN))
                self._read_contrast(failures)
        finally:
            if scroller:
                self.script(SCROLL_TO, scroller, back)
        self.photo_contrast(failures)
        if failures:
            lines = [f"the contrast on {screen} is too low for:"]
            for name, (ratio, fg, alpha, bg, needs) in failures.items():
                shade = "" if alpha >= 0.995 else f" at {alpha:.0%}"
                lines.append(f"  {name}: {hex_colour(fg)}{shade} on {hex_colour(bg)} reads {ratio:.2f}:1, "
                             f"needs {needs}:1")
            if len(lines) > 61:
                lines[61:] = [f"  and {len(lines) - 61} more"]
            raise AssertionError("\n".join(lines))

    def photo_contrast(self, failures):
        """The part of `contrast` for the texts over the store's photographs, which change under them:
        at each of CONTRAST_SIZES that the window can take, each carousel of CAROUSELS on the page is
        brought into view and each of its photographs made current in turn as a user would (a
        photograph's tab pressed, a door focused; the focus inside holds the carousel), left to come
        in and settle, and the texts over it read from one held frame with the glyphs hidden and with
        them shown in the page's palette and, where a text is drawn in a gradient, in each palette of
        SEASONS. Failures go into
        `failures` named with the size, the photograph and, for a gradient, the palette. The screen
        grows for the larger sizes; the window, the screen, the carousels, the focus, the palette and
        the view's place are put back after. Carousels already read in this window as they stand (the
        same photographs and texts at the same size) are not read again."""
        state = self.script(CAROUSELS_STATE, [c["root"] for c in CAROUSELS], [c["items"] for c in CAROUSELS])
        if state is None:
            return  # something the user opened lies over the page
        present = [(carousel, index) for carousel, index in zip(CAROUSELS, state["current"]) if index is not None]
        if not present or state["signature"] in self._photos_read:
            return
        self._photos_read.add(state["signature"])
        sizes = [(w, h) for w, h in CONTRAST_SIZES if w >= self.minimum[0] and h >= self.minimum[1]]
        rect = self.driver.call("GET", "/window/rect")
        screen = self.display.size()
        scroller = self.script(MAIN_SCROLLER)
        back = self.script("return arguments[0].scrollTop;", scroller) if scroller else None
        try:
            # Every pixel of the window on the screen: it stands in the screen's corner, on a screen
            # large enough for the largest size.
            self.display.set_size(max(screen[0], max(w for w, _ in sizes)), max(screen[1], max(h for _, h in sizes)))
            for width, height in sizes:
                self._window_rect(0, 0, width, height)
                for carousel, _ in present:
                    count = self.script(
                        "const root = document.querySelector(arguments[0]);"
                        "root.scrollIntoView({block: 'end'});"
                        "return root.querySelectorAll(arguments[1]).length;", carousel["root"], carousel["items"])
                    for index in range(count):
                        photo = self._show_photo(carousel, index)
                        self._read_contrast(failures, part=carousel["root"], where=f" at {width}x{height} over {photo}",
                                            palettes=SEASONS)
        finally:
            self.script(SET_SEASON, state["season"])
            for carousel, index in present:
                self._show_photo(carousel, index)
            self.script(RESTORE_FOCUS)
            self._window_rect(rect["x"], rect["y"], rect["width"], rect["height"])
            self.display.set_size(*screen)
            if scroller:
                self.script(SCROLL_TO, scroller, back)

    def _window_rect(self, x, y, width, height):
        """Places the window and waits until its page has taken the size and painted."""
        self.driver.call("POST", "/window/rect", {"x": x, "y": y, "width": width, "height": height})
        self.wait_for(f"the window at {width}x{height} in {x}, {y}", lambda: self.script(
            "return [screenX, screenY, innerWidth, innerHeight];") == [x, y, width, height])
        self.script_async("const done = arguments[arguments.length - 1];"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")

    def _show_photo(self, carousel, index):
        """Makes photograph `index` of `carousel` current as a user would and waits until it has come
        in, loaded and settled; answers its name."""
        name = self.script(CAROUSEL_SHOW, carousel["root"], carousel["items"], index, carousel["press"],
                           carousel["name"], carousel["photos"])
        self.wait_for(f"the photograph {name} at rest", lambda: self.script(
            CAROUSEL_AT_REST, carousel["root"], carousel["photos"], index))
        return name

    def _read_contrast(self, failures, part=None, where="", palettes=None):
        """One window of `contrast` (or only the part of the page that the selector `part` names): its
        failures go into `failures` by element and `where` (the lowest reading). Gradient texts are read
        in the page's palette, or in each of `palettes` (see SEASONS), named then."""
        found = self.script(CONTRAST_TARGETS, part)
        targets = found["targets"]
        # The window's page fills the window (no frame of the system's): its pixels are the screen's
        # from the window's corner. The screen, not WebDriver's screenshot, which waits on WebKit's
        # compositing and can wait for good while a bar moves under the update curtain.
        x, y, width, height, outer = found["window"]
        if not outer:
            raise AssertionError("the contrast check needs a window without a frame around its page")
        # Only the rectangle the texts lie in is read.
        boxes = [box for target in targets for box in target["boxes"]]
        if not boxes:
            self.script(CONTRAST_UNVEIL)  # takes the marks away
            return
        left = max(0, int(min(bx for bx, _, _, _ in boxes)))
        top = max(0, int(min(by for _, by, _, _ in boxes)))
        right = min(width, int(max(bx + bw for bx, _, bw, _ in boxes)) + 1)
        bottom = min(height, int(max(by + bh for _, by, _, bh in boxes)) + 1)
        region = (x + left, y + top, right - left, bottom - top)

        def picture(hide, colour, *season):
            mark = self.script_async(CONTRAST_VEIL, hide, list(colour), *season)
            self.wait_for("the held window on the screen",
                          lambda: self.display.pixel(x + mark[0], y + mark[1]) == colour)
            return png_pixels(self.display.screenshot_png(region))

        # Every text is read as the screen shows it, in the page's own palette (and a gradient text in
        # each of `palettes` as well): the glyphs drawn in one picture and hidden in the next, of the
        # same held frame.
        own = found["season"]
        gradients = list(palettes or [own]) if any(target["gradient"] for target in targets) else []
        shown = {}
        try:
            # Each picture's mark differs from the one before, so that each is known on the screen.
            for i, season in enumerate(dict.fromkeys([*gradients, own])):
                colour = CONTRAST_HELD_MARKS[i % 2]
                shown[season] = picture(False, colour, *([season] if palettes else []))
            veiled = picture(True, CONTRAST_MARK, *([own] if palettes else []))
        finally:
            self.script(CONTRAST_UNVEIL)
        scale = veiled[0] / (right - left)
        readings = []
        for target in targets:
            placed = {**target, "boxes": [(bx - left, by - top, bw, bh) for bx, by, bw, bh in target["boxes"]]}
            if not target["gradient"]:
                # Its colour as the style sheet gives it, and as the screen shows it: what is drawn over
                # a text shows only in the second.
                readings.append((target, "", False, measure_contrast(placed, veiled, scale)))
                readings.append((target, " as the screen shows it", True,
                                 measure_shown(placed, shown[own], veiled, scale)))
                continue
            for season in gradients:
                palette = f" in the {season or 'everyday'} palette" if palettes else ""
                readings.append((target, palette, True, measure_gradient(placed, shown[season], veiled, scale)))
        for target, palette, seen, reading in readings:
            if reading is None or reading[0] >= target["needs"]:
                continue
            ratio, fg, bg = reading
            key = target["name"] + where + palette
            held = failures.get(key)
            if held is None or ratio < held[0]:
                # Glyphs read from the screen are named by the colour they show where the reading fell.
                *colour, alpha = (*fg, 1.0) if seen else target["colour"]
                failures[key] = (ratio, colour, alpha, bg, target["needs"])

    def screen_png(self, name):
        """Saves the whole X screen (window frame, dialogs) as build/test-artifacts/<name>.png."""
        path = ARTIFACTS / f"{name}.png"
        path.write_bytes(self.display.screenshot_png())
        return path

    # ---- the opener and the sample shop ----

    def opened(self):
        """Every address the Manager asked the system to open, in order."""
        return self._opened_log.read_text().splitlines()

    def wait_opened(self, prefix, after=0):
        """Waits until an address beginning with `prefix` is opened (among opened()[after:]) and answers it."""
        def match():
            return next((a for a in self.opened()[after:] if a.startswith(prefix)), None)
        return wait_for(f"an address beginning with {prefix} opened", match)

    def visit(self, address):
        """Fetches a page of the sample shop as the browser would; answers (status, text)."""
        try:
            with urllib.request.urlopen(address, context=self._ssl, timeout=WAIT) as answer:
                return answer.status, answer.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode(errors="replace")

    def approve_sign_in(self, after=0, deny=False):
        """Waits for the Manager to open a sign-in page (among opened()[after:]) and visits it, which
        approves that sign-in (or declines it); answers the address. The Manager learns it at its
        next `sign_in_poll`."""
        address = self.wait_opened(f"{self.shop_url}/activate?", after)
        status, _ = self.visit(address + ("&answer=deny" if deny else ""))
        if status != 200:
            raise AssertionError(f"the sign-in page answered {status}")
        return address

    def sign_in(self):
        """Signs in through the channel (not the page): start, approve, poll until it is done.
        Answers the final poll answer."""
        before = len(self.opened())
        started = self.invoke("sign_in_start")
        if not started.get("ok"):
            raise AssertionError(f"sign_in_start: {started}")
        self.approve_sign_in(after=before)

        def polled():
            answer = self.invoke("sign_in_poll")
            if not answer.get("ok") or answer["value"]["status"] != "pending":
                return answer
            return None
        return wait_for("the sign-in ended", polled)

    def shop(self, path, body=None):
        """Calls the sample shop directly (GET, or POST with a JSON body); answers the decoded JSON."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.shop_url + path, data=data, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self._ssl, timeout=WAIT) as answer:
            return json.loads(answer.read())

    def reports(self):
        """The usage reports the sample shop has taken: [{"event", "signed_in", "payload"}]."""
        return self.shop("/__sample/reports")

    def set_download_rate(self, bytes_per_second):
        """Paces the large sample archive (0: full speed). A slow rate keeps its download running
        until a test cancels it."""
        return self.shop("/__sample/download-rate", {"bytes_per_second": bytes_per_second})

    # ---- the end ----

    def close(self):
        """Ends the session, the Manager, the driver, the shop and the screen; removes the HOME."""
        if self.driver is not None and self.driver.session is not None:
            browsers = _children(self.driver_process.pid)
            try:
                self.driver.request("DELETE", f"/session/{self.driver.session}")
            except Exception:  # noqa: BLE001 - the processes go anyway
                pass
            for pid in browsers:
                _end_pid(pid)
        # Before the server goes: Xlib ends the process when its server disappears under it.
        if self.display is not None:
            self.display.close()
            self.display = None
        for process in reversed(self._processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            if process.stdout is not None:
                process.stdout.close()
        self._processes = []
        for log in self._logs:
            log.close()
        self._logs = []
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@functools.cache
def _axe_source():
    """The text of axe.min.js, read once."""
    return Path(os.environ["MANAGER_AXE_SCRIPT"]).read_text()


def _children(pid):
    """The process ids whose parent is `pid`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry.name))
    return found


def _descendants(pid):
    found = []
    for child in _children(pid):
        found.append(child)
        found.extend(_descendants(child))
    return found


def _program(pid):
    """The file name of the program that `pid` runs, or None once it has ended."""
    try:
        return Path((Path("/proc") / str(pid) / "cmdline").read_bytes().split(b"\0")[0].decode()).name
    except (OSError, IndexError):
        return None


def _end_pid(pid):
    """Waits for the process `pid` (one we started) to end; terminates it when it will not."""
    def gone():
        try:
            return (Path("/proc") / str(pid) / "stat").read_text().rsplit(")", 1)[1].split()[0] == "Z" or None
        except OSError:
            return True
    try:
        wait_for(f"process {pid} ended", gone, timeout=10)
    except AssertionError:
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            pass


def start(name="e2e", **options):
    """Starts a Manager for one test class; see App for the options (binary, sample_shop, screen,
    first_start, window_manager: run Openbox on the screen, gtk_settings: a dict for the Manager's GTK
    settings.ini, disable_compositing: set WEBKIT_DISABLE_COMPOSITING_MODE=1, motion: "full" or "lean"
    forced through MANAGER_MOTION, which leaves compositing to WebKit, else the shell chooses,
    small_minimum: start on the smallest screen so that the window may shrink to 800x500, then give
    the screen its size and the window the Manager's size on it; False leaves the window as the
    Manager places it on `screen`). Close
    it with app.close() (or use it in a with block).

    The keyring is the whole run's (scripts/with-session.sh), so a test run before may have left a saved
    sign-in, and a Manager that finds one at start counts its first start as done (even when this shop
    then refuses the sign-in of another): a first start that is none signs out, which deletes the saved
    sign-in, and starts its Manager again in a new HOME, as a new user's would start. That holds with
    or without a shop: the saved sign-in is found at start either way."""
    app = App(name, **options)
    if not options.get("first_start", True):
        return app
    try:
        app.wait_until_ready()
        if app.invoke("app_info")["value"]["first_run"]:
            return app
        if not app.invoke("sign_out").get("ok"):
            raise AssertionError("sign_out failed")
    except BaseException:
        app.close()
        raise
    app.close()
    return App(name, **options)
