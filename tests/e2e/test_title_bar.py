"""The main window's own title bar under a real window manager (Openbox, on its own Xvfb screen of 1280
by 800): the window manager draws no frame, the page reaches the window's top edge, the shell's
close, minimise and zoom buttons sit over the page at 16, 24 and do what a title bar's buttons do,
the window moves by the masthead (a double click there maximises it) and resizes from its edges
down to its minimum size. Presses are real pointer presses (XTEST); pictures of the top-left corner
and of the whole window go under the build folder.

Environment: MANAGER_AUTOMATION_BIN (the test build), MANAGER_BIN (the Manager itself, for the second
launch that shows a closed window again), MANAGER_E2E_ARTIFACTS. Needs a session bus
(scripts/with-session.sh).
"""
import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import support  # noqa: E402
from support import WAIT, wait_for  # noqa: E402

AUTOMATION_BIN = os.environ["MANAGER_AUTOMATION_BIN"]
MANAGER_BIN = os.environ["MANAGER_BIN"]
TITLE = "DarodeVev Manager"
SCREEN = (1280, 800)
# At 1280 by 800 and scale 1 the window is 1248 by 768, and may shrink to 1120 by 720.
SIZE = (1248, 768)
MINIMUM = (1120, 720)
BUTTONS = [("Close", 16, (0xff, 0x5f, 0x57)), ("Minimize", 36, (0xfe, 0xbc, 0x2e)), ("Zoom", 56, (0x28, 0xc8, 0x40))]
MAXIMISED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}


def near(colour, expected, by=24):
    return all(abs(a - b) <= by for a, b in zip(colour, expected))


class TitleBar(unittest.TestCase):
    NAME = "title-bar"
    MOTION = None  # the shell's own choice

    @classmethod
    def setUpClass(cls):
        # A double click is two presses close together; on a loaded machine the page's move of the
        # window after the first press can take a while, so the desktop allows a long gap.
        cls.app = support.start(cls.NAME, binary=AUTOMATION_BIN, sample_shop=False, screen=SCREEN,
                                window_manager=True, gtk_settings={"gtk-double-click-time": 10000},
                                motion=cls.MOTION, small_minimum=False)
        cls.addClassCleanup(cls.app.close)
        cls.display = cls.app.display
        wait_for("the curtain lifted over the welcome screen", lambda: cls.app.script(
            "return document.querySelector('.curtain') === null"
            " && document.body.textContent.includes('First start');"))
        cls.window = wait_for("the window manager manages the window", lambda: cls.display.find_client(TITLE))[0]
        wait_for("the window is on screen", lambda: cls.display.attributes(cls.window)["viewable"])

    def geometry(self):
        return self.display.attributes(self.window)

    def buttons(self):
        """The shell's window buttons: accessible name and place in the window (logical pixels)."""
        return json.loads(self.app.script_async(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.managerTestTitleBar.postMessage(null).then(done);"))

    def click_at(self, x, y):
        self.display.move_pointer(x, y)
        self.display.press()
        self.display.release()

    def click_button(self, name):
        """A real click in the middle of the window button `name`."""
        button = next(b for b in self.buttons() if b["name"] == name)
        g = self.geometry()
        self.click_at(g["x"] + button["x"] + button["width"] // 2, g["y"] + button["y"] + button["height"] // 2)

    def drag(self, start, end):
        """Presses at `start` and, once the window manager follows the pointer (the window moves or
        changes size as the pointer does), moves to `end` and releases; waits until the window
        manager has let the pointer go. The window manager starts following only when the shell's
        request reaches it, after the press: until the window changes, the pointer keeps being
        moved a little, so that a motion reaches it once it follows."""
        self.assertFalse(self.display.pointer_grabbed(), "nobody holds the pointer before the press")
        before = self.geometry()
        self.display.move_pointer(*start)
        self.display.press()
        try:
            # Towards the end (a window at its minimum size does not follow a pointer going inwards).
            way = [-1 if b < a else 1 for a, b in zip(start, end)]
            nudge = [0]

            def follows():
                nudge[0] = 3 - nudge[0]
                self.display.move_pointer(start[0] + way[0] * nudge[0], start[1] + way[1] * nudge[0])
                return self.geometry() != before
            wait_for("the window manager follows the pointer", follows)
            self.display.move_pointer(*end)
        finally:
            self.display.release()
        wait_for("the window manager let the pointer go", lambda: not self.display.pointer_grabbed())

    def wait_geometry(self, what, expected):
        """Waits until the window's (x, y, width, height) is `expected`; a failure shows the last one."""
        def check():
            g = self.geometry()
            place = (g["x"], g["y"], g["width"], g["height"])
            if place != tuple(expected):
                raise AssertionError(f"at {place}")
            return True
        wait_for(what, check)

    def wait_normal(self):
        wait_for("the window is neither maximised nor minimised", lambda: (
            not (self.display.states(self.window) & (MAXIMISED | {"_NET_WM_STATE_HIDDEN"}))
            and self.geometry()["viewable"]))

    def test_1_no_frame_and_the_buttons_over_the_page(self):
        g = self.geometry()
        self.assertEqual((g["width"], g["height"]), SIZE)
        # Openbox adds nothing around the window: no title bar, no border.
        self.assertEqual(self.display.frame_extents(self.window), [0, 0, 0, 0])
        # The page fills the window, up to its top edge.
        self.assertEqual(self.app.script("return [innerWidth, innerHeight];"), list(SIZE))
        self.assertEqual(self.buttons(), [{"name": name, "x": x, "y": 24, "width": 14, "height": 14}
                                          for name, x, _ in BUTTONS])
        self.app.screenshot(f"{self.NAME}-window-whole")
        (support.ARTIFACTS / f"{self.NAME}-corner.png").write_bytes(
            self.display.screenshot_png((g["x"], g["y"], 240, 110)))
        (support.ARTIFACTS / f"{self.NAME}-window.png").write_bytes(
            self.display.screenshot_png((g["x"], g["y"], g["width"], g["height"])))
        # On screen: each button's colour at its middle, the page's dark masthead above them and
        # between the window's top edge and the buttons.
        corner = self.display.pixels(g["x"], g["y"], 120, 80)
        for name, x, colour in BUTTONS:
            self.assertTrue(near(corner[24 + 7][x + 7], colour), f"{name}: {corner[31][x + 7]}")
        for x, y in [(2, 2), (40, 2), (80, 10), (8, 30), (80, 31), (40, 60)]:
            self.assertTrue(all(c < 60 for c in corner[y][x]), f"the page at {x}, {y}: {corner[y][x]}")
        # No title text anywhere along the top: the masthead's row holds only the page.
        self.assertEqual(self.app.script("return document.title;"), TITLE)

    def test_2_zoom_maximises_and_restores(self):
        self.wait_normal()
        before = self.geometry()
        self.click_button("Zoom")
        wait_for("the window is maximised", lambda: MAXIMISED <= self.display.states(self.window)
                 and (lambda g: (g["x"], g["y"], g["width"], g["height"]) == (0, 0, *SCREEN))(self.geometry()))
        wait_for("the page fills the screen", lambda: self.app.script("return [innerWidth, innerHeight];")
                 == list(SCREEN))
        # The buttons keep their place in the maximised window.
        self.assertEqual([(b["x"], b["y"]) for b in self.buttons()], [(x, 24) for _, x, _ in BUTTONS])
        self.app.screenshot(f"{self.NAME}-maximised")
        self.click_button("Zoom")
        wait_for("the window is back to its size and place", lambda: not (MAXIMISED & self.display.states(self.window))
                 and self.geometry() == before)

    def test_3_the_masthead_moves_the_window_and_a_double_click_maximises_it(self):
        self.wait_normal()
        start = self.geometry()
        x, y = start["x"] + 600, start["y"] + 36
        self.drag((x, y), (x + 120, y + 80))
        self.wait_geometry("the window followed the pointer",
                           (start["x"] + 120, start["y"] + 80, start["width"], start["height"]))
        self.assertFalse(MAXIMISED & self.display.states(self.window))

        # A double click elsewhere on the masthead: the first press starts a move (with no motion),
        # the second toggles maximise.
        moved = self.geometry()
        x, y = moved["x"] + 900, moved["y"] + 30
        self.drag((x, y), (x, y))
        self.wait_geometry("the window is back in place", (moved["x"], moved["y"], moved["width"], moved["height"]))
        self.click_at(x, y)
        wait_for("the double click maximised the window", lambda: MAXIMISED <= self.display.states(self.window))
        self.click_button("Zoom")
        wait_for("the zoom button restored it", lambda: not (MAXIMISED & self.display.states(self.window))
                 and self.geometry() == moved)

    def test_4_the_edges_resize_down_to_the_minimum(self):
        self.wait_normal()
        g = self.geometry()
        # The top-left corner, pulled far inwards: the window stops at its minimum size, its
        # bottom-right corner in place.
        corner = (g["x"] + 1, g["y"] + 1)
        self.drag(corner, (corner[0] + 400, corner[1] + 300))
        right, bottom = g["x"] + g["width"], g["y"] + g["height"]
        self.wait_geometry("the window shrank to its minimum", (right - MINIMUM[0], bottom - MINIMUM[1], *MINIMUM))
        wait_for("the page took the new size", lambda: self.app.script("return [innerWidth, innerHeight];")
                 == list(MINIMUM))
        # The left edge, pulled outwards: wider by as much, its right edge in place.
        shrunk = self.geometry()
        left = (shrunk["x"] + 1, shrunk["y"] + shrunk["height"] // 2)
        self.drag(left, (left[0] - 60, left[1]))
        self.wait_geometry("the window grew to the left",
                           (shrunk["x"] - 60, shrunk["y"], MINIMUM[0] + 60, MINIMUM[1]))
        self.app.screenshot(f"{self.NAME}-resized")

    def test_5_minimise_and_restore(self):
        self.wait_normal()
        self.click_button("Minimize")
        wait_for("the window is minimised", lambda: "_NET_WM_STATE_HIDDEN" in self.display.states(self.window)
                 and not self.geometry()["viewable"])
        self.display.activate(self.window)
        self.wait_normal()

    def test_6_close_hides_the_window_and_a_second_launch_shows_it(self):
        self.wait_normal()
        self.click_button("Close")
        wait_for("the window hid", lambda: not self.geometry()["viewable"])
        # The Manager's close rule: the window hides and the process goes on running.
        self.assertTrue(self.app.invoke("desktop_state")["ok"])
        second = subprocess.run([MANAGER_BIN], env=self.app.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=WAIT, check=False)
        self.assertEqual(second.returncode, 0, second.stdout.decode(errors="replace"))
        wait_for("the window showed again", lambda: self.display.find_client(TITLE) == [self.window]
                 and self.geometry()["viewable"])
        self.assertEqual(self.display.frame_extents(self.window), [0, 0, 0, 0])


class TitleBarComposited(TitleBar):
    """The same with full motion forced, which leaves WebKit to composite the page under the shell's
    buttons."""
    NAME = "title-bar-full"
    MOTION = "full"


if __name__ == "__main__":
    unittest.main(verbosity=2)
