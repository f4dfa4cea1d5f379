"""The page at rest in the real window against the sample shop, whose sale turns the season on: the
season's fog is placed by the page, and once the window is closed (hidden) every animation of the
page holds still: the store's carousels and whatever else runs. How much processor time that saves is
measured by bench/page-idle, not here. Screenshots go to build/test-artifacts/rest-*.png.

Environment: see support.py. Needs scripts/with-session.sh (D-Bus, keyring).
"""
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import support  # noqa: E402

TITLE = "DarodeVev Manager"
RUNNING = ("return document.getAnimations().filter(a => a.playState === 'running')"
           ".map(a => a.animationName || a.transitionProperty);")


class AtRest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = support.start("rest", first_start=False)
        # Runs even when the rest of this setup fails.
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("the store under a lifted curtain", lambda: cls.app.script(
            "return document.querySelector('.curtain') === null && document.querySelector('.hero') !== null;"))

    def test_1_the_season_shows_its_fog_placed_by_the_page(self):
        self.app.wait_for("the season's look", lambda: self.app.script(
            "return document.documentElement.getAttribute('data-season') === 'spooky';"))
        fog = self.app.wait_for("the fog placed", lambda: self.app.script(
            "const b = document.querySelector('.backdrop');"
            "const after = getComputedStyle(b, '::after');"
            "return b.style.getPropertyValue('--fog-shift') && after.content !== 'none'"
            " && [after.transform, after.animationName];"))
        self.assertTrue(fog[0].startswith("matrix("), fog)
        # The page moves it, not an animation the engine would tick at the screen's rate.
        self.assertEqual(fog[1], "none")
        self.assertIsNone(self.app.script("return document.documentElement.getAttribute('data-hidden');"))
        # The photographs step while the window is seen.
        self.app.wait_for("the store's animations run", lambda: self.app.script(RUNNING))
        self.app.picture("rest-store-season")

    def test_2_a_closed_window_holds_every_animation_still(self):
        window = self.app.display.find(TITLE)[0]
        self.app.display.request_close(window)
        self.app.wait_for("the window hid", lambda: not self.app.display.attributes(window)["viewable"])
        self.app.wait_for("the page is hidden", lambda: self.app.script("return document.visibilityState;") == "hidden")
        self.assertEqual(self.app.script("return document.documentElement.getAttribute('data-hidden');"), "")
        # The CSS animations pause at once; a cross-fade that had begun ends by itself.
        self.app.wait_for("nothing runs", lambda: self.app.script(RUNNING) == [])
        paused = self.app.script(
            "return document.getAnimations().filter(a => a.playState === 'paused').map(a => a.animationName);")
        self.assertIn("hero-settle", paused)
        self.assertIn("hero-fill", paused)


if __name__ == "__main__":
    unittest.main()
