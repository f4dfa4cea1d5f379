"""The welcome screen's sign-in in the real window against the sample shop, on a first start: Back
ends the sign-in on the native side, and Sign in again shows the new code, the one the native side
holds; "Shop the sale" while a code shows leaves that sign-in alive, so the account view shows the same
code, keeps polling it, and the shop's approval signs this PC in. Screenshots go to
build/test-artifacts/welcome-sign-in-*.png.

Environment: see support.py. Needs scripts/with-session.sh (D-Bus, keyring).
"""
import sys
import unittest
from pathlib import Path
from urllib.parse import urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))
import support  # noqa: E402

CODE = '.signin-code-value'
ENTER, TAB, SHIFT = "\ue007", "\ue004", "\ue008"


class WelcomeSignIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = support.start("welcome-sign-in", first_start=True)
        cls.addClassCleanup(cls.app.close)
        cls.host = urlsplit(cls.app.shop_url).hostname

    # ---- helpers ----

    def pending(self):
        answer = self.app.invoke("session_state")
        self.assertTrue(answer.get("ok"), answer)
        return answer["value"]["pending"]

    def shown_codes(self):
        return [code.strip() for code in self.app.script(
            "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent);", CODE)]

    def sign_in_from_the_welcome_screen(self):
        """Presses the welcome screen's Sign in and answers the code it shows, once the opener was
        given the shop's page for it."""
        before = len(self.app.opened())
        self.app.click_button(f"Sign in on {self.host}", "//main")
        code = self.app.wait_for("the sign-in code", self.shown_codes)[0]
        self.assertIn(code, self.app.wait_opened(f"{self.app.shop_url}/activate?", before))
        return code

    def focused_text(self):
        return self.app.script("return document.activeElement.textContent.trim();")

    def press_focused(self, label):
        """Presses the button of `label` in the view with the keyboard, as a keyboard user does: reached
        by Tab (from the control before it), so that the window knows the keyboard is in use and shows
        the focus ring wherever the focus goes next."""
        self.app.wait_for(f"the button {label!r}", lambda: self.app.script(
            "const b = [...document.querySelectorAll('main button')].find((e) => e.textContent.trim() === arguments[0]);"
            "if (b) b.focus(); return Boolean(b) && document.activeElement === b;", label))
        self.app.driver.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": SHIFT}, {"type": "keyDown", "value": TAB},
            {"type": "keyUp", "value": TAB}, {"type": "keyUp", "value": SHIFT}]}]})
        self.app.keys(TAB)
        self.assertEqual(self.focused_text(), label)
        self.app.keys(ENTER)

    def select_code_by_clicks(self, clicks, at):
        """Clicks `clicks` times in quick succession into the code at `at` (-1: a quarter of the way in,
        on its first half; 1: on its second half), as a user about to copy it does, and answers the text
        the window then holds selected."""
        element = self.app.wait_for_css(CODE)
        width = self.app.script("return arguments[0].getBoundingClientRect().width;", {support.ELEMENT: element})
        press = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.app.driver.call("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            # The offset is from the element's middle.
            "actions": [{"type": "pointerMove", "origin": {support.ELEMENT: element}, "x": at * round(width / 4), "y": 0}]
            + press * clicks}]})
        self.app.driver.call("DELETE", "/actions")
        selected = self.app.script("return window.getSelection().toString();")
        self.app.script("window.getSelection().removeAllRanges();")
        return selected

    # ---- the tests, in order: each starts where the one before ended ----

    def test_1_back_ends_the_sign_in_and_sign_in_again_shows_the_new_code(self):
        self.app.wait_for("the welcome screen", lambda: "Welcome. First, your account." in self.app.script(
            "return document.querySelector('.curtain') === null && document.body.textContent;"))
        first = self.sign_in_from_the_welcome_screen()
        self.assertEqual(self.pending()["user_code"], first)
        # Back and Sign in again with the keyboard alone: each hands the focus on to what comes next,
        # the first way in, then the new code.
        self.press_focused("Back")
        self.app.wait_for("the sign-in ended on the native side", lambda: self.pending() is None)
        self.assertEqual(self.shown_codes(), [])
        self.app.wait_for("the focus on the first way in", lambda: self.focused_text() == f"Sign in on {self.host}")
        before = len(self.app.opened())
        self.app.keys(ENTER)
        second = self.app.wait_for("the sign-in code", self.shown_codes)[0]
        self.assertIn(second, self.app.wait_opened(f"{self.app.shop_url}/activate?", before))
        # Seen: the ring shows where the keyboard's focus went.
        self.app.wait_for("the focus on the code", lambda: self.app.script(
            "return document.activeElement.matches('.signin-code:focus-visible');"))
        self.app.picture("welcome-sign-in-code-focused")
        self.assertNotEqual(second, first)
        self.assertEqual(self.shown_codes(), [second])
        self.assertEqual(self.pending()["user_code"], second)
        # The code is taken whole, hyphen and all: by a double-click, and by a single click too.
        self.assertIn("-", second)
        self.assertEqual(self.select_code_by_clicks(2, at=-1).strip(), second)
        # Elsewhere in the code, so that it is no third click of the two before.
        self.assertEqual(self.select_code_by_clicks(1, at=1).strip(), second)
        self.app.picture("welcome-sign-in-again")

    def test_2_shop_the_sale_leaves_the_sign_in_to_the_account_view(self):
        code = self.shown_codes()[0]
        opened = len(self.app.opened())
        self.app.click_button("Shop the sale")
        self.app.wait_for("the store's shelf", lambda: self.app.find(".shelf-head"))
        # Not ended as the welcome screen went: the code in the user's browser still works.
        self.assertEqual(self.pending()["user_code"], code)

        self.app.click(".masthead .sign-in-button")
        self.app.wait_for("the account view shows the same code", lambda: self.shown_codes() == [code])
        self.assertIn(f"Waiting for {self.host}", self.app.page_text())
        self.app.picture("welcome-sign-in-account-view")
        self.assertEqual(self.pending()["user_code"], code)

        # The page opened in the browser for that code (the last one before the store) approves it, and
        # the account view's own polling learns it.
        address = [a for a in self.app.opened()[:opened] if a.startswith(f"{self.app.shop_url}/activate?")][-1]
        self.assertIn(code, address)
        status, _ = self.app.visit(address)
        self.assertEqual(status, 200)
        self.app.wait_for("signed in through the account view",
                          lambda: "Signed in on this PC" in self.app.text("main"))
        self.assertIsNone(self.pending())
        self.app.picture("welcome-sign-in-signed-in")


if __name__ == "__main__":
    unittest.main(verbosity=2)
