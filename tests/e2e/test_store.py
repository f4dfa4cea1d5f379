"""The store and a product page in the real window against the sample shop: the photograph carousel,
the shelf with the shop's own covers and the doors; an edit and the simulator picker filtering the
shelf with counts that follow the sample catalogue; the sale edit's banner; a card's side sheet and
its product page; the gallery with its clip and the lightbox (arrow keys and Escape); the description's
hostile part shown as text; shop links and "Buy on the shop" going to the opener. Keeps screenshots
of the store, a side sheet, a product page and the lightbox.

Environment: see support.py. Needs scripts/with-session.sh (D-Bus, keyring).
"""
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fit  # noqa: E402
import focus  # noqa: E402
import support  # noqa: E402

ESCAPE, LEFT, RIGHT, UP, ENTER, TAB, SHIFT = "\ue00c", "\ue012", "\ue014", "\ue013", "\ue007", "\ue004", "\ue008"

# The store's edits: id -> the kinds it holds (None: every product); "sale" holds the products on
# sale in the running event.
EDIT_KINDS = {
    "all": None,
    "aircraft": {"aircraft", "livery"},
    "destinations": {"scenery", "mission"},
    "immersion": {"weather", "sound", "utility"},
}
EDIT_LABELS = {"all": "The full edit", "aircraft": "Something to fly", "destinations": "Somewhere to go",
               "immersion": "Closer to real"}


def in_sale(product, event):
    compare_at = product.get("compare_at_usd_cents")
    return (product["price_usd_cents"] > 0 and compare_at is not None and compare_at > product["price_usd_cents"]
            and product.get("sale_event") == event["slug"])


def edit_count(products, event, edit, sim):
    def holds(p):
        if edit == "sale":
            return in_sale(p, event)
        kinds = EDIT_KINDS[edit]
        return kinds is None or p["kind"] in kinds
    return sum(1 for p in products if (not sim or sim in p["sims"]) and holds(p))


# Where the listing page stands: its height, and the focused control with its top in the window.
LISTING_PLACE = r"""
const focused = document.activeElement;
return {height: document.querySelector('.listing').offsetHeight,
        focused: focused && focused.textContent, top: focused && focused.getBoundingClientRect().top};
"""

# The listing as first shown: the pictures still to come (each one's arrival, a load or an error, is
# kept in __e2ePictures), its height, and the description's first shop link focused and brought into
# view as the keyboard brings it. Measured in one go, before any of those pictures can arrive: the
# engine's own scroll to a focused control waits for the next frame, by which time a lazy picture may
# have come, so the link is scrolled to here, at once.
PICTURES_PENDING = r"""
const pending = [...document.querySelectorAll('.listing img')].filter((i) => !i.complete);
window.__e2ePictures = pending.map((i) => [i, new Promise((arrived) => {
  i.addEventListener('load', arrived, {once: true});
  i.addEventListener('error', arrived, {once: true});
})]);
const link = [...document.querySelectorAll('.listing .md [role=link]')].find((e) => e.textContent === 'full manual on the shop');
link.focus({preventScroll: true});
link.scrollIntoView({block: 'center', behavior: 'instant'});
""" + LISTING_PLACE.replace("return {", "return {pending: pending.map((i) => i.currentSrc || i.src), ", 1)

# Ends once every picture PICTURES_PENDING saw pending has arrived: each is brought into view in turn
# (they load lazily) and waited for by its event; then the view goes back to where the reader was and
# paints.
PICTURES_ARRIVED = r"""
const done = arguments[arguments.length - 1];
const view = document.querySelector('main.view');
const top = view.scrollTop;
(async () => {
  for (const [picture, arrived] of window.__e2ePictures) {
    picture.scrollIntoView({block: 'nearest', behavior: 'instant'});
    await arrived;
  }
  view.scrollTo({top, behavior: 'instant'});
  requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
})();
"""


class StorePage(unittest.TestCase):
    """One Manager against the sample shop with the store shown; the ways the tests read and use it."""
    NAME = "store"
    SCREEN = (1440, 900)

    @classmethod
    def setUpClass(cls):
        cls.app = support.start(cls.NAME, first_start=False, screen=cls.SCREEN)
        # Runs even when the rest of this setup fails.
        cls.addClassCleanup(cls.app.close)
        # The sample catalogue as the shop itself sends it: what the shelf is checked against.
        catalog = cls.app.shop("/api/desktop/catalog")
        cls.products, cls.event = catalog["products"], catalog["event"]
        cls.app.wait_for("the shelf", lambda: cls.count(".shelf .card") == len(cls.products))


    # ---- reading the page ----

    @classmethod
    def count(cls, css):
        return cls.app.script("return document.querySelectorAll(arguments[0]).length;", css)

    def content(self, css):
        """The text of the first element matching `css` as the document holds it (no styling), or None."""
        return self.app.script("const e = document.querySelector(arguments[0]); return e && e.textContent;", css)

    def labels(self, css, attribute="aria-label"):
        return self.app.script("return [...document.querySelectorAll(arguments[0])].map(e => e.getAttribute(arguments[1]));",
                               css, attribute)

    def press(self, css, text):
        """Clicks the element matching `css` whose text is `text` (waits for it)."""
        def find():
            return self.app.script(
                "const hit = [...document.querySelectorAll(arguments[0])]"
                "  .find(e => e.textContent.trim() === arguments[1]);"
                "if (!hit) return null;"
                "const marks = document.querySelectorAll('[data-e2e-press]');"
                "marks.forEach(e => e.removeAttribute('data-e2e-press'));"
                "hit.setAttribute('data-e2e-press', '');"
                "return true;", css, text)
        self.app.wait_for(f"{css} saying {text!r}", find)
        self.tap("[data-e2e-press]")

    def tap(self, css):
        """Clicks the element as a user would, once it stands in the middle of the view (at the top
        edge the masthead, which stays over the page, would take the click)."""
        self.app.wait_for_css(css)
        self.app.script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", css)
        self.app.click(css)

    def wait_pictures(self, css):
        """Scrolls each image matching `css` into view (they load lazily) and waits until all have
        loaded; answers their addresses."""
        def loaded():
            return self.app.script(
                "const all = [...document.querySelectorAll(arguments[0])];"
                "all.forEach(i => { if (!i.complete) i.scrollIntoView({block: 'nearest'}); });"
                "return all.length > 0 && all.every(i => i.complete && i.naturalWidth > 0)"
                "  && all.map(i => i.currentSrc);", css)
        return self.app.wait_for(f"the pictures {css} loaded", loaded)

    def check_long_names(self, screen):
        """The fit check again, with the products' titles and makers at the longest the shop may send."""
        with fit.long_names(self.app, [(p["title"], p["vendor"]) for p in self.products]):
            fit.check(self.app, f"{screen} with long names")

    def picture(self, name, scroll_to=None):
        """A screenshot once the page has settled: the entrance animations and cross-fades ended
        (the photographs' slow settling and the tab bars keep going while a carousel steps) and the
        pictures in view loaded."""
        if scroll_to:
            self.app.script("document.querySelector(arguments[0]).scrollIntoView({block: 'start'});", scroll_to)
        self.app.script_async(
            "const done = arguments[arguments.length - 1];"
            "const ambient = new Set(['hero-settle', 'hero-fill', 'doors-settle', 'doors-fill'].flatMap("
            "  n => [n, n + '-steps']));"
            "const inView = i => { const r = i.getBoundingClientRect();"
            "  return r.bottom > 0 && r.top < innerHeight && r.width > 0; };"
            "const settled = () => document.getAnimations()"
            "  .filter(a => a.effect.getComputedTiming().iterations !== Infinity && a.playState === 'running'"
            "    && !ambient.has(a.animationName))"
            "  .length === 0"
            "  && [...document.images].filter(inView).every(i => i.complete);"
            "const frame = () => settled()"
            "  ? requestAnimationFrame(() => requestAnimationFrame(() => done(true)))"
            "  : requestAnimationFrame(frame);"
            "frame();")
        return self.app.screenshot(name)

    def open_listing_at(self, size):
        """Opens the side sheet's listing page at the window size `size`, on a window that has not yet
        shown its description picture, and checks that the listing keeps its height, and the focused
        control its place, as its pictures arrive: focus on the description's first shop link (below its
        picture, which is what brings that picture into view) stays where the keyboard put it. Puts the
        window back at its size before."""
        before = self.app.script("return [innerWidth, innerHeight];")
        fit._resize(self.app, *size)  # noqa: SLF001 - the same resize, shared
        try:
            self.press("aside.sheet .sheet-links button", "View the listing")
            self.app.wait_for_css(".listing .md-features")
            # A rise still running would move the control without any picture arriving.
            self.app.settle()
            first = self.app.script(PICTURES_PENDING)
            # The description's picture loads lazily, so it comes only once the focus has brought its
            # part of the page into view: this check sees it arrive.
            self.assertIn(f"{self.app.shop_url}/media/otter-panel-night.svg", first["pending"])
            self.app.script_async(PICTURES_ARRIVED)
            after = self.app.script(LISTING_PLACE)
            self.assertEqual(after["focused"], "full manual on the shop")
            self.assertEqual({"height": after["height"], "top": after["top"]},
                             {"height": first["height"], "top": first["top"]},
                             f"at {size[0]}x{size[1]}: the listing moved as its pictures {first['pending']} arrived")
            self.app.screenshot(f"listing-pictures-arrived-{size[0]}x{size[1]}")
        finally:
            self.app.script("document.activeElement && document.activeElement.blur();")
            fit._resize(self.app, *before)  # noqa: SLF001

    def edit_counts(self):
        """The listed edits as {label: count}, in order."""
        pairs = self.app.script(
            "return [...document.querySelectorAll('.edits .edit')]"
            "  .map(e => [e.querySelector('.edit-label').textContent, Number(e.querySelector('.edit-count').textContent)]);")
        return dict(pairs)

    def expected_counts(self, sim):
        counts = {self.event["sale_name"]: edit_count(self.products, self.event, "sale", sim)}
        for edit, label in EDIT_LABELS.items():
            counts[label] = edit_count(self.products, self.event, edit, sim)
        return counts

    def shelf_titles(self):
        return self.app.script("return [...document.querySelectorAll('.shelf .card-title')].map(e => e.textContent);")

    def box(self, css):
        return self.app.script("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                               "return {left: r.left, right: r.right, top: r.top, width: r.width};", css)


class Store(StorePage):
    """The tests, in order on one window."""

    def test_1_the_store_shows_the_carousel_the_shelf_and_the_doors(self):
        self.assertEqual(self.content(".hero-title"), "Go beyondthe ordinary.")
        self.assertEqual(self.labels(".hero-tabs .hero-tab"), [
            "Photograph 1 of 5: Above the clouds", "Photograph 2 of 5: On the flight deck",
            "Photograph 3 of 5: Under the aurora", "Photograph 4 of 5: Over the cloud layer",
            "Photograph 5 of 5: A view from the window"])
        self.assertEqual(self.labels(".hero-pause"), ["Pause the photographs"])
        host = self.app.shop_url.split("://", 1)[1].split(":")[0]
        self.assertEqual(self.content(".hero-actions .btn-glass").strip(), f"Open {host}")
        self.assertEqual(self.content(".shelf-title"), "Fresh in the hangar.")
        # On a screen of ordinary density the photographs come in their smaller width.
        photo = self.wait_pictures(".hero-photo.is-current img")
        self.assertRegex(photo[0], r"/assets/hero-[a-z0-9-]+-1600-[^/]*\.webp$")

        # Every card in catalogue order; the covers come from the shop itself, and the two products
        # without one show the labelled stand-in photograph.
        self.assertEqual(self.shelf_titles(), [p["title"] for p in self.products])
        covers = self.wait_pictures(".shelf .card img")
        for product, src in zip(self.products, covers, strict=True):
            if product["cover"]:
                self.assertEqual(src, product["cover"])
                self.assertTrue(src.startswith(self.app.shop_url + "/media/"), src)
            else:
                self.assertTrue(src.startswith("manager://localhost/assets/"), src)
        self.assertEqual(self.count(".shelf .card .art-editorial"), sum(1 for p in self.products if not p["cover"]))

        self.assertEqual(self.edit_counts(), self.expected_counts(""))
        self.assertEqual(self.content(".doors-title"), "Find yourreason to fly.")
        self.assertEqual(self.app.script("return [...document.querySelectorAll('.door')].map(e => e.textContent);"),
                         ["Somewhere you’ve never been.Explore scenery & missions",
                          "Your next great aircraft.Explore aircraft & liveries",
                          "More than a view.Weather, sound & utilities"])
        self.picture("store", scroll_to=".hero")
        self.picture("store-shelf", scroll_to=".shelf-head")
        self.picture("store-doors", scroll_to=".doors")
        self.app.audit("the Store")
        self.check_long_names("the Store")
        focus.check(self.app, "the Store")
        # Scrolling a part of the store into view moves the view alone: the frame around it (masthead,
        # rail) stays where the window put it.
        self.assertEqual(self.app.script("return document.querySelector('.frame').scrollTop;"), 0)

    def test_2_an_edit_and_x_plane_12_filter_the_shelf(self):
        self.press(".edits .edit .edit-label", "Something to fly")
        self.app.wait_for("the aircraft edit", lambda: len(self.shelf_titles()) == edit_count(
            self.products, self.event, "aircraft", ""))
        self.tap(".sim-picker-button")
        # Every simulator some product lists, in the names table's order.
        self.assertEqual(self.app.script("return [...document.querySelectorAll('.sim-picker-list [role=option]')]"
                                         ".map(e => e.textContent);"),
                         ["All simulators", "MSFS 2024", "MSFS 2020", "X-Plane 12", "Prepar3D", "FSX", "DCS"])
        self.press(".sim-picker-list [role=option]", "X-Plane 12")
        self.app.wait_for("the list closed", lambda: self.count(".sim-picker-list") == 0)
        self.assertEqual(self.content(".sim-picker-button").strip(), "X-Plane 12")

        expected = self.expected_counts("xp12")
        # The sample catalogue, filtered by hand: ten products list X-Plane 12.
        self.assertEqual(expected, {"Harvest Moon Sale": 4, "The full edit": 10, "Something to fly": 2,
                                    "Somewhere to go": 3, "Closer to real": 4})
        self.app.wait_for("the counts follow the simulator", lambda: self.edit_counts() == expected)
        self.assertEqual(self.shelf_titles(), [p["title"] for p in self.products
                                               if "xp12" in p["sims"] and p["kind"] in EDIT_KINDS["aircraft"]])
        self.picture("store-aircraft-xp12", scroll_to=".shelf-head")

        # The sale edit shows the event's own banner from the shop.
        self.press(".edits .edit .edit-label", "Harvest Moon Sale")
        self.app.wait_for("the sale's shelf", lambda: len(self.shelf_titles()) == expected["Harvest Moon Sale"])
        banner = self.wait_pictures(".event-banner img")
        self.assertEqual(banner, [self.event["banner_wide"]])
        self.assertEqual(self.labels(".event-banner img", "alt"), [f"{self.event['sale_name']}: {self.event['tagline']}"])
        self.picture("store-sale-xp12", scroll_to=".shelf-head")

        # Back to everything, with the keyboard: Tab reaches the picker's button (from the control
        # before it), the list opens on the chosen option, and the option the arrow keys reach shows
        # the page's focus ring, whole.
        self.app.script("const b = document.querySelector('.sim-picker-button');"
                        "b.scrollIntoView({block: 'center'}); b.focus();")
        self.app.driver.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": SHIFT}, {"type": "keyDown", "value": TAB},
            {"type": "keyUp", "value": TAB}, {"type": "keyUp", "value": SHIFT}]}]})
        self.app.keys(TAB)
        self.assertEqual(self.app.script("return document.activeElement.className;"), "sim-picker-button")
        self.app.keys(ENTER)
        self.app.wait_for_css(".sim-picker-list")
        self.app.keys(UP)
        option = focus.focused(self.app)
        self.assertEqual(option["text"], "MSFS 2020")
        self.assertEqual(option["problems"], [])
        self.app.keys(ENTER)
        self.app.wait_for("the list closed", lambda: self.count(".sim-picker-list") == 0)
        self.assertEqual(self.content(".sim-picker-button").strip(), "MSFS 2020")
        self.tap(".sim-picker-button")
        self.press(".sim-picker-list [role=option]", "All simulators")
        self.press(".edits .edit .edit-label", "The full edit")
        self.app.wait_for("the whole shelf", lambda: len(self.shelf_titles()) == len(self.products))

    def test_3_a_card_opens_its_side_sheet_and_then_its_product_page(self):
        self.press(".shelf .card .card-title", "Otter STOL Explorer")
        sheet = 'aside.sheet[aria-label="Otter STOL Explorer"]'
        self.app.wait_for_css(sheet)
        self.assertEqual(self.labels(".shelf .card", "aria-pressed")[0], "true")
        self.assertEqual(self.content(f"{sheet} .sheet-byline").strip(), "By Northwind Sim Works")
        self.assertEqual(self.content(f"{sheet} .btn-main").strip(), "Buy on the shop")
        self.assertIn("Part of the Harvest Moon Sale", self.app.texts(f"{sheet} .sheet-links button"))
        self.assertEqual(self.wait_pictures(f"{sheet} .sheet-art img"), [self.products[0]["cover"]])
        self.picture("store-side-sheet", scroll_to=".shelf-wrap")
        self.app.audit("the Store with a side sheet")
        self.check_long_names("the Store with a side sheet")

        # Fresh, at a small laptop's window: the listing does not grow under the reader as its
        # pictures come in (the smallest window is checked the same way in NarrowWindow).
        self.open_listing_at((1024, 600))
        self.app.wait_for("the product page", lambda: self.count(".listing .gallery") == 1)
        self.assertEqual(self.app.script("return [...document.querySelectorAll('.crumbs > *')].map(e => e.textContent);"),
                         ["Store", "/", "Aircraft", "/", "Otter STOL Explorer"])
        self.assertEqual(self.content(".listing-head .listing-title"), "Otter STOL Explorer")
        self.assertEqual(self.content(".gallery-count"), "1 / 5")
        self.wait_pictures(".gallery-frame img, .gallery-thumbs img")
        # The page opened scrolled to its top.
        self.picture("listing")
        self.picture("listing-description", scroll_to=".md-features")
        self.picture("listing-reviews", scroll_to=".reviews")
        self.app.audit("a listing page")
        self.check_long_names("a listing page")
        focus.check(self.app, "a listing page")

    def test_4_the_description_shows_its_hostile_part_as_text(self):
        description = ".listing-section .md-features"
        self.app.wait_for_css(description)
        text = self.content(description)
        # Raw markup stays text: no element of its making, no script address as a link.
        self.assertIn("<script>alert('otter')</script>", text)
        self.assertIn("<b>bold by tag</b>", text)
        self.assertIn("a script address", text)
        found = self.app.script(
            "const d = document.querySelector(arguments[0]);"
            "return {scripts: d.querySelectorAll('script').length, bold: d.querySelectorAll('b').length,"
            "  anchors: d.querySelectorAll('a').length,"
            "  links: [...d.querySelectorAll('[role=link]')].map(e => e.textContent),"
            "  images: [...d.querySelectorAll('img')].map(i => i.getAttribute('src'))};", description)
        self.assertEqual([found["scripts"], found["bold"], found["anchors"]], [0, 0, 0])
        # Only the shop's own addresses became links; the forum's address shows as its host.
        self.assertEqual(found["links"], ["full manual on the shop", "bush livery pack"])
        self.assertIn("community forum (forums.example.org)", text)
        self.assertIn("the hangar (hangar@northwind.example)", text)
        # The picture on the shop shows; the one from another host is only its alt text.
        self.assertEqual(found["images"], [f"{self.app.shop_url}/media/otter-panel-night.svg"])
        self.wait_pictures(f"{description} img")
        self.assertIn("a picture from another host: tracking pixel.", text)
        self.assertFalse(self.app.script("return [...document.images].some(i => i.src.includes('tracker.example'));"))
        # Long unbroken text (an address written out, a row of marks) breaks inside its panel instead of
        # running past it into the buy column.
        self.assertIn("*" * 160, text)
        overflowing = self.app.script(
            "return [...document.querySelectorAll(arguments[0] + ' :is(p, li, blockquote, h2, h3)')]"
            "  .filter(e => e.scrollWidth > e.clientWidth + 1).map(e => e.textContent.slice(0, 40));", description)
        self.assertEqual(overflowing, [])
        self.picture("listing-small-print", scroll_to=f"{description} .md-panel:last-child")

        # A shop link opens on the shop through the opener.
        before = len(self.app.opened())
        self.press(f"{description} [role=link]", "bush livery pack")
        self.assertEqual(self.app.wait_opened(self.app.shop_url, after=before),
                         f"{self.app.shop_url}/p/otter-bush-liveries")

    def test_5_the_gallery_steps_and_the_lightbox_opens_and_closes_with_escape(self):
        self.app.script("document.querySelector('.gallery').scrollIntoView({block: 'start'});")
        # The clip plays from the shop, muted and looping.
        self.tap(".gallery-frame .gallery-arrow.is-next")
        self.app.wait_for("the second item", lambda: self.content(".gallery-count") == "2 / 5")
        clip = self.app.wait_for("the clip plays", lambda: self.app.script(
            "const v = document.querySelector('.gallery-frame video');"
            "return v && v.readyState >= 2 && {src: v.currentSrc, muted: v.muted, loop: v.loop, label: v.getAttribute('aria-label')};"))
        self.assertEqual(clip, {"src": f"{self.app.shop_url}/media/otter-takeoff.webm", "muted": True, "loop": True,
                                "label": "A short takeoff from the gravel bar"})
        self.picture("listing-clip", scroll_to=".gallery")
        # The walkaround is watched on the shop.
        self.tap('.gallery-thumbs [aria-label="Video: A walkaround with the designer"]')
        host = self.app.shop_url.split("://", 1)[1].split(":")[0]
        self.assertEqual(self.labels(".gallery-frame .gallery-video"), [f"Watch on {host}: A walkaround with the designer"])
        # Back round from the first item to the last.
        self.tap('.gallery-thumbs [aria-label="Screenshot 1"]')
        self.tap(".gallery-frame .gallery-arrow.is-prev")
        self.app.wait_for("round to the last", lambda: self.content(".gallery-count") == "5 / 5")
        self.tap(".gallery-frame .gallery-arrow.is-next")
        self.app.wait_for("round to the first", lambda: self.content(".gallery-count") == "1 / 5")

        self.tap('.gallery-frame [aria-label="Open the screenshot full size"]')
        dialog = 'dialog.lightbox[aria-label="Otter STOL Explorer screenshot, full size"]'
        self.app.wait_for_css(dialog)
        self.assertEqual(self.wait_pictures(f"{dialog} img"), [f"{self.app.shop_url}/media/otter-1.svg"])
        self.app.keys(LEFT)
        self.app.wait_for("the lightbox stepped back", lambda: self.content(f"{dialog} .gallery-count") == "5 / 5")
        self.assertEqual(self.wait_pictures(f"{dialog} img"), [f"{self.app.shop_url}/media/otter-3.svg"])
        self.picture("listing-lightbox")
        self.app.audit("a listing's lightbox")
        self.app.keys(ESCAPE)
        self.app.wait_for("the lightbox closed", lambda: self.count("dialog.lightbox") == 0)
        # Its keys work only while it is open.
        self.app.keys(RIGHT)
        self.assertEqual(self.content(".gallery-count"), "5 / 5")

    def test_6_buy_on_the_shop_opens_the_product_on_the_shop(self):
        before = len(self.app.opened())
        self.tap(".buy-box .btn-main")
        self.assertEqual(self.app.wait_opened(self.app.shop_url, after=before), f"{self.app.shop_url}/p/otter-stol")
        # Back in the store, the product chosen before is still selected.
        self.press(".crumbs button", "Store")
        self.app.wait_for("the store again", lambda: self.count(".shelf .card") == len(self.products))
        self.app.wait_for_css('aside.sheet[aria-label="Otter STOL Explorer"]')


class NarrowWindow(StorePage):
    """Below 1,360 pixels of width: the side column narrows to 300 pixels, the glance stands two
    tiles a row with the first across it, and the description's panels stand one a row."""
    NAME = "store-narrow"
    SCREEN = (1280, 800)

    def test_the_store_and_a_product_page_in_a_narrower_window(self):
        self.assertLess(self.app.script("return innerWidth;"), 1360)
        # The photographs reach from the section rail to the view's right edge.
        hero, view = self.box(".store .hero"), self.box(".view")
        self.assertEqual([hero["left"], round(hero["right"])],
                         [view["left"], round(view["left"] + self.app.script(
                             "return document.querySelector('.view').clientWidth;"))])
        self.wait_pictures(".shelf .card img")
        self.picture("store-narrow", scroll_to=".hero")

        self.press(".shelf .card .card-title", "Otter STOL Explorer")
        # This window's first listing, so its pictures are still to come: at the smallest window the
        # listing keeps its height as they arrive.
        self.open_listing_at((800, 500))
        self.app.wait_for_css(".listing .md-features")
        # Measured once the page's entrance animations have ended: a tile still rising stands lower.
        self.app.settle()
        self.assertEqual(self.box(".listing-side")["width"], 300)
        tiles = [self.box(f".glance .tile:nth-child({n})") for n in (1, 2, 3, 4)]
        self.assertEqual([t["top"] == tiles[1]["top"] for t in tiles], [False, True, True, False])
        self.assertEqual(tiles[0]["width"], tiles[1]["width"] + tiles[2]["width"] + (tiles[2]["left"] - tiles[1]["right"]))
        panels = [self.box(f".md-panels .md-panel:nth-child({n})") for n in (1, 2)]
        self.assertLess(panels[0]["top"], panels[1]["top"])
        self.assertEqual(panels[0]["left"], panels[1]["left"])
        self.wait_pictures(".gallery-frame img, .gallery-thumbs img")
        self.picture("listing-narrow")
        self.picture("listing-narrow-description", scroll_to=".glance")


if __name__ == "__main__":
    unittest.main(verbosity=2)
