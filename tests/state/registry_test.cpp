// installed.json: reading defaults and refusals, upsert and remove, the exact file format and the
// atomic replace.
#include "install/registry/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "../support/temp_home.h"

namespace {

using namespace manager::install;
using manager::testing::slurp;
using manager::testing::TempHome;
using manager::testing::write_text;

// Builds a record with every field set, including sim and target, so the format test shows each
// key with a value. Callers vary only slug and version.
InstalledProduct record(const std::string& slug, const std::string& version = "1.0") {
  InstalledProduct p;
  p.slug = slug;
  p.version = version;
  p.kind = "zip";
  p.sim = "xp12";
  p.target = "/sims/X-Plane 12/Aircraft";
  p.placed = {"Plane"};
  p.path = "/sims/X-Plane 12/Aircraft (X-Plane 12)";
  p.sha256 = "ab";
  p.installed_at = 1700000000;
  return p;
}

// Each test gets its own TempHome, so every test starts without an installed.json. put writes raw
// text straight to the file, which lets a test plant malformed content the registry would never
// write itself.
class RegistryTest : public ::testing::Test {
 protected:
  void put(const std::string& text) { write_text(installed_path(), text); }
  TempHome home;
};

// The minimal record omits kind, sim, placed and uninstall, and carries the unknown keys "extra"
// and top-level "x". It still loads, with kind "installer", no sim and empty lists.
TEST_F(RegistryTest, ReadsDefaultsAndRefusesTheWholeFileOnOneFault) {
  const char* minimal = R"({"products":[{"slug":"a","version":"1","path":"p","installed_at":5,"extra":1}],"x":2})";
  put(minimal);
  const auto loaded = load_installed();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].kind, "installer");
  EXPECT_FALSE(loaded[0].sim.has_value());
  EXPECT_TRUE(loaded[0].placed.empty());
  EXPECT_TRUE(loaded[0].uninstall.empty());

  // Each of these texts makes the whole load come back empty rather than partial: installed_at
  // missing, negative or fractional; a null where text is expected; no "products" key; a
  // duplicated key; text after the value; an empty file.
  const char* unreadable[] = {
      R"({"products":[{"slug":"a","version":"1","path":"p"}]})",
      R"({"products":[{"slug":"a","version":"1","path":"p","installed_at":-1}]})",
      R"({"products":[{"slug":"a","version":"1","path":"p","installed_at":1.5}]})",
      R"({"products":[{"slug":"a","version":"1","path":"p","installed_at":1,"kind":null}]})",
      R"({"items":[]})",
      R"({"products":[],"products":[]})",
      R"({"products":[]} trailing)",
      "",
  };
  // Each case replaces the file before loading, so no earlier case's text is left behind.
  for (const char* text : unreadable) {
    put(text);
    EXPECT_TRUE(load_installed().empty()) << text;
  }
}

// The order of calls is a, b, then a at 2.0. The replaced record moves to the end, so the file
// reads [b, a(2.0)], not [a(2.0), b].
TEST_F(RegistryTest, UpsertKeepsOneRecordPerSlugAtTheEnd) {
  ASSERT_TRUE(upsert_installed(record("a")).ok());
  ASSERT_TRUE(upsert_installed(record("b")).ok());
  ASSERT_TRUE(upsert_installed(record("a", "2.0")).ok());
  const auto loaded = load_installed();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].slug, "b");
  EXPECT_EQ(loaded[1].slug, "a");
  EXPECT_EQ(loaded[1].version, "2.0");
  EXPECT_EQ(find_installed("a")->version, "2.0");
  EXPECT_FALSE(find_installed("A").has_value()) << "slugs compare case-sensitively";
}

// Removing the absent slug "zzz" still rewrites the file, which shows because the hand-written key
// "extra" disappears. Removing the last record leaves an empty products array with no final
// newline.
TEST_F(RegistryTest, RemoveRewritesEvenWhenNothingMatches) {
  put(R"({"products":[{"slug":"a","version":"1","path":"p","installed_at":5,"extra":1}]})");
  ASSERT_TRUE(remove_installed("zzz").ok());
  EXPECT_EQ(slurp(installed_path()).find("extra"), std::string::npos);
  ASSERT_TRUE(remove_installed("a").ok());
  EXPECT_EQ(slurp(installed_path()), "{\n  \"products\": []\n}");
}

// Compares exact bytes. Keys keep this fixed order, not alphabetical, and the twelve are counted
// here. An empty uninstall is written as [], and unset app and quiet_args as null. Indentation is
// two spaces and there is no final newline.
TEST_F(RegistryTest, WritesTwelveKeysInOrder) {
  ASSERT_TRUE(save_installed({record("a")}).ok());
  EXPECT_EQ(slurp(installed_path()),
            "{\n"
            "  \"products\": [\n"
            "    {\n"
            "      \"slug\": \"a\",\n"
            "      \"version\": \"1.0\",\n"
            "      \"kind\": \"zip\",\n"
            "      \"sim\": \"xp12\",\n"
            "      \"target\": \"/sims/X-Plane 12/Aircraft\",\n"
            "      \"placed\": [\n"
            "        \"Plane\"\n"
            "      ],\n"
            "      \"uninstall\": [],\n"
            "      \"path\": \"/sims/X-Plane 12/Aircraft (X-Plane 12)\",\n"
            "      \"sha256\": \"ab\",\n"
            "      \"installed_at\": 1700000000,\n"
            "      \"app\": null,\n"
            "      \"quiet_args\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

// A folder at installed.json.tmp makes the temporary file impossible to create, so the second
// upsert fails. The first record's file must then survive byte for byte.
TEST_F(RegistryTest, FailedRenameKeepsThePreviousFile) {
  ASSERT_TRUE(upsert_installed(record("a")).ok());
  const std::string before = slurp(installed_path());
  std::filesystem::create_directories(installed_path().string() + ".tmp");
  EXPECT_FALSE(upsert_installed(record("b")).ok());
  EXPECT_EQ(slurp(installed_path()), before);
}

// Sixteen threads upsert distinct slugs at once. Finding all sixteen shows that no upsert read an
// old list and then wrote over another thread's record.
TEST_F(RegistryTest, ConcurrentUpsertsForDifferentSlugsAreAllKept) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) {
    // Appended rather than "p" + to_string(i): g++ 12 warns falsely (-Wrestrict) on that form.
    std::string slug = "p";
    slug += std::to_string(i);
    // slug is captured by value because the loop's string is gone before the thread runs.
    writers.emplace_back([slug] { EXPECT_TRUE(upsert_installed(record(slug)).ok()); });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(load_installed().size(), 16u);
}

// None of these /sims folders exist on disk, so folders are compared by their text. A trailing "/"
// (b) and a "/./" (e) still name a's folder. c is another folder, d has no target, and the asking
// slug itself is never listed.
TEST(OtherOwners, NamesEveryOtherRecordOfTheSameFolderThatListsTheName) {
  auto a = record("a");
  a.placed = {"Shared Library", "A Only"};
  auto b = record("b");
  b.target = "/sims/X-Plane 12/Aircraft/";  // the same folder, written with a trailing "/"
  b.placed = {"Shared Library"};
  auto c = record("c");
  c.target = "/sims/X-Plane 12/Custom Scenery";  // another folder: the same name there is its own
  c.placed = {"Shared Library"};
  auto d = record("d");
  d.target = std::nullopt;
  d.placed = {"Shared Library"};
  auto e = record("e");
  e.target = "/sims/X-Plane 12/./Aircraft";
  e.placed = {"Shared Library", "A Only"};
  const std::vector<InstalledProduct> all{a, b, c, d, e};

  const std::filesystem::path folder = *a.target;
  // Both b and e list "Shared Library" in a's folder, and they come back in record order.
  EXPECT_EQ(other_owners(all, "a", folder, "Shared Library"), (std::vector<std::string>{"b", "e"}));
  EXPECT_EQ(other_owners(all, "a", folder, "A Only"), (std::vector<std::string>{"e"}));
  // Asking as e turns the roles around: a is now the other owner of "A Only".
  EXPECT_EQ(other_owners(all, "e", folder, "A Only"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(other_owners(all, "a", folder, "shared library").empty());  // names compare byte for byte
  // c is alone in Custom Scenery, so once its own slug is excluded nobody is left.
  EXPECT_TRUE(other_owners(all, "c", "/sims/X-Plane 12/Custom Scenery", "Shared Library").empty());
}

// One folder is one folder whatever text reaches it: folders that are there are told apart by what
// they are on the disk, and only a folder that is not there by its text.
TEST(OtherOwners, AFolderIsKnownByWhatItIsOnTheDiskAndByItsTextOnlyWhenItIsNotThere) {
  // This is a plain TEST, so it makes its own TempHome; the real folders and links are built
  // inside it.
  TempHome home;
  namespace fs = std::filesystem;
  const fs::path root = home.root();
  fs::create_directories(root / "X-Plane 12/Custom Scenery");
  fs::create_directories(root / "Elsewhere/Custom Scenery");
  // XP is a second way into the X-Plane 12 folder, so XP/Custom Scenery is the same folder on disk
  // under different text.
  fs::create_directory_symlink(root / "X-Plane 12", root / "XP");
  fs::create_directory_symlink(root / "Elsewhere/Custom Scenery", root / "X-Plane 12/lnk");
  const fs::path real = root / "X-Plane 12/Custom Scenery";
  const struct {
    const char* what;
    fs::path other;
    bool same;
  } cases[] = {
      {"through a link to the X-Plane folder", root / "XP/Custom Scenery", true},
      {"the same text with a trailing slash", root / "X-Plane 12/Custom Scenery/", true},
      {"another folder of the same name", root / "Elsewhere/Custom Scenery", false},
      // As text this is ".../X-Plane 12/Custom Scenery"; on the disk the ".." leaves the link's target.
      {"a text that reads as the same folder but leads elsewhere", root / "X-Plane 12/lnk/../Custom Scenery", false},
      {"a folder that is not there", root / "Gone/Custom Scenery", false},
  };
  for (const auto& c : cases) {
    auto a = record("a");
    a.target = real.string();
    a.placed = {"Shared Library"};
    auto b = record("b");
    b.target = c.other.string();
    b.placed = {"Shared Library"};
    // For each case, b counts as another owner exactly when same_folder_on_disk calls the two
    // folders the same.
    EXPECT_EQ(other_owners({a, b}, "a", real, "Shared Library").size(), c.same ? 1u : 0u) << c.what;
    EXPECT_EQ(same_folder_on_disk(real, c.other), c.same) << c.what;
  }
  // Two texts of a folder that is not there: the text decides.
  EXPECT_TRUE(same_folder_on_disk(root / "Gone/Custom Scenery", root / "Gone/./Custom Scenery/"));
  EXPECT_FALSE(same_folder_on_disk(root / "Gone/Custom Scenery", root / "Gone/Scenery"));
}

}  // namespace
