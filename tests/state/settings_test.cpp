// settings.json: defaults, the legacy tray key, the exact file format and the atomic replace.
#include "install/locations/settings.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "../support/temp_home.h"

namespace {

using namespace manager::install;
using manager::testing::slurp;
using manager::testing::TempHome;
using manager::testing::write_text;

// Same pattern as the registry tests: a fresh TempHome per test, and put writes raw text to
// settings.json.
class SettingsTest : public ::testing::Test {
 protected:
  void put(const std::string& text) { write_text(settings_path(), text); }
  TempHome home;
};

// With no settings.json, auto update is on, close-to-tray is off, reporting is allowed, setup is
// pending and there are no locations.
TEST_F(SettingsTest, MissingFileGivesDefaults) {
  EXPECT_TRUE(auto_update_enabled());
  EXPECT_FALSE(close_to_tray_enabled());
  EXPECT_TRUE(reporting_allowed());
  EXPECT_TRUE(setup_pending());
  EXPECT_TRUE(load_settings().locations.empty());
}

TEST_F(SettingsTest, ReadsEitherFormAndFallsBackToDefaultsOnAnyFault) {
  struct Case {
    const char* what;
    const char* text;
    bool auto_update;
    bool tray;
    std::size_t locations;
  };
  // A null auto_update alone counts as absent. Every row from "trailing comma" onward gives
  // auto_update true even where the text says false, which shows the whole file is dropped, not
  // just the bad key. A null locations is one such fault.
  const Case cases[] = {
      {"array of two values", R"([{"xp12":"/sims/X-Plane 12"}, false])", false, false, 1},
      {"null auto_update is absent", R"({"auto_update":null})", true, false, 0},
      {"legacy key alone", R"({"minimise_to_tray":true})", true, true, 0},
      {"new key wins over legacy", R"({"close_to_tray":false,"minimise_to_tray":true})", true, false, 0},
      {"unknown keys ignored", R"({"auto_update":false,"theme":"dark"})", false, false, 0},
      {"trailing comma", R"({"auto_update":false,})", true, false, 0},
      {"second value", R"({"auto_update":false} {})", true, false, 0},
      {"text in a boolean", R"({"auto_update":"no"})", true, false, 0},
      {"null locations", R"({"locations":null,"auto_update":false})", true, false, 0},
      {"key twice", R"({"auto_update":false,"auto_update":false})", true, false, 0},
      {"eight values", R"([{},null,null,null,null,null,null,null])", true, false, 0},
      {"not JSON", "auto_update = false", true, false, 0},
  };
  // Each case overwrites the file before reading, and the getters are expected to reflect the new
  // text.
  for (const auto& c : cases) {
    put(c.text);
    EXPECT_EQ(auto_update_enabled(), c.auto_update) << c.what;
    EXPECT_EQ(close_to_tray_enabled(), c.tray) << c.what;
    EXPECT_EQ(load_settings().locations.size(), c.locations) << c.what;
  }
}

// msfs2020 is written before xp12 although xp12 was given first. Unset fields appear as null.
// minimise_to_tray is set true, yet it is not written under its own name and close_to_tray stays
// null.
TEST_F(SettingsTest, WritesSixKeysInOrderWithNullsAndNoFinalNewline) {
  Settings s;
  s.locations = {{"xp12", "/b"}, {"msfs2020", "/a"}};
  s.reporting = false;
  s.minimise_to_tray = true;
  ASSERT_TRUE(save_settings(s).ok());
  EXPECT_EQ(slurp(settings_path()),
            "{\n"
            "  \"locations\": {\n"
            "    \"msfs2020\": \"/a\",\n"
            "    \"xp12\": \"/b\"\n"
            "  },\n"
            "  \"auto_update\": null,\n"
            "  \"close_to_tray\": null,\n"
            "  \"reporting\": false,\n"
            "  \"install_id\": null,\n"
            "  \"setup_done\": null\n"
            "}");
  // A default Settings still writes locations as an empty object, followed by the next key.
  ASSERT_TRUE(save_settings(Settings{}).ok());
  EXPECT_NE(slurp(settings_path()).find("\"locations\": {},"), std::string::npos);
}

// The file holds only the legacy key and an unknown "theme". Setting the tray to false writes
// close_to_tray and drops both of them.
TEST_F(SettingsTest, TraySettingReplacesTheLegacyKeyAndUnknownKeysDoNotSurvive) {
  put(R"({"minimise_to_tray":true,"theme":"dark"})");
  ASSERT_TRUE(set_tray_setting(false).ok());
  const std::string text = slurp(settings_path());
  EXPECT_NE(text.find("\"close_to_tray\": false"), std::string::npos);
  EXPECT_EQ(text.find("minimise_to_tray"), std::string::npos);
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_FALSE(close_to_tray_enabled());

  // mark_setup_done rewrites the file again. close_to_tray must still read false, so this second
  // update has to start from what the first one wrote.
  ASSERT_TRUE(mark_setup_done().ok());
  EXPECT_FALSE(setup_pending());
  EXPECT_FALSE(close_to_tray_enabled()) << "a second writer keeps the first change";
}

// The failed save must report an error text containing "os error", and settings.json must keep its
// earlier bytes exactly.
TEST_F(SettingsTest, FailedSaveLeavesTheOldFileAndSaysWhy) {
  put(R"({"auto_update":false})");
  // The temporary file's name is taken by a folder, so the write cannot happen.
  std::filesystem::create_directories(settings_path().string() + ".tmp");
  const auto saved = set_tray_setting(true);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().find("os error"), std::string::npos) << saved.error();
  EXPECT_EQ(slurp(settings_path()), R"({"auto_update":false})");
}

// Four combinations are tried: a link at the temporary name or at settings.json, pointing either
// at an existing user file or at a name where nothing exists.
TEST_F(SettingsTest, ALinkAtTheTemporaryNameOrAtTheFileIsReplacedNeverWrittenThrough) {
  namespace fs = std::filesystem;
  const fs::path temp = settings_path().string() + ".tmp";
  // What a planted link points at: a file of the user's, and a name where nothing is yet.
  const fs::path kept = home.root() / "kept.txt";
  const fs::path nothing = home.root() / "nothing-here";
  for (const fs::path& link : {temp, settings_path()}) {
    for (const fs::path& target : {kept, nothing}) {
      SCOPED_TRACE(link.filename().string() + " -> " + target.filename().string());
      // Each round clears what the previous round wrote, so every round starts from the planted
      // link alone.
      fs::remove(settings_path());
      fs::remove(temp);
      fs::remove(nothing);
      write_text(kept, "the user's own file");
      // The parent folder may not exist before the first save, and the link cannot be created
      // without it.
      fs::create_directories(link.parent_path());
      fs::create_symlink(target, link);

      ASSERT_TRUE(set_tray_setting(true).ok());
      EXPECT_EQ(slurp(kept), "the user's own file");
      // symlink_status is used so that the check is about the name "nothing" itself: neither a
      // file nor a link may have appeared there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(nothing)));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settings_path())));
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
      EXPECT_TRUE(close_to_tray_enabled());
    }
  }
}

// Sixteen threads each add a distinct location key through update_settings. All sixteen keys must
// be present afterward, so no read-modify-write may overwrite another.
TEST_F(SettingsTest, ConcurrentChangesAreNotLost) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([i] {
      const auto s = update_settings([i](Settings& settings) { settings.locations["sim" + std::to_string(i)] = "/f"; });
      EXPECT_TRUE(s.ok()) << s.error();
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(load_settings().locations.size(), 16u);
}

}  // namespace
