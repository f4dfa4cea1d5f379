"""The harness's line protocol, the dispatcher's refusals and the start-up core, end to end."""
import json
import os
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from harness import Harness  # noqa: E402

BINARY = os.environ["MANAGER_HARNESS"]


def app_dir(home):
    return Path(home) / "Library" / "Application Support" / "DarodeVev" / "Manager"


class Protocol(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_unknown_names_are_refused_by_the_shell(self):
        with Harness(BINARY, self.home) as h:
            for name in ["nope", "Installed_products", "installed_products ", "INSTALLED_PRODUCTS", ""]:
                answer = h.call(name, {})
                self.assertEqual(answer, {"id": answer["id"], "ok": False, "error": f"Command {name} not found"})
            self.assertEqual(h.close(), 0)

    def test_arguments_are_refused_before_the_command_runs(self):
        cases = [
            ("search", {}, "invalid args `q` for command `search`: command search missing required key q"),
            ("desktop_set_tray", {"on": "true"},
             "invalid args `on` for command `desktop_set_tray`: invalid type: string \"true\", expected a boolean"),
            ("install_cancel", {"slug": None},
             "invalid args `slug` for command `install_cancel`: invalid type: null, expected a string"),
            ("listing", {"slug": 5},
             "invalid args `slug` for command `listing`: invalid type: integer `5`, expected a string"),
        ]
        with Harness(BINARY, self.home) as h:
            for cmd, args, text in cases:
                self.assertEqual(h.call(cmd, args)["error"], text)
            # A refused tray switch changed nothing on disk.
            self.assertFalse((app_dir(self.home) / "settings.json").exists())
            # An optional argument may be missing or null.
            answer = h.call("install_product", {"slug": "x", "sim": None})
            self.assertEqual(answer["error"], {"kind": "signed-out", "message": "sign in to see your library"})
            self.assertEqual(h.close(), 0)

    def test_unreadable_lines_get_an_error_and_the_harness_goes_on(self):
        with Harness(BINARY, self.home) as h:
            h.send_raw("not json")
            bad = h.wait(None)
            self.assertFalse(bad["ok"])
            self.assertIn("unreadable call", bad["error"])
            h.send_raw(json.dumps({"id": "x", "args": {}}))
            self.assertFalse(h.wait("x")["ok"])
            self.assertTrue(h.call("installed_products")["ok"])
            self.assertEqual(h.close(), 0)

    def test_task_commands_all_answer_before_exit(self):
        records = {"products": [{"slug": f"p{i}", "version": "1", "path": "p", "installed_at": i, "kind": "zip",
                                 "unknown": True} for i in range(3)]}
        app_dir(self.home).mkdir(parents=True)
        (app_dir(self.home) / "installed.json").write_text(json.dumps(records))
        with Harness(BINARY, self.home) as h:
            ids = [h.send("installed_products", {"ignored": 1}) for _ in range(20)]
            self.assertEqual(h.close(), 0)
            for id in ids:
                answer = h.wait(id, timeout=1)
                self.assertTrue(answer["ok"])
                self.assertEqual([p["slug"] for p in answer["value"]], ["p0", "p1", "p2"])
                self.assertEqual(list(answer["value"][0].keys()),
                                 ["slug", "version", "kind", "sim", "target", "placed", "uninstall", "path",
                                  "sha256", "installed_at", "app", "quiet_args"])

    def test_start_up_moves_the_older_folder_and_logs_it(self):
        legacy = Path(self.home) / "Library" / "Application Support" / "DarodeVev" / "RuzuDuzured"
        legacy.mkdir(parents=True)
        (legacy / "installed.json").write_text('{"products":[{"slug":"old","version":"1","path":"p","installed_at":1}]}')
        with Harness(BINARY, self.home) as h:
            self.assertEqual([p["slug"] for p in h.call("installed_products")["value"]], ["old"])
            self.assertEqual(h.close(), 0)
        self.assertFalse(legacy.exists())
        lines = (app_dir(self.home) / "manager.log").read_text().splitlines()
        self.assertRegex(lines[0], r"^\d+ INFO  DarodeVev Manager 0\.2\.38 starting$")
        self.assertRegex(lines[1], r"^\d+ INFO  moved the Manager's folder from DarodeVev\\RuzuDuzured to "
                                   r"DarodeVev\\Manager$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
