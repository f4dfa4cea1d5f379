// Removing what an install placed, and dropping records the Manager cannot remove itself.
#include "install/uninstall/uninstall.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "../support/command_fixture.h"
#include "install/mod/in_progress.h"
#include "install/placement/lock.h"
#include "lib/files.h"

namespace {

namespace fs = std::filesystem;
using namespace manager;
using namespace manager::install;
using manager::testing::CommandFixture;
using manager::testing::slurp;
using manager::testing::write_text;

// Each test gets its own CommandFixture, so the records, the logs and the Aircraft folder all live
// under a temporary home. Every record here is for the slug "cessna" unless a test changes it to
// stand for another product.
class Uninstall : public ::testing::Test {
 protected:
  // This folder is not created here: tests either write files into it (write_text makes the parent
  // folders) or call create_directories first.
  fs::path target() { return fx.home().root() / "X-Plane 12" / "Aircraft"; }

  // Builds a "zip" record whose placed names are top-level items of target(). Tests copy it and
  // change slug or target to stand for other products. path is only the text shown to a person.
  InstalledProduct zip_record(std::vector<std::string> placed) {
    InstalledProduct r;
    r.slug = "cessna";
    r.version = "1.0";
    r.kind = "zip";
    r.sim = "xp12";
    r.target = target().string();
    r.placed = std::move(placed);
    r.path = target().string() + " (the Aircraft folder)";
    r.installed_at = 1;
    return r;
  }

  // Sends uninstall_product for "cessna" through the fixture. When ok is true the payload is the
  // answer's value; when it is false the payload is the error object, as
  // RefusalsTouchNothingAndLeaveTheRecord compares it with command_error_to_json.
  commands::Answer uninstall() { return fx.call("uninstall_product", {{"slug", "cessna"}}); }
  // Matches whole log messages only, so every expected string below must be the complete line, not
  // a part of one.
  bool has_log(const std::string& message) {
    const auto all = fx.log_messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }

  CommandFixture fx;
};

TEST_F(Uninstall, RemovesAFolderAndAFileThenDropsTheRecord) {
  write_text(target() / "Cessna" / "deep" / "model.obj", "x");
  write_text(target() / "readme.txt", "x");
  // Not in the record's placed list, so it must outlive the uninstall.
  write_text(target() / "someone-elses.txt", "x");
  ASSERT_TRUE(upsert_installed(zip_record({"Cessna", "readme.txt"})).ok());

  const auto answer = uninstall();
  ASSERT_TRUE(answer.ok) << answer.payload;
  EXPECT_EQ(json::compact(answer.payload),
            R"({"slug":"cessna","kind":"zip","removed":true,"opened_windows":false,"note":null})");
  EXPECT_FALSE(fs::exists(target() / "Cessna"));
  EXPECT_FALSE(fs::exists(target() / "readme.txt"));
  EXPECT_TRUE(fs::exists(target() / "someone-elses.txt"));
  EXPECT_TRUE(fs::is_directory(target())) << "the target folder itself stays";
  EXPECT_FALSE(find_installed("cessna").has_value());
  EXPECT_TRUE(has_log("uninstall cessna: zip removed"));
  // The in-progress registration the uninstall holds for the slug is gone once it has answered.
  EXPECT_FALSE(is_in_progress(fx.state(), "cessna"));
}

// Neither placed name exists on the disk. The uninstall still succeeds and drops the record, so a
// missing item counts as removed, not as an error.
TEST_F(Uninstall, ItemsAlreadyGoneCountAsRemoved) {
  fs::create_directories(target());
  ASSERT_TRUE(upsert_installed(zip_record({"Cessna", "readme.txt"})).ok());
  EXPECT_TRUE(uninstall().ok);
  EXPECT_FALSE(find_installed("cessna").has_value());
}

TEST_F(Uninstall, ALinkIsRemovedAndWhatItPointsToStays) {
  const fs::path elsewhere = fx.home().root() / "elsewhere";
  write_text(elsewhere / "keep.txt", "mine");
  fs::create_directories(target());
  fs::create_directory_symlink(elsewhere, target() / "Linked");
  fs::create_symlink(fx.home().root() / "missing", target() / "Dangling");
  // Links inside a placed folder, as an archive's links land: removed as links, never walked into.
  write_text(target() / "Plugin" / "lib" / "plugin.so.1", "elf");
  fs::create_symlink("plugin.so.1", target() / "Plugin" / "lib" / "plugin.xpl");
  fs::create_directory_symlink(elsewhere, target() / "Plugin" / "Current");
  fs::create_symlink(elsewhere / "keep.txt", target() / "Plugin" / "lib" / "keep.txt");
  ASSERT_TRUE(upsert_installed(zip_record({"Linked", "Dangling", "Plugin"})).ok());
  ASSERT_TRUE(uninstall().ok);
  // symlink_status looks at the link itself. Plain fs::exists would follow it, and would call a
  // dangling link absent even if it were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "Linked")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "Dangling")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "Plugin")));
  // The files the links pointed to are untouched, so no removal followed a link into the folder it
  // named.
  EXPECT_EQ(slurp(elsewhere / "keep.txt"), "mine");
}

TEST_F(Uninstall, RefusalsTouchNothingAndLeaveTheRecord) {
  struct Case {
    const char* what;
    std::vector<std::string> placed;
    bool no_target;
    const char* message;
  };
  // In the first case ".." comes after the valid name "Cessna", and Cessna is still there
  // afterwards. So every name is checked before the first one is removed.
  const Case cases[] = {
      {"a parent reference after a valid name",
       {"Cessna", "..", "later"},
       false,
       "the install record names something the Manager will not touch (..)"},
      {"a nested path", {"a/b"}, false, "the install record names something the Manager will not touch (a/b)"},
      {"the staging prefix",
       {".darodevev-staging-x"},
       false,
       "the install record names something the Manager will not touch (.darodevev-staging-x)"},
      {"no folder", {"Cessna"}, true, "the install record has no folder"},
  };
  // The files are written again and the cessna record is upserted on each pass, so every case
  // starts from the same folder contents.
  for (const auto& c : cases) {
    write_text(target() / "Cessna" / "f", "x");
    write_text(target() / "later", "x");
    auto record = zip_record(c.placed);
    // Clearing the optional target gives a record with no destination folder at all.
    if (c.no_target) record.target.reset();
    ASSERT_TRUE(upsert_installed(record).ok());
    const auto answer = uninstall();
    EXPECT_EQ(json::compact(answer.payload), json::compact(commands::command_error_to_json({"io", c.message})))
        << c.what;
    EXPECT_TRUE(find_installed("cessna").has_value()) << c.what;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target())) names.push_back(e.path().filename());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Cessna", "later"})) << c.what << ": nothing is touched";
  }
}

TEST_F(Uninstall, NoRecordAndBusySlug) {
  EXPECT_EQ(json::compact(uninstall().payload),
            R"({"kind":"io","message":"that product is not recorded as installed on this PC"})");
  // A lookup that finds no record leaves no registration behind.
  EXPECT_FALSE(is_in_progress(fx.state(), "cessna"));

  write_text(target() / "Cessna" / "f", "x");
  ASSERT_TRUE(upsert_installed(zip_record({"Cessna"})).ok());
  // This registers the slug as a running install would, and flag keeps it held for the rest of the
  // test. The uninstall must then refuse with kind "invalid" and leave both the registration and
  // the files alone.
  const auto flag = try_register(fx.state(), "cessna");
  ASSERT_TRUE(flag.has_value());
  EXPECT_EQ(json::compact(uninstall().payload),
            R"({"kind":"invalid","message":"that product is being installed right now"})");
  EXPECT_TRUE(is_in_progress(fx.state(), "cessna")) << "the running install keeps its registration";
  EXPECT_TRUE(fs::exists(target() / "Cessna"));
}

// This record has no kind and two uninstall entries. Neither entry exists, so both are logged as
// already gone, no uninstaller runs, nothing is opened, and the record is still dropped with
// removed true.
TEST_F(Uninstall, SetupProgramAndAppRecordsAreDropped) {
  InstalledProduct installer;
  installer.slug = "cessna";
  installer.version = "2";
  installer.path = "C:\\Program Files\\Cessna";
  installer.uninstall = {"HKLM\\...\\A", "HKLM\\...\\B"};
  ASSERT_TRUE(upsert_installed(installer).ok());
  auto answer = uninstall();
  EXPECT_EQ(json::compact(answer.payload),
            R"({"slug":"cessna","kind":"installer","removed":true,"opened_windows":false,"note":null})");
  EXPECT_TRUE(has_log("uninstall cessna: HKLM\\...\\A is already gone"));
  EXPECT_TRUE(has_log("uninstall cessna: HKLM\\...\\B is already gone"));
  EXPECT_TRUE(has_log("uninstall cessna: 0 uninstaller(s) ran and their entries are gone"));
  EXPECT_TRUE(fx.shell().recorded().opened().empty());

  // An "app" record is dropped whether or not the settings page opens. removed is false, and
  // opened_windows reports whether opening succeeded. The page is asked for on both passes,
  // because the fake shell records the attempt even when it is told to fail.
  for (const bool opener_works : {true, false}) {
    // The previous uninstall dropped the record, so a copy with kind "app" and no entries is
    // upserted again on each pass.
    InstalledProduct app = installer;
    app.kind = "app";
    app.uninstall.clear();
    ASSERT_TRUE(upsert_installed(app).ok());
    fx.shell().recorded().fail_opening(opener_works ? std::nullopt : std::optional<std::string>("no handler"));
    answer = uninstall();
    EXPECT_EQ(answer.payload["removed"], false);
    EXPECT_EQ(answer.payload["opened_windows"], opener_works);
    EXPECT_FALSE(find_installed("cessna").has_value());
    EXPECT_EQ(fx.shell().recorded().opened().back(), "ms-settings:appsfeatures");
  }
  EXPECT_TRUE(has_log("uninstall cessna: app record dropped; Windows owns the uninstall"));
}

// An uninstall's durable steps in order: what it set aside is out of the record's way on the disk
// before the record drops the product, and the record and its folder are on the disk before
// anything is deleted.
TEST_F(Uninstall, WhatIsSetAsideIsDeletedOnlyOnceTheRecordIsOnTheDisk) {
  // The 200 files sit one level inside Cessna. The name filter below drops their steps, so only
  // the steps on top-level names count, however many files the folder holds.
  for (int i = 0; i < 200; ++i) write_text(target() / "Cessna" / fmt::format("f{}", i), "x");
  write_text(target() / "readme.txt", "x");
  ASSERT_TRUE(upsert_installed(zip_record({"Cessna", "readme.txt"})).ok());
  std::mutex mutex;
  std::vector<std::pair<std::string, fs::path>> steps;
  // A mutex guards the recorder in case steps are reported from more than one thread.
  files::set_step_recorder_for_tests([&](std::string_view step, const fs::path& path) {
    std::lock_guard lock(mutex);
    steps.emplace_back(step, path);
  });
  const auto answer = uninstall();
  // The recorder is reset before any ASSERT can return early, so it never keeps pointing at the
  // local mutex and vector after they are gone.
  files::set_step_recorder_for_tests(nullptr);
  ASSERT_TRUE(answer.ok) << answer.payload;

  // Every step in the destination and the Manager's folder, by the name it took place on.
  const fs::path app = installed_path().parent_path();
  std::vector<std::string> seen;
  for (const auto& [step, path] : steps) {
    std::string name;
    if (path == target() || path == app) name = path == app ? "app" : "target";
    // A step on a folder itself is named "app" or "target", and a step on a direct child takes the
    // child's file name. A deeper path, such as target()/X/f7 whose parent is target()/X, gets no
    // name and is skipped.
    if (path.parent_path() == target() || path.parent_path() == app) name = path.filename().string();
    if (!name.empty()) seen.push_back(fmt::format("{} {}", step, name));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"rename placement.json", "flush-folder app",  // the journal
                                      "rename .darodevev-replaced-Cessna", "rename .darodevev-replaced-readme.txt",
                                      "flush-folder target",                        // set aside, on the disk
                                      "rename installed.json", "flush-folder app",  // the record, on the disk
                                      "rename own-items.json", "flush-folder app",  // what is owed a deletion
                                      "remove placement.json", "flush-folder app",  // the journal's end
                                      "remove .darodevev-replaced-Cessna", "remove .darodevev-replaced-readme.txt",
                                      "rename own-items.json", "flush-folder app"}));  // nothing owed any more
  // Both set-aside copies were deleted, and the Aircraft folder itself still stands.
  EXPECT_TRUE(fs::is_empty(target()));
}

TEST_F(Uninstall, WhenWhatIsOwedCannotBeListedTheJournalGoesOnlyOnceItIsDeleted) {
  write_text(target() / "Cessna" / "f", "x");
  ASSERT_TRUE(upsert_installed(zip_record({"Cessna"})).ok());
  // own-items.json cannot be written: a folder with something in it stands at its temporary name.
  const fs::path app = installed_path().parent_path();
  write_text(app / "own-items.json.tmp" / "kept", "x");
  std::mutex mutex;
  std::vector<std::string> seen;
  files::set_step_recorder_for_tests([&](std::string_view step, const fs::path& path) {
    std::lock_guard lock(mutex);
    // Only direct children are kept here, so this list has no flush-folder entries: those name the
    // folders themselves.
    if (path.parent_path() == target() || path.parent_path() == app) {
      seen.push_back(fmt::format("{} {}", step, path.filename().string()));
    }
  });
  const auto answer = uninstall();
  files::set_step_recorder_for_tests(nullptr);
  ASSERT_TRUE(answer.ok) << answer.payload;
  // Failing to write the list of what is owed does not fail the uninstall. The items are still
  // deleted, and the answer still says removed.
  EXPECT_EQ(answer.payload["removed"], true);
  // With no list to find it after a kill, the journal does: it goes last.
  EXPECT_EQ(seen, (std::vector<std::string>{"rename placement.json", "rename .darodevev-replaced-Cessna",
                                            "rename installed.json", "remove .darodevev-replaced-Cessna",
                                            "remove placement.json"}));
  EXPECT_TRUE(fs::is_empty(target()));
  EXPECT_FALSE(find_installed("cessna"));
}

TEST(KeptNote, NamesKeptForTheSameProductsAreToldTogether) {
  // Only "b" has a title. Every other slug is told as it stands, which shows how an owner without
  // a known title is named.
  const auto name_of = [](const std::string& slug) { return slug == "b" ? std::string("Bravo Scenery") : slug; };
  const struct {
    std::vector<SharedName> kept;
    const char* note;
  } cases[] = {
      {{{"Shared Library", {"b"}}}, "kept Shared Library, which Bravo Scenery also placed"},
      {{{"Shared Library", {"b", "c"}}}, "kept Shared Library, which Bravo Scenery and c also placed"},
      {{{"Shared Library", {"b", "c", "d"}}}, "kept Shared Library, which Bravo Scenery, c and d also placed"},
      {{{"Shared Library", {"b"}}, {"__MACOSX", {"b"}}},
       "kept Shared Library and __MACOSX, which Bravo Scenery also placed"},
      {{{"X", {"b"}}, {"Y", {"b", "c"}}, {"Z", {"b"}}},
       "kept X and Z, which Bravo Scenery also placed; kept Y, which Bravo Scenery and c also placed"},
  };
  // Names whose owner lists are equal share one sentence, in the order they appear. In the last
  // case X and Z both have {b} and are told together first, then Y with {b, c}. Owners are joined
  // as "a", "a and b", or "a, b and c".
  for (const auto& c : cases) EXPECT_EQ(kept_note(c.kept, name_of), c.note);
}

TEST_F(Uninstall, ANameAnotherRecordListsStaysAndTheNoteNamesItsOwnersByTitle) {
  write_text(target() / "Shared Library" / "b_only.txt", "b");
  write_text(target() / "Cessna" / "model.obj", "x");
  auto cessna = zip_record({"Cessna", "Shared Library", "__MACOSX"});
  ASSERT_TRUE(upsert_installed(cessna).ok());
  // Two other products list "Shared Library" there, one also "__MACOSX" (which is not on disk, so
  // there is nothing to keep); a third lists it in another folder, which is its own.
  auto other = [&](std::string slug, std::vector<std::string> placed, fs::path folder) {
    auto r = zip_record(std::move(placed));
    r.slug = std::move(slug);
    r.target = folder.string();
    ASSERT_TRUE(upsert_installed(r).ok());
  };
  other("bravo", {"Shared Library", "__MACOSX"}, target());
  // charlie's target is spelled with a trailing ".", yet it is the same folder, so charlie still
  // counts as an owner of Shared Library. delta lists Cessna in another folder, so Cessna is still
  // removed.
  other("charlie", {"Shared Library"}, target() / ".");
  other("delta", {"Cessna"}, fx.home().root() / "elsewhere");
  // Only bravo is in the cached library: charlie is named by its slug.
  shop::LibraryItem bravo;
  bravo.product.slug = "bravo";
  bravo.product.title = "Bravo Scenery";
  // Only bravo is in the cached library, so only bravo is told by its title. __MACOSX is missing
  // from the note because it is not on the disk.
  fx.state().library_cache.set(shop::Library{{bravo}, "live", 1});

  const auto answer = uninstall();
  ASSERT_TRUE(answer.ok) << answer.payload;
  EXPECT_EQ(json::compact(answer.payload),
            R"({"slug":"cessna","kind":"zip","removed":true,"opened_windows":false,)"
            R"("note":"kept Shared Library, which Bravo Scenery and charlie also placed"})");
  EXPECT_FALSE(fs::exists(target() / "Cessna"));
  EXPECT_EQ(slurp(target() / "Shared Library" / "b_only.txt"), "b");
  EXPECT_FALSE(find_installed("cessna").has_value());
  EXPECT_TRUE(has_log("uninstall cessna: kept Shared Library, which Bravo Scenery and charlie also placed"));
}

}  // namespace

namespace {

// An install that places a name this product shares, while the uninstall runs: the uninstall
// reads the records only once the placement has written its record, so it keeps the name.
TEST_F(Uninstall, AnUninstallWaitsForAPlacementUnderWayAndKeepsWhatItPlaced) {
  write_text(target() / "Cessna" / "model.obj", "x");
  write_text(target() / "Shared" / "a.txt", "cessna's");
  ASSERT_TRUE(upsert_installed(zip_record({"Cessna", "Shared"})).ok());

  // The lock is taken before the uninstall thread starts, so the uninstall has to wait until
  // release while the other product's folder and record go into place.
  PlacementLock placing = PlacementLock::acquire();
  commands::Answer answer;
  // answer is written by the thread and read only after join.
  std::thread uninstalling([&] { answer = uninstall(); });
  // The other product's copy of the shared folder goes into place, and its record is written.
  fs::remove_all(target() / "Shared");
  write_text(target() / "Shared" / "b.txt", "piper's");
  InstalledProduct piper = zip_record({"Shared"});
  piper.slug = "piper";
  ASSERT_TRUE(upsert_installed(piper).ok());
  // Once the lock is released, the uninstall reads records that already list piper. It keeps
  // Shared and removes only Cessna.
  placing.release();
  uninstalling.join();

  ASSERT_TRUE(answer.ok) << answer.payload;
  EXPECT_EQ(answer.payload["note"], "kept Shared, which piper also placed");
  EXPECT_FALSE(fs::exists(target() / "Cessna"));
  // Cessna's own a.txt went when the folder was replaced above. What stays is piper's copy, which
  // the uninstall left untouched.
  EXPECT_EQ(slurp(target() / "Shared" / "b.txt"), "piper's");
  EXPECT_FALSE(find_installed("cessna").has_value());
  EXPECT_TRUE(find_installed("piper").has_value());
}

}  // namespace
