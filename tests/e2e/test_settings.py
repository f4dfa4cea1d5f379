"""The settings screen in the real window, driven through its own switches and buttons: start at
login writes and removes the launch agent and the desktop's autostart entry; the menu bar icon
switch changes what closing does and what the start-at-login line says; usage reports go off and
on again (on sends a report to the shop), with the preview of what is sent; a simulator folder is
chosen in the real folder picker, the picker cancelled, and the detected folder used again; the
folders, the Manager's own card and the shop card. Screenshots go to build/test-artifacts/settings*.png.

Environment: see support.py. Needs scripts/with-session.sh (D-Bus, keyring).
"""
import json
import sys
import unittest
from pathlib import Path
from urllib.parse import urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))
import focus  # noqa: E402
import support  # noqa: E402

RAIL = '//nav[@aria-label="Sections"]'
PICKER_TITLE = "Choose the X-Plane 12 folder the Manager installs into"
TRAY_LINE = ("Closing the window keeps the Manager in the Dock. Enable a menu bar icon for quick access; choose Quit "
             "or press Command-Q to exit.")
REPORTS_ON = ("When the Manager opens and every few hours while it stays open, and when it installs, updates or "
              "removes a product. Tied to your account only while this PC is signed in.")
REPORTS_OFF = "Nothing is sent, and this PC is not in DarodeVev\u2019s counts of installed Managers."

# Each switch row of the screen and each location row, read from the page in one go.
SCREEN_STATE = """
const rows = {};
for (const row of document.querySelectorAll('.set-screen [role=group]')) {
  const control = row.querySelector('[role=switch]');
  rows[row.getAttribute('aria-label')] = {
    line: [...row.querySelectorAll('.set-row-text p')].map((p) => p.textContent).join('\\n'),
    badge: row.querySelector('.set-badge')?.textContent ?? null,
    // Not live: disabled, or busy while its card's change runs (it keeps the focus, presses wait).
    switch: control && {on: control.getAttribute('aria-checked') === 'true', text: control.textContent,
                        disabled: control.disabled || control.getAttribute('aria-disabled') === 'true'},
    buttons: [...row.querySelectorAll('.set-row-control button')]
      .map((b) => b.textContent
        + (b.disabled ? ' (disabled)' : b.getAttribute('aria-disabled') === 'true' ? ' (busy)' : '')),
  };
}
const cards = {};
for (const card of document.querySelectorAll('.set-screen section')) {
  cards[card.querySelector('h2').textContent] = {
    problem: card.querySelector('.set-problem')?.textContent ?? null,
    footnote: card.querySelector('.set-footnote')?.textContent ?? null,
    status: card.querySelector('[role=status]')?.textContent ?? null,
    text: card.textContent,
  };
}
return {rows, cards};
"""


def switch_css(label):
    return f'button[role=switch][aria-label="{label}"]'


class Settings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = support.start("settings", first_start=False)
        # Runs even when the rest of this setup fails.
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_store()
        # A second X-Plane 12 folder to choose in the picker, beside the one X-Plane's record names.
        cls.beta = cls.app.home / "xplane-beta"
        (cls.beta / "Custom Scenery").mkdir(parents=True)
        # A folder whose name begins the same, so that the picker's inline completion of a typed
        # name has nothing to add to it (by whenever its folder listing arrives).
        (cls.app.home / "xplane-beta-old").mkdir()
        cls.app.click(f'{RAIL}//button[span[@class="rail-label" and text()="Settings"]]', using="xpath")
        # Every card has read its state: the switches are live and the folder row is there.
        cls.app.wait_for("the cards read their states", lambda: (lambda s: s if (
            "X-Plane 12" in s["rows"]
            and not s["rows"]["Start at login"]["switch"]["disabled"]
            and not s["rows"]["Send usage reports"]["switch"]["disabled"]) else None)(cls.app.script(SCREEN_STATE)))


    # ---- helpers ----

    def state(self):
        return self.app.script(SCREEN_STATE)

    def wait_state(self, what, check):
        return self.app.wait_for(what, lambda: (lambda s: s if check(s) else None)(self.state()))

    def flip(self, label):
        """Presses a switch and waits until the answer is shown (the switch flipped and live again)."""
        before = self.state()["rows"][label]["switch"]["on"]
        self.app.click(switch_css(label))
        return self.wait_state(f"{label} switched", lambda s: s["rows"][label]["switch"]["on"] != before
                               and not s["rows"][label]["switch"]["disabled"])

    def value(self, cmd, args=None):
        answer = self.app.invoke(cmd, args)
        self.assertTrue(answer.get("ok"), f"{cmd}: {answer}")
        return answer["value"]

    def settings_file(self):
        return json.loads((self.app.data_dir / "settings.json").read_text())

    def launch_files(self):
        agents = sorted((self.app.home / "Library" / "LaunchAgents").glob("*.plist"))
        entries = sorted((self.app.home / ".config" / "autostart").glob("*.desktop"))
        return agents, entries

    def picker(self):
        """Waits for the folder picker's window and answers it, on screen and holding the keyboard."""
        dialog = self.app.wait_for("the folder picker opened", lambda: self.app.display.find(PICKER_TITLE))[0]
        self.app.wait_for("the folder picker is on screen", lambda: self.app.display.attributes(dialog)["viewable"])
        self.app.display.focus(dialog)
        return dialog

    # ---- the tests ----

    def test_1_the_screen_as_it_opens(self):
        s = self.state()
        self.assertIn("Where the Manager installs and keeps things, and what this build is.",
                      self.app.script("return document.querySelector('.set-head').textContent;"))
        self.assertEqual(self.app.script(
            "return [...document.querySelectorAll('.set-main > section h2')].map((h) => h.textContent);"),
            ["Starting and closing", "Simulator folders", "Folders", "Reporting"])
        self.assertEqual(self.app.script(
            "return [...document.querySelectorAll('.set-side > section h2')].map((h) => h.textContent);"),
            ["This Manager", "DarodeVev"])
        desktop = self.value("desktop_state")
        self.assertEqual(s["rows"]["Start at login"]["switch"], {"on": False, "text": "Off", "disabled": False})
        self.assertEqual(s["rows"]["Show menu bar icon"]["switch"]["on"], desktop["close_to_tray"])
        self.assertEqual(s["rows"]["Show menu bar icon"]["line"], TRAY_LINE)
        self.assertEqual(s["rows"]["X-Plane 12"], {"line": str(self.app.xplane), "badge": "Detected", "switch": None,
                                                   "buttons": ["Change"]})
        self.assertEqual(s["cards"]["Simulator folders"]["status"], "Rescanning keeps folders you chose yourself.")
        self.assertEqual(s["rows"]["Manager data"]["line"], str(self.app.data_dir))
        self.assertEqual(s["rows"]["Log"]["line"], self.value("app_info")["log_file"])
        self.assertEqual(s["rows"]["Send usage reports"]["switch"]["on"], True)
        self.assertEqual(s["rows"]["Send usage reports"]["line"], REPORTS_ON)
        manager = s["cards"]["This Manager"]["text"]
        self.assertIn("0.2.38", manager)
        self.assertIn("Sample data on", manager)
        for card, state in s["cards"].items():
            self.assertIsNone(state["problem"], card)
        self.app.picture("settings")
        self.app.audit("Settings")
        focus.check(self.app, "Settings")

    def test_2_start_at_login_writes_and_removes_the_launch_agent_and_autostart_entry(self):
        self.assertEqual(self.launch_files(), ([], []))
        s = self.flip("Start at login")
        self.assertEqual(s["rows"]["Start at login"]["switch"]["text"], "On")
        agents, entries = self.launch_files()
        self.assertEqual(len(agents), 1)
        self.assertEqual(len(entries), 1)
        self.assertIn("<string>--autostart</string>", agents[0].read_text())
        exec_line = next(line for line in entries[0].read_text().splitlines() if line.startswith("Exec="))
        self.assertTrue(exec_line.endswith('"--autostart"'), exec_line)
        self.assertTrue(self.value("desktop_state")["start_with_windows"])

        s = self.flip("Start at login")
        self.assertEqual(s["rows"]["Start at login"]["switch"]["text"], "Off")
        self.assertEqual(self.launch_files(), ([], []))
        self.assertFalse(self.value("desktop_state")["start_with_windows"])

    def test_3_the_menu_bar_icon_switch(self):
        where = {True: "in the menu bar", False: "minimized in the Dock"}
        start = self.state()["rows"]["Show menu bar icon"]["switch"]["on"]
        for on in (not start, start):
            s = self.flip("Show menu bar icon")
            self.assertEqual(s["rows"]["Show menu bar icon"]["switch"]["on"], on)
            self.assertEqual(self.settings_file()["close_to_tray"], on)
            self.assertEqual(self.value("desktop_state")["close_to_tray"], on)
            self.assertEqual(s["rows"]["Start at login"]["line"],
                             f"Opens the Manager when you sign in, out of the way: {where[on]}. It can then keep your "
                             "installed products up to date without being opened by hand.")

    def test_4_usage_reports_off_and_on_with_what_is_sent(self):
        s = self.flip("Send usage reports")
        self.assertEqual(s["rows"]["Send usage reports"]["switch"]["text"], "Off")
        self.assertEqual(s["rows"]["Send usage reports"]["line"], REPORTS_OFF)
        self.assertIsNone(s["cards"]["Reporting"]["footnote"])
        self.assertIs(self.settings_file()["reporting"], False)
        self.assertIs(self.value("report_state")["enabled"], False)

        heartbeats = len([r for r in self.app.reports() if r["event"] == "heartbeat"])
        s = self.flip("Send usage reports")
        self.assertEqual(s["rows"]["Send usage reports"]["line"], REPORTS_ON)
        self.assertIs(self.settings_file()["reporting"], True)
        # Turning reports on sends one.
        self.app.wait_for("a heartbeat after turning reports on", lambda: len(
            [r for r in self.app.reports() if r["event"] == "heartbeat"]) > heartbeats)
        footnote = s["cards"]["Reporting"]["footnote"]
        self.assertTrue(footnote == "Not sent yet this session." or footnote.startswith("Last sent "), footnote)

        self.app.click('//div[@aria-label="What is sent"]//button[normalize-space(.)="Show"]', using="xpath")
        values = self.app.wait_for("the values", lambda: self.app.script(
            "const d = document.getElementById('report-values');"
            "return d && [...d.querySelectorAll(':scope > div')].map((r) => [r.querySelector('dt').textContent,"
            " r.querySelector('dd').textContent]);"))
        tray = "on" if self.value("desktop_state")["close_to_tray"] else "off"
        labels = [label for label, _ in values]
        self.assertEqual(labels, ["Manager version", "Operating system", "Simulators found",
                                  "Installed through the Manager", "Settings", "Install id"])
        values = dict(values)
        self.assertEqual(values["Manager version"], "0.2.38")
        self.assertEqual(values["Simulators found"], "X-Plane 12")
        self.assertEqual(values["Installed through the Manager"], "Nothing yet")
        self.assertEqual(values["Settings"],
                         f"Keep products up to date on, close to the tray {tray}, start at login off")
        self.assertTrue(values["Install id"], values)
        self.assertEqual(self.app.script(
            "return document.querySelector('[aria-controls=report-values]').getAttribute('aria-expanded');"), "true")
        self.app.script("document.getElementById('report-values').closest('section')"
                        ".scrollIntoView({block: 'end'});")
        self.app.picture("settings-report-values")
        self.app.audit("Settings with what is sent")
        self.app.click('//div[@aria-label="What is sent"]//button[normalize-space(.)="Hide"]', using="xpath")
        self.app.wait_for("the values hidden", lambda: self.app.script(
            "return document.getElementById('report-values') === null;"))

    def test_5_a_cancelled_pick_leaves_the_folder(self):
        self.app.click_button("Change", '//div[@aria-label="X-Plane 12"]')
        dialog = self.picker()
        self.app.display.request_close(dialog)
        self.app.wait_for("the picker closed", lambda: not self.app.display.find(PICKER_TITLE))
        s = self.wait_state("the row live again", lambda s: s["rows"]["X-Plane 12"]["buttons"] == ["Change"])
        self.assertEqual(s["rows"]["X-Plane 12"]["line"], str(self.app.xplane))
        self.assertEqual(s["rows"]["X-Plane 12"]["badge"], "Detected")
        self.assertIsNone(s["cards"]["Simulator folders"]["problem"])
        self.assertNotIn("xp12", self.settings_file().get("locations", {}))

    def test_6_picks_a_folder_and_uses_the_detected_one_again(self):
        self.app.click_button("Change", '//div[@aria-label="X-Plane 12"]')
        self.picker()
        # Typed as a user would: a path relative to the folder the picker opened in, then Return.
        self.app.display.type_text("../xplane-beta")
        self.app.display.key("Return")
        try:
            self.app.wait_for("the picker closed on Return", lambda: not self.app.display.find(PICKER_TITLE))
        except AssertionError:
            self.app.screen_png("settings-picker-stayed")
            raise
        s = self.wait_state("the chosen folder", lambda s: s["rows"]["X-Plane 12"]["badge"] == "Chosen by you")
        self.assertEqual(s["rows"]["X-Plane 12"]["line"], str(self.beta))
        self.assertEqual(s["rows"]["X-Plane 12"]["buttons"], ["Use detected", "Change"])
        self.assertEqual(self.settings_file()["locations"]["xp12"], str(self.beta))
        self.assertEqual(self.value("install_locations")[0]["source"], "saved")
        self.app.picture("settings-folder-chosen")

        # A rescan keeps the folder chosen by hand and counts it.
        self.app.click_button("Rescan", '//section[.//h2[text()="Simulator folders"]]')
        s = self.wait_state("the rescan",
                            lambda s: s["cards"]["Simulator folders"]["status"].startswith("Scan complete"))
        self.assertEqual(s["cards"]["Simulator folders"]["status"],
                         "Scan complete. 1 of 1 simulator folders available.")
        self.assertEqual(s["rows"]["X-Plane 12"]["badge"], "Chosen by you")

        self.app.click_button("Use detected", '//div[@aria-label="X-Plane 12"]')
        s = self.wait_state("the detected folder again", lambda s: s["rows"]["X-Plane 12"]["badge"] == "Detected")
        self.assertEqual(s["rows"]["X-Plane 12"]["line"], str(self.app.xplane))
        self.assertEqual(s["rows"]["X-Plane 12"]["buttons"], ["Change"])
        self.assertNotIn("xp12", self.settings_file().get("locations", {}))
        self.assertEqual(s["cards"]["Simulator folders"]["status"], "Rescanning keeps folders you chose yourself.")

    def test_7_folders_and_the_shop_open_in_the_system(self):
        before = len(self.app.opened())
        self.app.click_button("Open", '//div[@aria-label="Manager data"]')
        opened = self.app.wait_for("the data folder opened", lambda: self.app.opened()[before:])
        self.assertIn(str(self.app.data_dir), opened[0])
        host = urlsplit(self.app.shop_url).hostname
        before = len(self.app.opened())
        self.app.click_button(f"Open {host}", '//section[.//h2[text()="DarodeVev"]]')
        self.assertEqual(self.app.wait_opened(self.app.shop_url, after=before), f"{self.app.shop_url}/")
        before = len(self.app.opened())
        self.app.click_button("Your library on the shop", '//section[.//h2[text()="DarodeVev"]]')
        self.assertEqual(self.app.wait_opened(self.app.shop_url, after=before), f"{self.app.shop_url}/account/library")


if __name__ == "__main__":
    unittest.main(verbosity=2)
