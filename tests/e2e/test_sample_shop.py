"""The sample build in its real window against the sample shop, through the page's channel: the
catalogue carries the sample data and the build says it is one; a device-code sign-in whose page
the opener records and a visit approves; the library; an X-Plane 12 install whose files land in
the X-Plane folder; the product whose published digest is wrong fails; a screenshot is kept.

Environment: see support.py. Needs scripts/with-session.sh (D-Bus, keyring).
"""
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import support  # noqa: E402


class SampleShop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = support.start("sample-shop")
        # Runs even when the rest of this setup fails.
        cls.addClassCleanup(cls.app.close)


    def value(self, cmd, args=None):
        answer = self.app.invoke(cmd, args)
        self.assertTrue(answer.get("ok"), f"{cmd}: {answer}")
        return answer["value"]

    def test_1_the_catalogue_is_the_sample_and_the_build_says_so(self):
        info = self.value("app_info")
        self.assertIs(info["fixtures"], True)
        self.assertEqual(info["shop_url"], self.app.shop_url)
        catalog = self.value("catalog")
        slugs = [p["slug"] for p in catalog["products"]]
        self.assertIn("otter-stol", slugs)
        self.assertEqual(catalog["event"]["theme"], "spooky")
        self.assertEqual(self.value("listing", {"slug": "otter-stol"})["product"]["title"], "Otter STOL Explorer")
        self.assertEqual([hit["slug"] for hit in self.value("search", {"q": "alpine"})], ["alpine-strip-lszx"])

    def test_2_signs_in_by_device_code(self):
        before = len(self.app.opened())
        prompt = self.value("sign_in_start", {"via": "signin"})
        # The Manager opened the shop's page for it, with the way added.
        address = self.app.wait_opened(f"{self.app.shop_url}/activate?code={prompt['user_code']}", after=before)
        self.assertEqual(address, prompt["verify_url"])
        self.assertTrue(address.endswith("&via=signin"), address)
        self.assertEqual(self.value("sign_in_poll")["status"], "pending")
        self.app.approve_sign_in(after=before)
        self.assertEqual(self.value("sign_in_poll"), {"status": "ok", "email": "ada.lindqvist@example.com",
                                                      "retry_in": 0})
        session = self.value("session_state")
        self.assertEqual([session["signed_in"], session["name"]], [True, "Ada Lindqvist"])
        # The sign-in's heartbeat reached the shop with the token.
        self.app.wait_for("the sign-in's heartbeat", lambda: [r for r in self.app.reports()
                                                             if r["event"] == "heartbeat" and r["signed_in"]])

    def test_3_lists_the_library(self):
        items = {item["product"]["slug"]: item for item in self.value("library")["items"]}
        self.assertIn("harbour-city-approach", items)
        self.assertEqual(items["otter-stol"]["download"]["kind"], "zip")
        self.assertIsNone(items["cabin-ambience"]["download"])

    def test_4_installs_into_the_x_plane_folder(self):
        self.app.watch("install-progress")
        record = self.value("install_product", {"slug": "alpine-strip-lszx", "sim": "xp12"})
        self.assertEqual(record["placed"], ["Alpine Strip LSZX", "Alpine Strip LSZX Mesh"])
        scenery = self.app.xplane / "Custom Scenery"
        self.assertTrue((scenery / "Alpine Strip LSZX" / "Earth nav data" / "apt.dat").is_file())
        self.assertTrue((scenery / "Alpine Strip LSZX Mesh" / "README.txt").is_file())
        def stages():
            seen = [e["stage"] for e in self.app.seen("install-progress") if e["slug"] == "alpine-strip-lszx"]
            return seen if "done" in seen else None
        stages = self.app.wait_for("the done event", stages)
        self.assertEqual(stages[-1], "done")
        self.assertIn("downloading", stages)
        self.assertEqual([p["slug"] for p in self.value("installed_products")], ["alpine-strip-lszx"])

    def test_5_the_wrong_digest_fails(self):
        answer = self.app.invoke("install_product", {"slug": "runway-lights-hd", "sim": "xp12"})
        self.assertEqual(answer, {"ok": False, "error": {
            "kind": "io", "message": "the downloaded file did not match what the shop published, so it was discarded"}})
        self.assertFalse((self.app.xplane / "Custom Scenery" / "Runway Lights HD").exists())

    def test_6_keeps_a_screenshot(self):
        path = self.app.screenshot("sample-shop-smoke")
        self.assertEqual(path.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
