"""The library screen in the real window against the sample shop, driven only through the page's
own buttons: signed out it offers to sign in, and the sign-in runs through the account view; a
product whose plan names three simulators asks which one and installs into the X-Plane 12 folder;
the large archive, paced by the shop, shows its progress line and is cancelled during its download
without leaving anything in the simulator folder, then installs to the end; a product is removed
through the confirmation dialog; the product whose published digest is wrong fails with the
Manager's words; the items without a compatible download point to the shop. Screenshots of each
state go to build/test-artifacts/library-*.png.

Environment: see support.py. Needs scripts/with-session.sh (D-Bus, keyring).
"""
import re
import sys
import unittest
from pathlib import Path
from urllib.parse import urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))
import fit  # noqa: E402
import focus  # noqa: E402
import support  # noqa: E402

RAIL = '//nav[@aria-label="Sections"]'
# The sample library, in the shop's order.
SLUGS = ["otter-stol", "alpine-strip-lszx", "harbour-city-approach", "flightdeck-notes", "otter-bush-liveries",
         "runway-lights-hd", "cabin-ambience", "tarnelwx"]
# Slow enough that the 40 MB archive is still coming in long after any step of a test that needs
# it; the test lifts the pace itself when it wants the download to end.
CRAWL = 256 * 1024
DIGEST_MESSAGE = "The downloaded file did not match what the shop published, so it was discarded"
NOT_HERE = "No compatible download is available for this operating system."

def row_path(slug):
    return f'//article[@data-slug="{slug}"]'


def tree(folder):
    """Every path under `folder`, relative to it."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


class Library(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = support.start("library", first_start=False)
        # Runs even when the rest of this setup fails.
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_store()


    # ---- helpers ----

    def open_view(self, label):
        self.app.click(f'{RAIL}//button[span[@class="rail-label" and text()="{label}"]]', using="xpath")

    def row(self, slug):
        return self.app.script(support.ROW_STATE, slug)

    def wait_row(self, what, slug, check):
        """Waits until `check(row state)` holds for the row of `slug`; answers that state."""
        def ready():
            state = self.row(slug)
            return state if state and check(state) else None
        return self.app.wait_for(what, ready)

    def progress(self, slug):
        return [e for e in self.app.seen("install-progress") if e["slug"] == slug]

    def value(self, cmd, args=None):
        answer = self.app.invoke(cmd, args)
        self.assertTrue(answer.get("ok"), f"{cmd}: {answer}")
        return answer["value"]

    def content(self, css):
        """The text of the first element matching `css`, whether or not it has faded in yet."""
        return self.app.script("const e = document.querySelector(arguments[0]); return e ? e.textContent : '';", css)

    def show_row(self, slug):
        self.app.script("document.querySelector(`article[data-slug=\"${arguments[0]}\"]`)"
                        ".scrollIntoView({block: 'center'});", slug)

    # ---- the tests, in order: each starts where the one before ended ----

    def test_1_signed_out_it_signs_in_through_the_account_view(self):
        self.open_view("Library")
        host = urlsplit(self.app.shop_url).hostname
        text = self.app.wait_for("the signed-out library", lambda: (
            lambda text: text if "Sign in to see what you own." in text else None)(self.content("main")))
        self.assertIn("Everything your account owns on the shop is listed here.", text)
        self.assertIn("The Manager signs you in through your browser, the same way you sign in to the shop. "
                      "Nothing you buy there is asked for twice.", text)
        self.app.picture("library-signed-out")
        self.app.audit("the Library, signed out")

        before = len(self.app.opened())
        self.app.click_button(f"Sign in on {host}", "//main")
        # The account view with its sign-in panel; its button starts the sign-in in the browser.
        self.app.click('//section[@aria-label="Sign in"]//button[starts-with(normalize-space(.), "Sign in on")]',
                       using="xpath")
        self.app.approve_sign_in(after=before)
        self.app.wait_for("the account view says it is signed in",
                          lambda: "Signed in on this PC" in self.app.page_text())

        self.open_view("Library")
        states = self.app.wait_for("every row checked this PC", lambda: (
            lambda rows: rows if all(r and not r["checking"] for r in rows) else None)(
                [self.row(slug) for slug in SLUGS]))
        self.assertEqual(self.app.script(
            "return [...document.querySelectorAll('article.lib-row')].map((r) => r.dataset.slug);"), SLUGS)
        self.assertEqual(self.content(".lib-count"), "8 products")
        self.assertIn("Your products, ready to install, update, and open.", self.content(".lib-head"))
        for slug, state in zip(SLUGS, states):
            self.assertEqual(state["chips"], ["Not installed"], slug)
        otter = states[0]
        self.assertEqual(otter["note"], ["Downloads from the shop and unpacks into the simulator folder."])
        self.assertEqual(otter["buttons"], ["Install (50 KB)"])
        self.assertEqual(states[2]["buttons"], ["Install (40.0 MB)"])
        self.app.picture("library")
        # The rows hold the longest names a maker may give a product, and their own.
        items = self.value("library")["items"]
        with fit.long_names(self.app, [(i["product"]["title"], i["product"]["vendor"]) for i in items]):
            fit.check(self.app, "the Library with long names")
        focus.check(self.app, "the Library")

    def test_2_installs_for_the_simulator_chosen_in_the_plan(self):
        self.app.watch("install-progress")
        self.app.click_button("Install (50 KB)", row_path("otter-stol"))
        # Its plan names X-Plane 12 and two simulators the Manager cannot install for here.
        state = self.wait_row("the simulator choice", "otter-stol", lambda s: s["choice"])
        folder = str(self.app.xplane / "Aircraft")
        self.assertEqual(state["choice"], [
            f"Install for X-Plane 12{folder}",
            "Install for MSFS 2020The Manager cannot install for MSFS 2020 yet; download it from the shop.",
            "Install for MSFS 2024The Manager cannot install for MSFS 2024 yet; download it from the shop.",
        ])
        self.assertIn("Which simulator is this install for?", self.content("article[data-slug=otter-stol] .lib-choice"))
        self.assertEqual(state["buttons"], ["Install for X-Plane 12", "Install for MSFS 2020 (disabled)",
                                            "Install for MSFS 2024 (disabled)", "Not now", "Install (50 KB)"])
        self.show_row("otter-stol")
        self.app.picture("library-simulator-choice")
        self.app.audit("the Library's simulator choice")

        self.app.click_button("Install for X-Plane 12", row_path("otter-stol"))
        state = self.wait_row("the row turned installed", "otter-stol",
                              lambda s: s["stage"] == "done" and s["chips"] == ["Installed 2.3.1"])
        stages = [e["stage"] for e in self.progress("otter-stol")]
        self.assertEqual(stages[-1], "done")
        for stage in ("downloading", "verifying", "unpacking"):
            self.assertIn(stage, stages)
        self.assertEqual(state["path"], [f"Installed in {folder}"])
        self.assertEqual(state["note"],
                         ["Placed in the simulator folder by the Manager; Remove deletes only what it placed."])
        self.assertEqual(state["buttons"], ["Open folder", "Install again", "Remove"])
        self.assertEqual(state["messages"], [])
        self.assertEqual(state["choice"], [])
        # On disk, in the X-Plane 12 folder, as the archive has it.
        aircraft = self.app.xplane / "Aircraft" / "Otter STOL Explorer"
        self.assertTrue((aircraft / "Otter STOL Explorer.acf").is_file())
        self.assertTrue((aircraft / "plugins" / "otter_systems" / "64" / "lin.xpl").is_file())
        self.assertEqual([p["slug"] for p in self.value("installed_products")], ["otter-stol"])

        # "Open folder" opens the aircraft's own folder.
        before = len(self.app.opened())
        self.app.click_button("Open folder", row_path("otter-stol"))
        opened = self.app.wait_for("the folder opened", lambda: self.app.opened()[before:])
        self.assertIn(str(aircraft), opened[0])

    def test_3_the_large_download_shows_its_progress_and_a_cancel_leaves_nothing(self):
        slug = "harbour-city-approach"
        before = tree(self.app.xplane)
        self.app.set_download_rate(CRAWL)
        self.app.click_button("Install (40.0 MB)", row_path(slug))
        # One simulator in its plan: the install starts at once. Wait for bytes to arrive.
        self.app.wait_for("the download under way", lambda: [
            e for e in self.progress(slug) if e["stage"] == "downloading" and e["received"] > 0])
        state = self.wait_row("the progress line", slug, lambda s: s["stageText"] == ["Downloading"]
                              and re.fullmatch(r"[\d.]+ (B|KB|MB) of 40\.0 MB", s["right"][0] if s["right"] else ""))
        self.assertEqual(state["buttons"], ["Cancel"])
        self.assertIsNotNone(state["bar"][0])
        self.assertEqual(state["chips"], ["Not installed"])

        self.app.click_button("Cancel", row_path(slug))
        self.app.wait_for("the cancelled event", lambda: [e for e in self.progress(slug) if e["stage"] == "cancelled"])
        state = self.wait_row("the row back at its button", slug, lambda s: s["buttons"] == ["Install (40.0 MB)"])
        # The user asked for it: no words.
        self.assertEqual(state["messages"], [])
        self.assertEqual(state["chips"], ["Not installed"])
        self.assertEqual(state["stageText"], [])
        self.assertEqual(tree(self.app.xplane), before)
        self.assertEqual([p["slug"] for p in self.value("installed_products")], ["otter-stol"])

    def test_4_the_large_download_installs_to_the_end(self):
        slug = "harbour-city-approach"
        seen_before = len(self.progress(slug))
        self.app.set_download_rate(CRAWL)
        self.app.click_button("Install (40.0 MB)", row_path(slug))
        # Far enough in that the bar shows it; the crawl leaves most of the archive still to come.
        self.app.wait_for("two megabytes in", lambda: [
            e for e in self.progress(slug)[seen_before:] if e["stage"] == "downloading" and e["received"] >= 2 << 20])
        self.wait_row("the progress line", slug, lambda s: s["stageText"] == ["Downloading"]
                      and s["right"] and s["right"][0].endswith("MB of 40.0 MB") and int(s["bar"][0] or 0) >= 5)
        self.show_row(slug)
        self.app.picture("library-installing")
        self.app.audit("the Library with an install running")

        self.app.set_download_rate(0)
        state = self.wait_row("the row turned installed", slug, lambda s: s["chips"] == ["Installed 3.0.2"])
        events = self.progress(slug)[seen_before:]
        self.assertEqual(events[-1]["stage"], "done")
        downloaded = [e["received"] for e in events if e["stage"] == "downloading"]
        self.assertEqual(downloaded, sorted(downloaded))
        self.assertEqual(state["path"], [f"Installed in {self.app.xplane / 'Custom Scenery'}"])
        self.assertEqual(state["buttons"], ["Open folder", "Install again", "Remove"])
        scenery = self.app.xplane / "Custom Scenery" / "Harbour City Approach"
        self.assertTrue((scenery / "Earth nav data" / "apt.dat").is_file())
        self.assertEqual((scenery / "textures" / "ortho_+47-123.dds").stat().st_size, 40 * 1024 * 1024)

    def test_5_removes_through_the_confirmation_dialog(self):
        slug = "otter-stol"
        aircraft = self.app.xplane / "Aircraft" / "Otter STOL Explorer"
        dialog = f'{row_path(slug)}//dialog'
        self.app.click_button("Remove", row_path(slug))
        self.app.wait_for_css(dialog, using="xpath")
        self.assertEqual(self.content(f"article[data-slug={slug}] dialog .dialog-title"), "Remove Otter STOL Explorer?")
        self.assertEqual(self.content(f"article[data-slug={slug}] dialog .dialog-body"),
                         "Only what the Manager placed in the simulator folder is deleted.")
        self.app.picture("library-remove-dialog")
        self.app.audit("the Library's remove dialog")

        # "Keep it" keeps it.
        self.app.click_button("Keep it", dialog)
        self.app.wait_for("the dialog closed", lambda: not self.app.script(
            "return document.querySelector(`article[data-slug=\"${arguments[0]}\"] dialog`).open;", slug))
        self.assertTrue(aircraft.is_dir())
        self.app.click_button("Remove", row_path(slug))
        self.app.click_button("Remove Otter STOL Explorer", dialog)
        state = self.wait_row("the row turned not installed", slug, lambda s: s["chips"] == ["Not installed"]
                              and s["buttons"] == ["Install (50 KB)"])
        self.assertEqual(state["messages"], ["Otter STOL Explorer was removed from the simulator folder."])
        # A success reads as one: not in the colour of a fault.
        self.assertEqual(state["problems"], [])
        ok, bad = self.app.script(
            "const p = document.querySelector(`article[data-slug=\"${arguments[0]}\"] .lib-messages > p`);"
            "const probe = document.createElement('span'); probe.style.color = 'var(--ok)'; document.body.append(probe);"
            "const ok = getComputedStyle(probe).color; probe.style.color = 'var(--bad)';"
            "const bad = getComputedStyle(probe).color; probe.remove();"
            "return [getComputedStyle(p).color === ok, getComputedStyle(p).color === bad];", slug)
        self.assertEqual([ok, bad], [True, False])
        self.app.picture("library-removed")
        self.assertEqual(state["path"], [])
        self.assertFalse(aircraft.exists())
        self.assertTrue((self.app.xplane / "Aircraft").is_dir(), "only what the Manager placed is gone")
        self.assertEqual([p["slug"] for p in self.value("installed_products")], ["harbour-city-approach"])

    def test_6_the_wrong_digest_fails_with_its_message(self):
        slug = "runway-lights-hd"
        before = tree(self.app.xplane)
        self.app.click_button("Install (9 KB)", row_path(slug))
        state = self.wait_row("the failed install", slug, lambda s: s["stage"] == "failed" and s["messages"]
                              and s["buttons"] == ["Install (9 KB)"])
        # The command's error and the failed event carry the same words; the row says them once.
        self.assertEqual(state["messages"], [DIGEST_MESSAGE])
        self.assertEqual(state["chips"], ["Not installed"])
        failed = [e for e in self.progress(slug) if e["stage"] == "failed"]
        self.assertEqual(failed[-1]["message"], DIGEST_MESSAGE[0].lower() + DIGEST_MESSAGE[1:])
        self.assertEqual(tree(self.app.xplane), before)
        self.show_row(slug)
        self.app.picture("library-failed")
        self.app.audit("the Library with a failed install")

    def test_7_items_without_a_compatible_download_point_to_the_shop(self):
        host = urlsplit(self.app.shop_url).hostname
        for slug in ("cabin-ambience", "tarnelwx"):
            state = self.row(slug)
            self.assertEqual(state["chips"], ["Not installed"], slug)
            self.assertEqual(state["note"], [NOT_HERE], slug)
            self.assertEqual(state["buttons"], [f"Open on {host}"], slug)
            self.assertEqual(state["path"], [], slug)
        before = len(self.app.opened())
        self.app.click_button(f"Open on {host}", row_path("cabin-ambience"))
        self.assertEqual(self.app.wait_opened(f"{self.app.shop_url}/account/library", after=before),
                         f"{self.app.shop_url}/account/library")
        self.show_row("tarnelwx")
        self.app.picture("library-no-download")


if __name__ == "__main__":
    unittest.main(verbosity=2)
