"""The page's web process ending under the real window, against the sample shop. Signed in, on the
library with the large archive's download running, the web process is ended by a signal: the
Manager logs a warning and loads the page again, which comes back still signed in, on the library
where the user was, with the install's progress on its row, and the install runs to the end. A web process that ends again as
soon as it starts, every time, leads after three reloads to the window's own notice instead of a
loop; its "Try again" button brings the page back. A section whose screen failed to draw is not where the
page comes back: "Reload the page" and the reload after the web process ended open the store. Screenshots go to
build/test-artifacts/web-process-*.png.

Each web process is ended by the test itself (SIGKILL, as a crash ends it), the ones after a
reload as soon as the Manager logs that the page loaded again: each step waits for the event it
needs, so nothing depends on how fast the machine is. WebKitWebDriver ends its session when the
page's process ends; the test reaches the page again with a new one (support.App.reattach).

Environment: see support.py. Needs scripts/with-session.sh (D-Bus, keyring).
"""
import os
import re
import signal
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import support  # noqa: E402

RAIL = '//nav[@aria-label="Sections"]'
SLUG = "harbour-city-approach"
CRAWL = 256 * 1024
RELOADED = "window: the page's web process crashed; loading the page again"
NOTICE = re.compile(r"window: the page's web process crashed again soon after loading, 3 times in a row; "
                    r"showing a notice until asked to try again$")
LOADED = "window: the page loaded again"
TRIED_AGAIN = "window: loading the page again as asked"
TITLE = "DarodeVev Manager"


def alive(pid):
    try:
        return (Path("/proc") / str(pid) / "stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class WebProcessCase(unittest.TestCase):
    """A Manager of its own for each class: the launch's own load is never a reload, so how long ago
    another test's reload happened counts for nothing."""
    NAME = None
    MOTION = None  # the shell's own choice

    @classmethod
    def setUpClass(cls):
        cls.app = support.start(cls.NAME, first_start=False, motion=cls.MOTION)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_store()
        # The Manager is the program the driver started.
        cls.manager = cls.app.wait_for("the Manager's process", lambda: support._children(cls.app.driver_process.pid))[0]
        cls.ended = set()

    # ---- helpers ----

    def window_lines(self):
        return [line for line in self.app.log_lines() if line.startswith("window: ")]

    def web_processes(self):
        """The Manager's live web processes that the test has not ended."""
        return [pid for pid in support._descendants(self.manager)
                if support._program(pid) == "WebKitWebProcess" and pid not in self.ended and alive(pid)]

    def end_web_process(self):
        """Waits for a web process of the Manager that the test has not ended yet and ends it as a crash
        would; answers its pid."""
        pid = self.app.wait_for("a web process", lambda: (self.web_processes() or [None])[0])
        self.end(pid)
        return pid

    def end(self, pid):
        self.ended.add(pid)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def open_view(self, label):
        self.app.click(f'{RAIL}//button[span[@class="rail-label" and text()="{label}"]]', using="xpath")

    def shown_section(self):
        """The rail's entry for the section on show."""
        return self.app.script(
            "const e = document.querySelector('nav[aria-label=\"Sections\"] [aria-current=\"page\"] .rail-label');"
            "return e && e.textContent;")

    def wait_row(self, what, check):
        def ready():
            state = self.app.script(support.ROW_STATE, SLUG)
            return state if state and check(state) else None
        return self.app.wait_for(what, ready)

    def the_window(self):
        return self.app.wait_for("the Manager's window", lambda: self.app.display.find(TITLE))[0]



class ThePageComesBack(WebProcessCase):
    NAME = "web-process-back"

    def test_the_page_comes_back_signed_in_and_the_running_install_goes_on(self):
        app = self.app
        self.assertTrue(app.sign_in().get("ok"))
        # Signed in through the channel: the page reads the session again when it loads.
        app.reload()
        app.wait_store()
        self.open_view("Library")
        app.set_download_rate(CRAWL)
        app.watch("install-progress")
        app.click_button("Install (40.0 MB)", f'//article[@data-slug="{SLUG}"]')
        app.wait_for("the download under way", lambda: [
            e for e in app.seen("install-progress") if e["slug"] == SLUG and e["received"] > 0])
        self.wait_row("the progress line", lambda s: s["stageText"] == ["Downloading"])
        app.screenshot(f"{self.NAME}-before")

        before = len(self.window_lines())
        self.end_web_process()
        app.wait_for("the warning in the log", lambda: RELOADED in self.window_lines()[before:])
        app.wait_for("the page loaded again", lambda: LOADED in self.window_lines()[before:])
        # The page again in a new process, reading its state afresh, and on the section that was showing: the
        # Library, with nothing pressed (the wait is for the curtain to lift over whichever section).
        app.reattach()
        app.wait_store()
        session = app.invoke("session_state")
        self.assertTrue(session.get("ok"), session)
        self.assertTrue(session["value"]["signed_in"], session)
        self.assertEqual(self.shown_section(), "Library")

        state = self.wait_row("the install's progress on the reloaded page", lambda s: s["stageText"] == ["Downloading"]
                              and s["right"] and re.fullmatch(r"[\d.]+ (B|KB|MB) of 40\.0 MB", s["right"][0]))
        self.assertEqual(state["buttons"], ["Cancel"])
        app.script("document.querySelector(`article[data-slug=\"${arguments[0]}\"]`)"
                   ".scrollIntoView({block: 'center'});", SLUG)
        app.screenshot(f"{self.NAME}-installing")
        app.audit("the page back after its web process ended, the install running")

        app.set_download_rate(0)
        self.wait_row("the row turned installed", lambda s: s["chips"] == ["Installed 3.0.2"])
        scenery = app.xplane / "Custom Scenery" / "Harbour City Approach"
        self.assertEqual((scenery / "textures" / "ortho_+47-123.dds").stat().st_size, 40 * 1024 * 1024)
        self.assertEqual(self.window_lines()[before:], [RELOADED, LOADED])
        app.screenshot(f"{self.NAME}-installed")


class ThePageComesBackComposited(ThePageComesBack):
    """The same with full motion forced, which leaves WebKit to composite: the web process that ends
    held the compositor's state, and the new one builds it again."""
    NAME = "web-process-back-full"
    MOTION = "full"


class AFaultIsNotWhereThePageComesBack(WebProcessCase):
    """A screen that fails to draw is not the section the page comes back to: "Reload the page" and the
    reload after the web process ended both open the store. The fault is the test's own: the date
    formatting that the library's rows use throws until the page is loaded again."""
    NAME = "web-process-fault"
    FAULT = ("Date.prototype.toLocaleDateString = function () {"
             "  throw new Error('a fault put in by the test'); };")

    def library_fails(self):
        self.app.script(self.FAULT)
        self.open_view("Library")
        note = self.app.wait_for("the library's error note", lambda: self.app.texts('main .note[role="group"]'))
        self.assertIn("A fault put in by the test", note[0])
        self.assertEqual(self.shown_section(), "Library")

    def test_reload_the_page_and_the_web_process_ending_open_the_store(self):
        app = self.app
        self.assertTrue(app.sign_in().get("ok"))
        app.reload()
        app.wait_store()
        # Without a fault, the section is kept as the page comes back.
        self.open_view("Library")
        app.wait_for("the library's rows", lambda: app.find(".lib-row"))
        app.reload()
        app.wait_store()
        self.assertEqual(self.shown_section(), "Library")

        self.library_fails()
        app.screenshot("web-process-fault-library")
        app.click_button("Reload the page", "//main")
        app.wait_for("the page loaded again, on the store", lambda: self.shown_section() == "Store"
                     and app.script("return document.querySelector('main .note[role=group]') === null"
                                    " && document.querySelector('.curtain') === null;"))
        app.picture("web-process-fault-reloaded")

        self.library_fails()
        before = len(self.window_lines())
        self.end_web_process()
        app.wait_for("the page loaded again", lambda: LOADED in self.window_lines()[before:])
        app.reattach()
        app.wait_store()
        self.assertEqual(self.shown_section(), "Store")
        self.assertIsNone(app.find('main .note[role="group"]'))
        app.picture("web-process-fault-back")


class EndingAtOnce(WebProcessCase):
    NAME = "web-process-notice"

    def test_a_process_that_ends_at_once_every_time_leads_to_the_notice_not_a_loop(self):
        app = self.app
        self.assertTrue(app.sign_in().get("ok"))
        before = len(self.window_lines())

        # The first end follows the launch's own load, which is no reload; each reload's process is ended as soon as
        # its page has loaded, until the Manager gives up on reloading.
        self.end_web_process()
        for reloads in range(1, 4):
            app.wait_for(f"reload {reloads} loaded", lambda: self.window_lines()[before:].count(LOADED) == reloads)
            self.end_web_process()
        app.wait_for("the notice in the log", lambda: any(NOTICE.match(line) for line in self.window_lines()[before:]))
        # Three reloads, each ending at once, then the notice: nothing loads the page any more.
        lines = self.window_lines()[before:]
        self.assertEqual(lines[:6], [RELOADED, LOADED] * 3)
        self.assertTrue(NOTICE.match(lines[6]), lines)
        self.assertEqual(len(lines), 7, lines)

        # The notice is the window's own, drawn in the theme's light colours where the page was dark.
        window = self.the_window()
        frame = app.display.attributes(window)
        app.wait_for("the notice drawn", lambda: sum(app.display.pixel(frame["x"] + 10, frame["y"] + 10)) > 600)
        app.screen_png("web-process-notice")
        self.assertEqual(self.window_lines()[before:], lines, "nothing was loaded while the notice stood")
        self.assertEqual(self.web_processes(), [])

        # Its button has the keyboard: Enter tries again, and the page comes back.
        app.display.focus(window)
        app.display.key("Return")
        app.wait_for("trying again, in the log", lambda: TRIED_AGAIN in self.window_lines()[before:])
        app.wait_for("the page loaded again", lambda: self.window_lines()[before:] == lines + [TRIED_AGAIN, LOADED])
        app.reattach()
        app.wait_store()
        session = app.invoke("session_state")
        self.assertTrue(session["value"]["signed_in"], session)
        self.assertTrue(session.get("ok"), session)
        app.picture("web-process-tried-again")
        app.audit("the page brought back from the recovery notice")


if __name__ == "__main__":
    unittest.main(verbosity=2)
