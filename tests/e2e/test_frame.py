"""The page's frame in the real window against the sample shop, on a first start: the curtain lifts
over the welcome screen; signing in there shows the device code, records the shop's page through
the opener and ends once the sample shop approves; leaving the welcome screen ends the first start;
the masthead shows the account's picture, the account view the account, and signing out returns
the signed-out forms, while the notice of a sign-out not finished covers nothing Tab reaches on the
Store and Settings in the smallest window; the shop search finds a product and Enter opens its page; a catalogue the
shop refuses shows its note inside the frame, and "Try again" brings the shelf back. Screenshots
of each screen go to build/test-artifacts/frame-*.png.

Environment: see support.py. Needs scripts/with-session.sh (D-Bus, keyring).
"""
import json
import os
import subprocess
import sys
import unittest
from pathlib import Path
from urllib.parse import urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fit  # noqa: E402
import focus  # noqa: E402
import support  # noqa: E402


def keyring(args):
    """Locks or unlocks the run's login keyring (tests/session/keyring_control_main.cpp)."""
    subprocess.run([os.environ["MANAGER_KEYRING_CONTROL_BIN"], *args], check=True)

RAIL = '//nav[@aria-label="Sections"]'
# A screen's error note: a group named by its title.
NOTE = 'main .note[role="group"]'
ACCOUNT = {"email": "ada.lindqvist@example.com", "name": "Ada Lindqvist"}
ENTER = "\ue007"


class Frame(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = support.start("frame", first_start=True)
        # Runs even when the rest of this setup fails.
        cls.addClassCleanup(cls.app.close)


    # ---- helpers ----

    def curtain_lifted(self):
        return self.app.script("return document.querySelector('.curtain') === null;")

    def wait_text(self, what, text, css="body"):
        return self.app.wait_for(what, lambda: text in self.app.script(
            "const e = document.querySelector(arguments[0]); return e ? e.textContent : '';", css))

    def contents(self, css):
        """The text content of every element matching `css` (as written, whatever the style makes
        of its case)."""
        return self.app.script("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent);", css)

    def session(self):
        answer = self.app.invoke("session_state")
        self.assertTrue(answer.get("ok"), answer)
        return answer["value"]

    def settings(self):
        path = self.app.data_dir / "settings.json"
        return json.loads(path.read_text()) if path.exists() else {}

    def section(self, name):
        self.app.click(f'{RAIL}//button[span[@class="rail-label" and text()="{name}"]]', using="xpath")
        self.app.wait_for(f"the {name} section", lambda: self.app.script(
            "return document.querySelector('nav[aria-label=\"Sections\"] [aria-current=page] .rail-label')"
            "  ?.textContent;") == name)

    def walk_with_the_notice_up(self):
        """In the smallest window, with the notice up, Tab walks the Store and Settings: nothing the
        keyboard reaches lies under the notice, and the walk reaches the notice's own controls. Back in
        the account view at the window's size before."""
        before = self.app.script("return [innerWidth, innerHeight];")
        ready = {"Store": ".shelf .card", "Settings": '[role=switch][aria-label="Show menu bar icon"]:not([disabled])'}
        fit._resize(self.app, 800, 500)  # noqa: SLF001 - the audits' own resize
        try:
            for name, shown in ready.items():
                self.section(name)
                self.app.wait_for_css(shown)
                reached = focus.clear_of_notices(self.app, name, f"frame-notice-{name.lower()}-800x500")
                self.assertIn("Try again", reached, name)
        finally:
            self.app.script("document.activeElement && document.activeElement.blur();")
            fit._resize(self.app, *before)  # noqa: SLF001
            self.section("Account")

    # ---- the tests, in order: each starts where the one before ended ----

    def test_1_the_curtain_lifts_over_the_welcome_screen(self):
        self.app.wait_for("the curtain lifted", self.curtain_lifted)
        self.wait_text("the welcome screen", "Welcome. First, your account.")
        # A first start's masthead is bare: no search, no account button.
        self.assertIsNone(self.app.find('[aria-label="Search the shop"]'))
        self.assertIsNone(self.app.find(".account-button, .sign-in-button"))
        self.assertTrue(self.app.invoke("app_info")["value"]["first_run"])
        self.assertIsNot(self.settings().get("setup_done"), True)
        self.app.picture("frame-welcome")
        self.app.audit("the welcome screen")

    def test_2_signs_in_by_device_code_from_the_welcome_screen(self):
        before = len(self.app.opened())
        # Every screen names the shop by its host name, without the port of its address.
        host = urlsplit(self.app.shop_url).hostname
        self.app.click_button(f"Sign in on {host}", "//main")
        code = self.app.wait_for("the sign-in code", lambda: self.contents('.signin-code-value'))[0].strip()
        self.assertRegex(code, r"^[A-Z0-9]{4}-[A-Z0-9]{4}$")
        self.assertIn(f"Waiting for {host}", self.app.page_text())
        # The opener was given the shop's sign-in page for this code; nothing is approved yet.
        opened = self.app.wait_opened(f"{self.app.shop_url}/activate?", before)
        self.assertIn(code, opened)
        self.assertEqual(self.session()["pending"]["user_code"], code)
        # Assistive technology reads the code after its label; a user who selects the paragraph
        # (three clicks) gets the code alone.
        self.assertEqual(self.contents(".signin-code")[0], f"Sign-in code {code}")
        element = self.app.wait_for_css(".signin-code-value")
        self.app.driver.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "origin": {support.ELEMENT: element}, "x": 0, "y": 0}]
            + [{"type": kind, "button": 0} for _ in range(3) for kind in ("pointerDown", "pointerUp")],
        }]})
        self.assertEqual(self.app.script("return getSelection().toString().trim();"), code)
        self.app.script("getSelection().removeAllRanges();")
        self.app.picture("frame-sign-in-code")
        self.app.audit("the welcome screen's sign-in with its code")

        self.app.approve_sign_in(after=before)
        self.wait_text("the welcome screen says it is signed in", "This PC is signed in")
        self.assertIn(f"Signed in as {ACCOUNT['name']}.", self.app.page_text())
        session = self.session()
        self.assertTrue(session["signed_in"])
        self.assertEqual((session["email"], session["name"], session["pending"]),
                         (ACCOUNT["email"], ACCOUNT["name"], None))
        # Still on the first start: only leaving the welcome screen ends it.
        self.assertIsNot(self.settings().get("setup_done"), True)
        self.app.picture("frame-welcome-signed-in")
        self.app.audit("the welcome screen, signed in")

    def test_3_leaving_the_welcome_screen_ends_the_first_start(self):
        self.app.click_button("Browse the store", "//main")
        self.app.wait_for_css(f"{RAIL}", using="xpath")
        self.app.wait_for("setup_done was called", lambda: self.settings().get("setup_done") is True)
        self.assertIsNotNone(self.app.find('[aria-label="Search the shop"]'))
        # The sample build's frame: its ribbon over the masthead.
        self.assertIn("Sample data", self.app.page_text())

    def test_3a_each_section_starts_at_its_top(self):
        view = "main.view"
        scroll = lambda: self.app.script("return document.querySelector(arguments[0]).scrollTop;", view)
        self.app.wait_for("the store's shelf", lambda: self.contents("main .card-title") or None)
        # From the long sections (the store, the settings) to another one.
        for section in ("Settings", "Store", "Library"):
            self.app.script("const v = document.querySelector(arguments[0]); v.scrollTop = v.scrollHeight;", view)
            self.app.wait_for("the view scrolled down", lambda: scroll() > 0)
            self.app.click(f'{RAIL}//button[span[@class="rail-label" and text()="{section}"]]', using="xpath")
            self.app.wait_for(f"the {section} section", lambda: self.app.script(
                "return document.querySelector('nav[aria-label=\"Sections\"] [aria-current=page] .rail-label')"
                "  ?.textContent;") == section)
            self.assertEqual(scroll(), 0, section)

    def test_3b_shop_the_sale_from_another_section_lands_on_the_shelf(self):
        self.app.click(f'{RAIL}//button[span[@class="rail-label" and text()="Library"]]', using="xpath")
        self.app.wait_for("the library", lambda: self.app.find(".lib-row") is not None)
        self.app.click_button("Shop the sale")
        # The store opens at its shelf: the new section's start at the top does not undo that scroll.
        self.app.wait_for("the shelf head at the top of the view", lambda: self.app.script(
            "const v = document.querySelector('main.view'), h = document.querySelector('.shelf-head');"
            "return h !== null && v.scrollTop > 0"
            "  && Math.abs(h.getBoundingClientRect().top - v.getBoundingClientRect().top) < 40;"))
        self.app.picture("frame-shop-the-sale")

    def test_4_the_masthead_shows_the_account_and_opens_the_account_view(self):
        button = ".masthead .account-button"
        self.assertEqual(self.contents(f"{button} .account-button-name"), [ACCOUNT["name"]])
        # The shop's picture, from the shop the Manager talks to, has loaded under the page's policy.
        self.app.wait_for("the account's picture loaded", lambda: self.app.script(
            "const img = document.querySelector(arguments[0]);"
            "return img !== null && img.complete && img.naturalWidth > 0;", f"{button} img.avatar"))
        self.assertEqual(self.session()["avatar"], f"{self.app.shop_url}/media/avatar.svg")

        self.app.click(button)
        self.wait_text("the account view", "Signed in on this PC", "main")
        main = self.contents("main")[0]
        for text in (ACCOUNT["name"], ACCOUNT["email"], "Sign out", "Orders and receipts", "License keys"):
            self.assertIn(text, main)
        self.app.picture("frame-account")
        self.app.audit("Account, signed in")

        before = len(self.app.opened())
        self.app.click_button("Orders and receipts", "//main")
        self.assertEqual(self.app.wait_opened(self.app.shop_url, before), f"{self.app.shop_url}/account/orders")

    def test_5_signing_out_returns_the_signed_out_forms(self):
        # Signed out with the keyring locked (its unlock prompt cannot show here, as if dismissed):
        # the page is signed out at once, and the removal that failed becomes a notice with what to do.
        keyring(["lock"])
        try:
            self.app.click_button("Sign out", "//main")
            self.wait_text("the account view's sign-in panel", "Sign in with your browser", "main")
            notice = '.notices article[aria-label="Sign-out not finished"]'
            self.app.wait_for("the sign-out's notice", lambda: self.app.find(notice))
            self.assertIn("This PC is signed out, but your keyring is locked, so the sign-in is still in it: "
                          "unlock the keyring and press Try again", self.contents(notice)[0])
            self.assertIsNotNone(self.app.find(
                '//section[@aria-label=\'Notifications\']//button[normalize-space(.)="Try again"]', using="xpath"))
            # A picture only: the fit audit counts a toast over the screen as text covered.
            self.app.picture("frame-sign-out-not-finished")
            self.walk_with_the_notice_up()
        finally:
            keyring(["unlock"])
        # Unlocked, the Manager hears the keyring open and tries again by itself: the sign-in is
        # removed and the notice goes, with nothing pressed.
        self.app.wait_for("the notice gone", lambda: self.app.find(notice) is None)
        self.app.wait_for("the masthead offers to sign in", lambda: self.app.find(".masthead .sign-in-button"))
        self.assertIsNone(self.app.find(".masthead .account-button"))
        session = self.session()
        self.assertFalse(session["signed_in"])
        self.assertIsNone(session["email"])
        self.app.picture("frame-account-signed-out")
        self.app.audit("Account, signed out")

    def test_6_search_finds_a_product_and_enter_opens_it(self):
        self.app.type('[aria-label="Search the shop"]', "harbour")
        hits = self.app.wait_for("the search's hits", lambda: self.contents(
            '[role="listbox"][aria-label="Search results"] .search-hit-title') or None)
        self.assertEqual(hits, ["Harbour City Approach"])
        self.app.picture("frame-search")
        self.app.audit("the search's hits")
        self.app.keys(ENTER)
        self.app.wait_for("the product page", lambda: self.contents("h1.listing-title") == ["Harbour City Approach"])
        # Picking a hit closes the list and empties the field.
        self.assertIsNone(self.app.find('[role="listbox"][aria-label="Search results"]'))
        self.assertEqual(self.app.script(
            "return document.querySelector('[aria-label=\"Search the shop\"]').value;"), "")
        self.app.picture("frame-search-opened")

    def test_7_a_refused_catalogue_shows_its_note_in_the_frame_and_try_again_loads_it(self):
        self.app.shop("/__sample/catalog-status", {"status": 503})
        try:
            self.app.reload()
            self.app.wait_for("the curtain lifted", self.curtain_lifted)
            note = self.app.wait_for("the store's note", lambda: self.contents(NOTE) or None)
            self.assertEqual(len(note), 1)
            self.assertIn("Something went wrong", note[0])
            self.assertIn("The shop answered 503: The catalog is resting for a moment.", note[0])
            # A screen reader is told it at once, through the page's urgent live region, and names the
            # note by its title.
            self.assertEqual(self.contents(".live-assertive p"),
                             ["Something went wrong. The shop answered 503: The catalog is resting for a moment."])
            self.assertEqual(self.app.script(
                "const note = document.querySelector(arguments[0]);"
                "return (note.getAttribute('aria-labelledby') || '').split(' ').filter(Boolean)"
                ".map((id) => document.getElementById(id).textContent).join(' ');", NOTE), "Something went wrong")
            # Never a blank page: the frame stands around the note, with its ribbon, search and rail.
            self.assertIsNotNone(self.app.find(RAIL, using="xpath"))
            self.assertIsNotNone(self.app.find('[aria-label="Search the shop"]'))
            self.assertIn("Sample data", self.app.page_text())
            self.assertEqual(self.contents("main .card-title"), [])
            self.app.picture("frame-catalog-failed")
            self.app.audit("the error note of a refused catalogue")
        finally:
            self.app.shop("/__sample/catalog-status", {"status": 200})
        # Tried again with the keyboard: the focus waits on the loading line, then goes to the shelf's
        # chosen edit; the note's message leaves the live region with the note.
        self.app.script("document.querySelector('main [data-retry]').focus();")
        self.app.keys(ENTER)
        self.app.wait_for("the note went and the shelf came", lambda: not self.contents(NOTE)
                          and "Harbour City Approach" in self.contents("main .card-title"))
        self.app.wait_for("the focus on the chosen edit", lambda: self.app.script(
            "return document.activeElement.matches('.edit[aria-pressed=\"true\"]');"))
        self.assertEqual(self.contents(".live-assertive p"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
