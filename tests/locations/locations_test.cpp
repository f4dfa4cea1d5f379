// Simulator folders: detection, the chosen folder, the kind-to-folder rule, the install plan and
// the location commands.
#include "install/locations/locations.h"

#include <gtest/gtest.h>

#include "../support/command_fixture.h"
#include "install/locations/settings.h"
#include "install/mod/in_progress.h"

namespace {

namespace fs = std::filesystem;
using namespace manager;
using namespace manager::install;
using manager::testing::CommandFixture;
using manager::testing::slurp;
using manager::testing::write_text;

// Creating only Custom Scenery is enough for is_xplane12_folder, as the "Custom Scenery only" case
// shows. Returning the folder lets callers build and use it in one expression.
fs::path make_xplane(const fs::path& folder) {
  fs::create_directories(folder / "Custom Scenery");
  return folder;
}

// Writes the install record that find_sim_folder("xp12") reads for detection: one candidate folder
// per line, under the home's Library/Preferences.
void write_xplane_record(const fs::path& home, const std::string& text) {
  write_text(home / "Library" / "Preferences" / "x-plane_install_12.txt", text);
}

// The slug and title are fixed. The title "Cessna 172" is what the refusal messages in
// TargetFolderRefusals quote.
shop::Product product(std::string kind, std::vector<std::string> sims) {
  shop::Product p;
  p.slug = "cessna";
  p.title = "Cessna 172";
  p.kind = std::move(kind);
  p.sims = std::move(sims);
  return p;
}

// Each test gets a fresh CommandFixture, and every path a test builds sits under that fixture's
// home root.
class Locations : public ::testing::Test {
 protected:
  CommandFixture fx;
  fs::path root() { return fx.home().root(); }
};

// A folder counts when it has an X-Plane.app folder, an X-Plane.exe file, a Custom Scenery folder
// or Resources/plugins. A mark of the wrong type, such as the program as a folder or the
// application as a file, does not count. A directory link named Custom Scenery counts, so the
// check follows links.
TEST_F(Locations, XPlaneFolderByAnyOfItsMarks) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool is;
  } cases[] = {
      {"the application", [](const fs::path& f) { fs::create_directories(f / "X-Plane.app"); }, true},
      {"the Windows program", [](const fs::path& f) { write_text(f / "X-Plane.exe", ""); }, true},
      {"Custom Scenery only", [](const fs::path& f) { fs::create_directories(f / "Custom Scenery"); }, true},
      {"Resources/plugins only", [](const fs::path& f) { fs::create_directories(f / "Resources" / "plugins"); }, true},
      {"the program as a folder", [](const fs::path& f) { fs::create_directories(f / "X-Plane.exe"); }, false},
      {"the application as a file", [](const fs::path& f) { write_text(f / "X-Plane.app", ""); }, false},
      {"an empty folder", [](const fs::path& f) { fs::create_directories(f); }, false},
      {"a link to Custom Scenery",
       [](const fs::path& f) {
         // The link target is made outside X, beside it in the same case folder, so only the link
         // itself sits inside X.
         fs::create_directories(f.parent_path() / "elsewhere");
         fs::create_directories(f);
         fs::create_directory_symlink(f.parent_path() / "elsewhere", f / "Custom Scenery");
       },
       true},
  };
  // Each case gets its own caseN parent, so marks made by one case never sit in another case's
  // folder.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = root() / ("case" + std::to_string(n++)) / "X";
    c.make(folder);
    EXPECT_EQ(is_xplane12_folder(folder), c.is) << c.what;
  }
}

TEST_F(Locations, DetectsTheFirstValidFolderOfXPlanesRecord) {
  const fs::path good = make_xplane(root() / "X-Plane 12");
  write_xplane_record(root(),
                      "/nowhere/stale\r\n\n   " + good.string() + "//\\ \r\n" + make_xplane(root() / "b").string());
  auto found = find_sim_folder("xp12");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->folder, good);
  EXPECT_EQ(found->source, "detected");
  // Only X-Plane 12 is detected from this record; msfs2020 finds nothing even though a record
  // exists.
  EXPECT_FALSE(find_sim_folder("msfs2020").has_value());

  // A saved folder wins while it exists; once gone, detection answers and the entry stays.
  const fs::path chosen = make_xplane(root() / "chosen");
  ASSERT_TRUE(update_settings([&](Settings& s) { s.locations["xp12"] = chosen.string(); }).ok());
  EXPECT_EQ(find_sim_folder("xp12")->source, "saved");
  // Removing the saved folder makes detection answer again, but the stale entry is kept in the
  // settings rather than pruned.
  fs::remove_all(chosen);
  EXPECT_EQ(find_sim_folder("xp12")->folder, good);
  EXPECT_EQ(load_settings().locations.at("xp12"), chosen.string());
}

// aircraft and livery go to Aircraft, scenery to Custom Scenery, and plugin and utility to
// Resources/plugins. Any other kind gets the X-Plane folder itself, including "Aircraft", so the
// kind match is case-sensitive. Labels use a backslash.
TEST_F(Locations, TargetFolderByKind) {
  const fs::path xp = make_xplane(root() / "XP");
  ASSERT_TRUE(update_settings([&](Settings& s) { s.locations["xp12"] = xp.string(); }).ok());
  const struct {
    const char* kind;
    fs::path folder;
    const char* label;
  } cases[] = {
      {"aircraft", xp / "Aircraft", "the Aircraft folder"},
      {"livery", xp / "Aircraft", "the Aircraft folder"},
      {"scenery", xp / "Custom Scenery", "Custom Scenery"},
      {"plugin", xp / "Resources" / "plugins", "Resources\\plugins"},
      {"utility", xp / "Resources" / "plugins", "Resources\\plugins"},
      {"Aircraft", xp, "the X-Plane folder"},
      {"weather", xp, "the X-Plane folder"},
  };
  for (const auto& c : cases) {
    auto dest = target_folder(product(c.kind, {"xp12"}), "xp12");
    ASSERT_TRUE(dest.ok()) << c.kind;
    EXPECT_EQ(dest->folder, c.folder) << c.kind;
    EXPECT_EQ(dest->label, c.label) << c.kind;
  }
}

TEST_F(Locations, TargetFolderRefusals) {
  // The refusals are checked in order. First, a product not listing the requested sim is "not
  // sold". Next, a listed sim other than xp12 cannot be installed yet.
  EXPECT_EQ(target_folder(product("aircraft", {"msfs2020"}), "xp12").error(), "Cessna 172 is not sold for X-Plane 12");
  EXPECT_EQ(target_folder(product("aircraft", {"msfs2020"}), "msfs2020").error(),
            "the Manager cannot install for MSFS 2020 yet; download it from your library on the shop");
  // This test saves no folder and writes no record, so nothing is found for xp12.
  EXPECT_EQ(target_folder(product("aircraft", {"xp12"}), "xp12").error(),
            "no X-Plane 12 folder is known on this PC; choose one under Settings, Simulator folders");
  // An unknown sim id such as the upper-case "XP12" gets the generic "this simulator" wording, so
  // sim ids are matched exactly.
  EXPECT_EQ(target_folder(product("aircraft", {"XP12"}), "XP12").error(),
            "the Manager cannot install for this simulator yet; download it from your library on the shop");
}

// With no download_kind the item has no download, which install_plan reports as a null kind and
// size. The 1234 given here is the size the plan echoes.
shop::LibraryItem library_item(const std::string& slug, const std::string& kind, std::vector<std::string> sims,
                               std::optional<std::string> download_kind) {
  shop::LibraryItem item;
  item.product = product(kind, std::move(sims));
  item.product.slug = slug;
  if (download_kind) item.download = shop::DownloadRef{"https://x/y.zip", "ab", 1234, *download_kind, {}, {}};
  return item;
}

TEST_F(Locations, InstallPlanCommand) {
  const fs::path xp = make_xplane(root() / "XP");
  ASSERT_TRUE(update_settings([&](Settings& s) { s.locations["xp12"] = xp.string(); }).ok());

  // Before the library cache is filled, every slug is refused as not in the library.
  EXPECT_EQ(json::compact(fx.call("install_plan", {{"slug", "a"}}).payload),
            R"({"kind":"invalid","message":"that product is not in your library"})");

  fx.state().library_cache.set(shop::Library{
      {library_item("a", "utility", {"xp12", "msfs2020"}, "zip"), library_item("b", "aircraft", {"xp12"}, "installer"),
       library_item("c", "aircraft", {"xp12"}, std::nullopt)},
      "live",
      1});
  // The plan has one option per sim the product lists. The supported xp12 option carries the
  // target folder and its label. The unsupported msfs2020 option has null folder and what.
  const auto plan = fx.call("install_plan", {{"slug", "a"}});
  ASSERT_TRUE(plan.ok);
  const std::string plugins = json::compact(json::Json((xp / "Resources" / "plugins").string()));
  EXPECT_EQ(
      json::compact(plan.payload),
      R"({"slug":"a","kind":"zip","size":1234,"options":[{"sim":"xp12","label":"X-Plane 12","folder":)" + plugins +
          R"(,"what":"Resources\\plugins","supported":true},{"sim":"msfs2020","label":"MSFS 2020","folder":null,"what":null,"supported":false}],"installing":false})");

  // Only the zip download gets options here. The installer item and the item with no download both
  // get an empty list, even though they list xp12.
  EXPECT_EQ(json::compact(fx.call("install_plan", {{"slug", "b"}}).payload),
            R"({"slug":"b","kind":"installer","size":1234,"options":[],"installing":false})");
  EXPECT_EQ(json::compact(fx.call("install_plan", {{"slug", "c"}}).payload),
            R"({"slug":"c","kind":null,"size":null,"options":[],"installing":false})");

  // While it installs, and once no folder is known.
  ASSERT_TRUE(try_register(fx.state(), "a").has_value());
  // With the saved folder cleared and no record written, xp12 stays supported but its folder and
  // what become null.
  ASSERT_TRUE(update_settings([](Settings& s) { s.locations.clear(); }).ok());
  const auto busy = fx.call("install_plan", {{"slug", "a"}});
  EXPECT_EQ(busy.payload["installing"], true);
  EXPECT_EQ(json::compact(busy.payload["options"][0]),
            R"({"sim":"xp12","label":"X-Plane 12","folder":null,"what":null,"supported":true})");
}

TEST_F(Locations, LocationCommands) {
  const fs::path detected = make_xplane(root() / "Detected");
  write_xplane_record(root(), detected.string() + "\n");
  ASSERT_TRUE(update_settings([&](Settings& s) { s.locations["msfs2020"] = root().string(); }).ok());

  const auto all = fx.call("install_locations");
  ASSERT_TRUE(all.ok);
  // msfs2020 has a saved folder, yet only the xp12 entry is listed.
  ASSERT_EQ(all.payload.size(), 1u) << "only X-Plane 12 has folders";
  EXPECT_EQ(all.payload[0]["source"], "detected");

  // The picker: closed, refused, accepted.
  EXPECT_EQ(json::compact(fx.call("pick_install_location", {{"sim", "msfs2020"}}).payload),
            R"({"kind":"invalid","message":"unknown simulator"})");
  // An unknown simulator is refused before any folder dialog is opened.
  EXPECT_TRUE(fx.shell().picker_requests().empty()) << "no dialog for an unknown simulator";

  // A closed dialog changes nothing and answers the current location. The dialog opens at the
  // folder currently found.
  fx.shell().answer_picker(std::nullopt);
  auto closed = fx.call("pick_install_location", {{"sim", "xp12"}});
  EXPECT_EQ(closed.payload["source"], "detected");
  ASSERT_EQ(fx.shell().picker_requests().size(), 1u);
  EXPECT_EQ(fx.shell().picker_requests()[0].title, "Choose the X-Plane 12 folder the Manager installs into");
  EXPECT_EQ(fx.shell().picker_requests()[0].start, detected);

  // A picked file is refused as not a folder. A folder without any X-Plane mark, like Library, is
  // refused with a request for the X-Plane folder itself.
  write_text(root() / "file", "");
  fx.shell().answer_picker(root() / "file");
  EXPECT_EQ(json::compact(fx.call("pick_install_location", {{"sim", "xp12"}}).payload),
            R"({"kind":"invalid","message":"that is not a folder"})");
  fx.shell().answer_picker(root() / "Library");
  EXPECT_EQ(
      json::compact(fx.call("pick_install_location", {{"sim", "xp12"}}).payload),
      R"({"kind":"invalid","message":"choose the X-Plane 12 folder itself, containing the X-Plane application"})");

  const fs::path chosen = make_xplane(root() / "Chosen");
  fx.shell().answer_picker(chosen);
  const auto picked = fx.call("pick_install_location", {{"sim", "xp12"}});
  EXPECT_EQ(json::compact(picked.payload), R"({"sim":"xp12","label":"X-Plane 12","folder":)" +
                                               json::compact(json::Json(chosen.string())) + R"(,"source":"saved"})");

  // Clearing writes the file every time and answers what is left.
  const auto cleared = fx.call("clear_install_location", {{"sim", "xp12"}});
  EXPECT_EQ(cleared.payload["source"], "detected");
  // With the settings file removed, even clearing an unknown sim writes the file again, and its
  // locations come out empty.
  fs::remove(settings_path());
  EXPECT_EQ(fx.call("clear_install_location", {{"sim", "p3d"}}).payload["source"], "none");
  EXPECT_TRUE(fs::exists(settings_path()));
  EXPECT_NE(slurp(settings_path()).find("\"locations\": {}"), std::string::npos);
}

}  // namespace
