"""The harness's line protocol, the dispatcher's refusals and the start-up core, end to end."""
import json
import os
import resource
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from harness import Harness  # noqa: E402
from https_server import HttpsServer, make_certificate  # noqa: E402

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

    def test_arguments_nested_too_deep_are_refused_before_anything_copies_them(self):
        def call_line(id, cmd, levels):
            # The arguments' own object is the first level; "x" holds the rest as nested lists.
            return f'{{"id":"{id}","cmd":"{cmd}","args":{{"x":{"[" * (levels - 1)}{"]" * (levels - 1)}}}}}'

        with Harness(BINARY, self.home) as h:
            # At the limit the call goes on as any other: at once, as a task, or an unknown name.
            h.send_raw(call_line("now", "app_info", 64))
            self.assertTrue(h.wait("now")["ok"])
            h.send_raw(call_line("task", "migration_view", 64))
            self.assertTrue(h.wait("task")["ok"])
            h.send_raw(call_line("name", "nope", 64))
            self.assertEqual(h.wait("name")["error"], "Command nope not found")
            # One level more, or a hundred thousand: refused with the shell's text, and the harness
            # goes on.
            for id, cmd, levels in [("past-now", "app_info", 65), ("past-task", "migration_view", 65),
                                    ("deep", "nope", 100_000)]:
                h.send_raw(call_line(id, cmd, levels))
                self.assertEqual(h.wait(id), {
                    "id": id, "ok": False,
                    "error": f"invalid args `x` for command `{cmd}`: recursion limit exceeded"})
            # Deep arguments that are not an object are named as a whole.
            h.send_raw('{"id":"list","cmd":"app_info","args":' + "[" * 65 + "]" * 65 + "}")
            self.assertEqual(h.wait("list")["error"], "invalid args `args` for command `app_info`: recursion limit exceeded")
            self.assertTrue(h.call("app_info")["ok"])
            self.assertEqual(h.close(), 0)

    def test_deep_values_anywhere_in_a_call_are_refused_and_the_harness_goes_on(self):
        deep = "[" * 100_000 + "]" * 100_000
        with Harness(BINARY, self.home) as h:
            # Deep arguments followed by another key (which grows their object) or by the name:
            # refused with the shell's text, for a command of the table and an unknown one alike.
            for id, line in [
                ("then-key", '{"id":"then-key","cmd":"app_info","args":{"x":' + deep + ',"y":1}}'),
                ("unknown", '{"id":"unknown","cmd":"nope","args":{"x":' + deep + ',"y":1}}'),
                ("then-name", '{"id":"then-name","args":{"a":1,"x":' + deep + ',"y":1},"cmd":"migration_view"}'),
            ]:
                h.send_raw(line)
                cmd = "nope" if id == "unknown" else "migration_view" if id == "then-name" else "app_info"
                self.assertEqual(h.wait(id), {
                    "id": id, "ok": False,
                    "error": f"invalid args `x` for command `{cmd}`: recursion limit exceeded"})
                self.assertTrue(h.call("app_info")["ok"])
            # A deep id, first or last: the line is unreadable, answered as any such line is, with no
            # id (it is never written back).
            for line in ['{"id":' + deep + ',"cmd":"app_info","args":{}}',
                         '{"cmd":"app_info","args":{},"id":' + deep + '}']:
                h.send_raw(line)
                self.assertEqual(h.wait(None), {
                    "id": None, "ok": False,
                    "error": "unreadable call: arrays and objects nested deeper than 128 levels"})
                self.assertTrue(h.call("app_info")["ok"])
            # Just under the reader's limit an id is read and written back.
            id = [[[[["x"]]]]]
            h.send_raw(json.dumps({"id": id, "cmd": "app_info"}))
            self.assertTrue(h.wait(id)["ok"])
            self.assertEqual(h.close(), 0)

    def test_deep_state_files_are_unreadable_files_and_start_up_goes_on(self):
        deep = "[" * 100_000 + "]" * 100_000
        app_dir(self.home).mkdir(parents=True)
        (app_dir(self.home) / "settings.json").write_text('{"x":' + deep + ',"close_to_tray":true}')
        (app_dir(self.home) / "installed.json").write_text('{"x":' + deep + ',"products":[]}')
        with Harness(BINARY, self.home) as h:
            self.assertTrue(h.call("app_info")["ok"])
            self.assertTrue(h.call("installed_products")["ok"])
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


# Far past the bound the Manager reads of a state file, and more than the address space it is given.
HUGE = 3 << 30


def huge_file(path):
    """A sparse file of HUGE bytes: it costs no disk, but reading it whole would take 3 GiB."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(HUGE)


def limited():
    """The harness's options under which loading a HUGE file whole fails loudly: a 2 GiB address
    space; under the sanitizers, whose shadow memory alone takes more than that, a 256 MiB ceiling
    on any one allocation instead."""
    if os.environ.get("MANAGER_SANITIZED") == "1":
        options = [o for o in os.environ.get("ASAN_OPTIONS", "").split(":") if o]
        options += ["max_allocation_size_mb=256", "allocator_may_return_null=0"]
        return {"env": {"ASAN_OPTIONS": ":".join(options)}}
    return {"preexec_fn": lambda: resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))}


class StateFilesPastTheBound(unittest.TestCase):
    """Every state file is read within one bound: a larger one is that file's unreadable case, is
    left as it is, and is kept aside, never written over, when the Manager next saves that file."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.folder = app_dir(self.home)

    def tearDown(self):
        self.tmp.cleanup()

    def test_huge_files_read_as_unreadable_and_stay_until_a_save_keeps_them_aside(self):
        names = ["settings.json", "installed.json", "update-attempts.json", "legacy-migration.json"]
        xplane = Path(self.home) / "Library" / "Preferences" / "x-plane_install_12.txt"
        files = [self.folder / n for n in names] + [xplane, self.folder / "sign-out.json"]
        for path in files:
            huge_file(path)
        with Harness(BINARY, self.home, **limited()) as h:
            # Start-up read the sign-out record and the settings; each command below reads its file again.
            self.assertFalse(h.call("session_state")["value"]["signed_in"])
            self.assertTrue(h.call("app_info")["value"]["first_run"])
            self.assertEqual(h.call("desktop_state")["value"]["close_to_tray"], False)
            self.assertEqual(h.call("installed_products"), {"id": h._next_id, "ok": True, "value": []})
            xp12 = [l for l in h.call("install_locations")["value"] if l["sim"] == "xp12"]
            self.assertEqual([(l["folder"], l["source"]) for l in xp12], [(None, "none")])
            self.assertEqual(h.close(), 0)
        # Nothing was written over, moved or cut short, but the sign-out record: start-up honoured it
        # once and set it aside whole, for a person to look at, so that it ends no later sign-in.
        for path in files[:-1]:
            self.assertEqual(path.stat().st_size, HUGE, path)
        self.assertFalse(files[-1].exists())
        self.assertEqual(sorted(p.name for p in self.folder.iterdir() if "unreadable" in p.name),
                         ["sign-out.json.unreadable"])
        self.assertEqual((self.folder / "sign-out.json.unreadable").stat().st_size, HUGE)

        # The first save of the settings keeps the file it could not read beside the new one.
        with Harness(BINARY, self.home, **limited()) as h:
            self.assertEqual(h.call("desktop_set_tray", {"on": True})["value"]["close_to_tray"], True)
            self.assertEqual(h.close(), 0)
        kept = list(self.folder.glob("settings.json.unreadable-*"))
        self.assertEqual(len(kept), 1)
        self.assertRegex(kept[0].name, r"^settings\.json\.unreadable-\d+$")
        self.assertEqual(kept[0].stat().st_size, HUGE)
        self.assertEqual(json.loads((self.folder / "settings.json").read_text())["close_to_tray"], True)
        log = (self.folder / "manager.log").read_text()
        self.assertIn(f"WARN  {self.folder / 'settings.json'} could not be read; it was kept as {kept[0]} "
                      "before a new one was written\n", log)
        # The next save has a readable file before it and keeps nothing more.
        with Harness(BINARY, self.home, **limited()) as h:
            self.assertEqual(h.call("desktop_set_tray", {"on": False})["value"]["close_to_tray"], False)
            self.assertEqual(h.close(), 0)
        self.assertEqual(list(self.folder.glob("settings.json.unreadable-*")), kept)


# The migration commands' answers in this build, as the harness writes them.
DISABLED_VIEW = ('{"enabled":false,"eligible":false,"reason":"","journal":{"started":0,"products":[],"verified":{},'
                 '"complete":false,"guided_account":null},"requested":false,"email_hint":null}')
GATE = '{"kind":"io","message":"Migration is not enabled in this build."}'
SIGN_IN = '{"kind":"signed-out","message":"sign in to see your library"}'


class DeepShopAnswer(unittest.TestCase):
    """A shop answer nested deeper than the reader's limit is an answer that could not be read."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cert, key = make_certificate(self.tmp.name)
        self.shop = HttpsServer(self.cert, key)

    def tearDown(self):
        self.shop.close()
        self.tmp.cleanup()

    def test_a_deep_search_answer_is_refused_and_the_next_call_is_answered(self):
        deep = "[" * 100_000 + "]" * 100_000
        self.shop.answers["/api/search?q=wx"] = (200, ('{"items":' + deep + ',"total":1}').encode())
        self.shop.answers["/api/search?q=ok"] = (200, b'{"items":[],"total":0}')
        with Harness(BINARY, Path(self.tmp.name) / "home", "--shop", self.shop.url(""), "--ca", self.cert) as h:
            answer = h.call("search", {"q": "wx"})
            # Worded as any answer that is not the JSON it should be.
            self.assertEqual(answer["error"], {
                "kind": "shop", "message": "the shop's answer could not be read: error decoding response body"})
            self.assertEqual(h.call("search", {"q": "ok"}), {"id": h._next_id, "ok": True, "value": []})
            self.assertEqual(h.close(), 0)


class MigrationGate(unittest.TestCase):
    """Every migration command through the harness, signed out and signed in, byte for byte."""

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.TemporaryDirectory()
        cls.cert, key = make_certificate(cls.keys.name)
        cls.shop = HttpsServer(cls.cert, key)
        cls.shop.answers["/api/desktop/auth/start"] = (200, json.dumps({
            "device_code": "dc", "user_code": "UC-1", "verify_url": cls.shop.url("/activate"), "interval": 1,
            "expires_in": 900}).encode())
        cls.shop.answers["/api/desktop/auth/token"] = (200, json.dumps({
            "status": "ok", "token": "migration-token", "email": "pilot@example.com", "name": "Pilot"}).encode())
        # Anything the migration might ask the shop for would be answered, so an unwanted call shows.
        cls.shop.answers["/api/desktop/auth/account"] = (200, b'{"next":"signin"}')
        cls.shop.answers["/api/desktop/library?platform=mac"] = (200, b'{"items":[],"platform":"mac"}')

    @classmethod
    def tearDownClass(cls):
        cls.shop.close()
        cls.keys.cleanup()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.shop.requests.clear()

    def tearDown(self):
        self.tmp.cleanup()

    def test_every_command_answers_the_closed_gate_byte_for_byte(self):
        # A started, confirmed move on disk: the gate still answers as if there were none.
        folder = app_dir(self.home)
        folder.mkdir(parents=True)
        journal = folder / "legacy-migration.json"
        journal.write_text('{"started":1700000000,"products":["tarnelwx-x-plane-12"],"verified":{},'
                           '"complete":false,"guided_account":"pilot@example.com"}')
        before = journal.read_bytes()

        def answers(h, cases):
            for cmd, args, expected in cases:
                id = h.send(cmd, args)
                with self.subTest(cmd=cmd, args=args):
                    self.assertEqual(h.wait_line(id), f'{{"id":{id},{expected}}}')

        signed_out = [
            ("migration_view", {}, f'"ok":true,"value":{DISABLED_VIEW}'),
            ("migration_guide", {"enabled": True}, f'"ok":false,"error":{GATE}'),
            ("migration_guide", {"enabled": False}, f'"ok":false,"error":{GATE}'),
            ("migration_start", {}, f'"ok":false,"error":{SIGN_IN}'),
            ("migration_account", {"email": "pilot@example.com", "code": None}, f'"ok":false,"error":{GATE}'),
            ("migration_account", {"email": "pilot@example.com", "code": "123456"}, f'"ok":false,"error":{GATE}'),
            ("migration_advance", {}, f'"ok":false,"error":{GATE}'),
            ("migration_handoff_ready", {}, f'"ok":false,"error":{GATE}'),
            ("migration_finish", {}, f'"ok":false,"error":{SIGN_IN}'),
            ("migration_guide", {},
             '"ok":false,"error":"invalid args `enabled` for command `migration_guide`: command migration_guide '
             'missing required key enabled"'),
            ("migration_account", {"code": "1"},
             '"ok":false,"error":"invalid args `email` for command `migration_account`: command migration_account '
             'missing required key email"'),
        ]
        signed_in = [
            ("migration_view", {}, f'"ok":true,"value":{DISABLED_VIEW}'),
            ("migration_guide", {"enabled": True}, f'"ok":false,"error":{GATE}'),
            ("migration_guide", {"enabled": False}, f'"ok":false,"error":{GATE}'),
            ("migration_start", {}, f'"ok":false,"error":{GATE}'),
            ("migration_account", {"email": "pilot@example.com"}, f'"ok":false,"error":{GATE}'),
            ("migration_advance", {}, f'"ok":false,"error":{GATE}'),
            ("migration_handoff_ready", {}, f'"ok":false,"error":{GATE}'),
            ("migration_finish", {}, f'"ok":false,"error":{GATE}'),
        ]
        opened = Path(self.home) / "opened.txt"
        with Harness(BINARY, self.home, "--shop", self.shop.url(""), "--ca", self.cert,
                     "--open-log", str(opened)) as h:
            answers(h, signed_out)
            self.assertTrue(h.call("sign_in_start", {})["ok"])
            polled = h.call("sign_in_poll")
            self.assertEqual(polled["value"]["status"], "ok", polled)
            self.assertTrue(h.call("session_state")["value"]["signed_in"])
            self.shop.requests.clear()
            answers(h, signed_in)
            self.assertEqual(h.close(), 0)

        # Nothing behind the gate ran: no shop call, the journal as it was, no hand-off file.
        self.assertEqual([r for r in self.shop.requests if r[1] != "/api/desktop/report"], [])
        self.assertEqual(journal.read_bytes(), before)
        self.assertFalse((folder / "legacy-handoff-ready.json").exists())
        self.assertFalse((folder / "legacy-migration.tmp").exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
