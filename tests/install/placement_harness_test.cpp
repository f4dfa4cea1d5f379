// Placing a product, driven through the harness against the HTTPS fake shop: every answer is
// compared with the simulator folder and installed.json afterwards. Shared folders, updates that
// leave nothing of the earlier version, a record that cannot be written, what a run that ended
// abruptly left at the next start, and a process killed in the middle of placing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../support/harness_world.h"

namespace {

using namespace manager::testing::harness_world;  // NOLINT(google-build-using-namespace)
using Tree = std::map<std::string, std::string>;

const Tree kAlpha = {{"Alpha Airport/apt.dat", "alpha"}, {"Shared Library/a.txt", "a"}};
const Tree kBravo = {{"Bravo Field/apt.dat", "bravo"}, {"Shared Library/b.txt", "b"}};
const Tree kKdfw1 = {{"KDFW v1/apt.dat", "one"}, {"KDFW Common/c.txt", "one"}, {"Shared Library/k.txt", "k1"}};
const Tree kKdfw2 = {{"KDFW v2/apt.dat", "two"}, {"KDFW Common/c.txt", "two"}};

// The files (and links) below `root`, without the folders that hold them.
Tree files_in(const fs::path& root) {
  Tree files = unpack_test::list_tree(root);
  std::erase_if(files, [](const auto& item) { return item.second == "<dir>"; });
  return files;
}

Tree merged(std::initializer_list<Tree> trees) {
  Tree out;
  for (const Tree& t : trees) {
    for (const auto& [path, text] : t) out[path] = text;
  }
  return out;
}

std::string log_text(const World& w) {
  std::error_code ec;
  return fs::exists(w.app_dir() / "manager.log", ec) ? manager::testing::slurp(w.app_dir() / "manager.log") : "";
}

// The record of `slug`, or null.
Json record_of(const World& w, const std::string& slug) {
  const std::string text = w.installed_text();
  if (text.empty()) return Json();
  const Json file = Json::parse(text);
  for (const auto& p : file["products"]) {
    if (p["slug"] == slug) return p;
  }
  return Json();
}

// What nobody may find once a placement has ended: the Manager's own items in the destination, its
// journal, or anything still listed as its own.
void expect_no_own_items(const World& w) {
  for (const auto& e : fs::directory_iterator(w.scenery())) {
    const std::string name = e.path().filename();
    EXPECT_FALSE(name.starts_with(".darodevev-")) << name;
  }
  EXPECT_FALSE(fs::exists(w.app_dir() / "placement.json"));
  EXPECT_EQ(own_items(w), std::vector<std::string>{});
}

// The note of the last "done" event of `slug`, or null when it has none (or there is none).
Json done_note(const manager::testing::HarnessProcess& h, const std::string& slug) {
  Json note;
  for (const Json& e : h.events("install-progress")) {
    if (e["slug"] == slug && e["stage"] == "done") note = e.value("note", Json());
  }
  return note;
}

class Placements : public ThroughTheHarness {
 protected:
  void sell(const std::string& slug, const std::string& version, const Tree& files) {
    offer({slug, slug, version, manager::testing::make_zip(files)});
  }
};

TEST_F(Placements, EveryAnswerMatchesTheFolderAndTheRecord) {
  // A directory where the record's temporary file goes makes every record write fail, while the
  // placement journal beside it is written.
  auto break_record = [](const World& w) {
    manager::testing::write_text(w.app_dir() / "installed.json.tmp" / "in the way", "x");
  };
  const struct Case {
    const char* what;
    // Installed first, each expected to succeed.
    std::vector<std::pair<std::string, Tree>> before;
    std::string slug;
    Tree files;
    std::function<void(const World&)> arrange;
    bool ok;
    // The destination afterwards, as paths and contents.
    Tree folder;
    std::vector<std::string> placed;  // the record's `placed` afterwards; the version is "2.0" when ok
    std::string logged;               // a text the log must hold afterwards, when not empty
    Json note = nullptr;              // the "done" event's note
  } cases[] = {
      {"a folder another product placed is replaced, kept in both records, logged and told",
       {{"alpha", kAlpha}},
       "bravo",
       kBravo,
       nullptr,
       true,
       merged({{{"Alpha Airport/apt.dat", "alpha"}}, kBravo}),
       {"Bravo Field", "Shared Library"},
       "install bravo: Shared Library in $SCENERY is also placed by alpha",
       "replaced Shared Library, which alpha also placed"},
      {"an update removes what only the earlier version placed and keeps what another product lists",
       {{"alpha", kAlpha}, {"kdfw", kKdfw1}},
       "kdfw",
       kKdfw2,
       nullptr,
       true,
       merged({{{"Alpha Airport/apt.dat", "alpha"}, {"Shared Library/k.txt", "k1"}}, kKdfw2}),
       {"KDFW Common", "KDFW v2"},
       "install kdfw: removed KDFW v1 of the earlier version"},
      {"an update whose earlier version shares nothing leaves only the new version",
       {{"kdfw", kKdfw1}},
       "kdfw",
       kKdfw2,
       nullptr,
       true,
       kKdfw2,
       {"KDFW Common", "KDFW v2"},
       ""},
      {"a first install whose record cannot be written is undone",
       {{"alpha", kAlpha}},
       "bravo",
       kBravo,
       break_record,
       false,
       kAlpha,
       {},
       "install bravo: the record could not be written"},
      {"an update whose record cannot be written leaves the earlier version as it was",
       {{"kdfw", kKdfw1}},
       "kdfw",
       kKdfw2,
       break_record,
       false,
       kKdfw1,
       {"KDFW Common", "KDFW v1", "Shared Library"},
       "install kdfw: the record could not be written"},
  };
  const std::string unwritable = "could not record the install in installed.json: Is a directory (os error 21)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World world;
    auto h = start(world);
    for (const auto& [slug, files] : c.before) {
      sell(slug, "1.0", files);
      ASSERT_EQ(h->call("library")["ok"], true);
      ASSERT_EQ(install(*h, slug)["ok"], true) << slug;
    }
    sell(c.slug, "2.0", c.files);
    ASSERT_EQ(h->call("library")["ok"], true);
    if (c.arrange) c.arrange(world);
    const std::string recorded_before = world.installed_text();
    const Json line = install(*h, c.slug);

    EXPECT_EQ(line["ok"], c.ok) << line;
    EXPECT_EQ(files_in(world.scenery()), c.folder);
    expect_no_own_items(world);
    if (c.ok) {
      const Json record = record_of(world, c.slug);
      EXPECT_EQ(line["value"], record) << "the answer is the record as written";
      EXPECT_EQ(record["version"], "2.0");
      EXPECT_EQ(record["placed"], Json(c.placed));
      EXPECT_EQ(done_note(*h, c.slug), c.note);
    } else {
      EXPECT_EQ(line["error"], Json({{"kind", "io"}, {"message", unwritable}}));
      EXPECT_EQ(world.installed_text(), recorded_before) << "the record stays as it was";
      if (!c.placed.empty()) {
        EXPECT_EQ(record_of(world, c.slug)["placed"], Json(c.placed));
      }
    }
    EXPECT_EQ(h->finish(), 0);
    if (!c.logged.empty()) {
      std::string logged = c.logged;
      if (const auto at = logged.find("$SCENERY"); at != std::string::npos) logged.replace(at, 8, world.scenery());
      EXPECT_NE(log_text(world).find(logged), std::string::npos) << logged;
    }
  }
}

TEST_F(Placements, AnUpdateWithAReadOnlySupportFolderChangesNothing) {
  if (!can_run_as_a_user()) GTEST_SKIP() << "the harness cannot run as another user here";
  World world;
  sell("kdfw", "1.0", kKdfw1);
  auto h = start(world, true);
  ASSERT_EQ(install(*h, "kdfw")["ok"], true);
  const std::string recorded = world.installed_text();
  sell("kdfw", "2.0", kKdfw2);
  ASSERT_EQ(h->call("library")["ok"], true);
  ASSERT_EQ(::chmod(world.app_dir().c_str(), 0555), 0);
  const Json line = install(*h, "kdfw");
  ASSERT_EQ(::chmod(world.app_dir().c_str(), 0755), 0);
  EXPECT_EQ(line["ok"], false);
  EXPECT_EQ(line["error"], Json::parse(R"x({"kind":"io","message":"could not note the Manager's own items in )x"
                                       R"x(own-items.json: Permission denied (os error 13)"})x"));
  EXPECT_EQ(files_in(world.scenery()), kKdfw1);
  expect_no_own_items(world);
  EXPECT_EQ(world.installed_text(), recorded);
  EXPECT_EQ(h->finish(), 0);
}

// Items that only carry the Manager's names (".darodevev-staging-" and ".darodevev-replaced-"),
// which nothing says it made: a start and an update beside them leave them exactly as they are.
TEST_F(Placements, ItemsThatOnlyLookLikeTheManagersOwnAreNeverTouched) {
  const Tree lookalikes = {{".darodevev-staging-alpha/Alpha Airport/apt.dat", "a user's"},
                           {".darodevev-replaced-Alpha Airport/apt.dat", "kept on purpose"},
                           {".darodevev-replaced-Zulu/z.txt", "z"},
                           {".darodevev-replaced-Shared Library (2)/x.txt", "x"}};
  const Tree alpha2 = {{"Alpha Airport/apt.dat", "alpha 2"}, {"Shared Library/a.txt", "a 2"}};
  World world;
  sell("alpha", "1.0", kAlpha);
  {
    auto h = start(world);
    ASSERT_EQ(install(*h, "alpha")["ok"], true);
    EXPECT_EQ(h->finish(), 0);
  }
  for (const auto& [path, text] : lookalikes) manager::testing::write_text(world.scenery() / path, text);
  sell("alpha", "2.0", alpha2);
  auto h = start(world);
  wait_for_sweep(*h);
  EXPECT_EQ(files_in(world.scenery()), merged({kAlpha, lookalikes})) << "the start touched none of them";
  ASSERT_EQ(install(*h, "alpha")["ok"], true);
  EXPECT_TRUE(own_items_become(world, {}));
  EXPECT_EQ(files_in(world.scenery()), merged({alpha2, lookalikes}));
  EXPECT_FALSE(fs::exists(world.app_dir() / "placement.json"));
  EXPECT_EQ(h->finish(), 0);
}

// One folder reached by two texts: A's record through a link to the X-Plane folder, B's by the real
// path. Both place "Shared Library"; whatever A does, B's copy stays.
TEST_F(Placements, OneFolderIsOneFolderWhateverItsPathText) {
  const Tree alpha2 = {{"Alpha Airport/apt.dat", "alpha 2"}};
  const struct Case {
    const char* what;
    bool uninstall;  // else an update of A to a version without "Shared Library"
    Json note;       // of the uninstall's answer
    Tree folder;
  } cases[] = {
      {"removing A keeps B's copy", true, "kept Shared Library, which bravo also placed", kBravo},
      {"updating A to a version without it keeps B's copy", false, nullptr, merged({alpha2, kBravo})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World world;
    const fs::path link = world.home() / "XP";
    fs::create_directory_symlink(world.xplane(), link);
    const fs::path record = world.home() / "Library/Preferences/x-plane_install_12.txt";
    sell("alpha", "1.0", kAlpha);
    sell("bravo", "1.0", kBravo);
    auto h = start(world);
    manager::testing::write_text(record, link.string() + "\n");
    ASSERT_EQ(install(*h, "alpha")["ok"], true);
    manager::testing::write_text(record, world.xplane().string() + "\n");
    ASSERT_EQ(install(*h, "bravo")["ok"], true);
    ASSERT_NE(record_of(world, "alpha")["target"], record_of(world, "bravo")["target"]);
    ASSERT_EQ(files_in(world.scenery()), merged({{{"Alpha Airport/apt.dat", "alpha"}}, kBravo}));

    if (c.uninstall) {
      const Json line = h->call("uninstall_product", {{"slug", "alpha"}});
      EXPECT_EQ(line["value"]["removed"], true) << line;
      EXPECT_EQ(line["value"]["note"], c.note);
    } else {
      sell("alpha", "2.0", alpha2);
      ASSERT_EQ(h->call("library")["ok"], true);
      manager::testing::write_text(record, link.string() + "\n");
      EXPECT_EQ(install(*h, "alpha")["ok"], true);
    }
    EXPECT_TRUE(own_items_become(world, {}));
    EXPECT_EQ(files_in(world.scenery()), c.folder);
    EXPECT_EQ(h->finish(), 0);
  }
}

// An update whose earlier version cannot be deleted whole (a folder inside it is read-only) answers
// the new version, says what stayed, and the next start tries again.
TEST_F(Placements, AnEarlierVersionThatCannotBeDeletedIsToldAndTriedAgainAtTheNextStart) {
  if (!can_run_as_a_user()) GTEST_SKIP() << "the harness cannot run as another user here";
  World world;
  sell("kdfw", "1.0", kKdfw1);
  auto h = start(world, true);
  ASSERT_EQ(install(*h, "kdfw")["ok"], true);
  manager::testing::write_text(world.scenery() / "KDFW v1/locked/l.txt", "l");
  world.give_to(kNobody);
  ASSERT_EQ(::chmod((world.scenery() / "KDFW v1/locked").c_str(), 0555), 0);
  sell("kdfw", "2.0", kKdfw2);
  ASSERT_EQ(h->call("library")["ok"], true);

  const Json line = install(*h, "kdfw");
  ASSERT_EQ(line["ok"], true) << line;
  EXPECT_EQ(record_of(world, "kdfw")["version"], "2.0");
  const std::string aside = ".darodevev-replaced-KDFW v1";
  EXPECT_EQ(done_note(*h, "kdfw"),
            "could not delete all of KDFW v1: Permission denied (os error 13); what is left "
            "stays as " +
                aside + " until the Manager tries again at its next start");
  EXPECT_EQ(files_in(world.scenery()), merged({{{aside + "/locked/l.txt", "l"}}, kKdfw2}));
  EXPECT_EQ(own_items(world), std::vector<std::string>{world.scenery().string() + "/" + aside});
  EXPECT_EQ(h->finish(), 0);

  ASSERT_EQ(::chmod((world.scenery() / aside / "locked").c_str(), 0755), 0);
  auto again = start(world, true);
  wait_for_sweep(*again);
  EXPECT_TRUE(own_items_become(world, {}));
  EXPECT_EQ(files_in(world.scenery()), kKdfw2);
  EXPECT_EQ(again->finish(), 0);
}

// While another placement holds the lock, an install and an uninstall say that they wait.
TEST_F(Placements, AnInstallOrUninstallWaitingForAnotherSaysSo) {
  World world;
  sell("alpha", "1.0", kAlpha);
  sell("bravo", "1.0", kBravo);
  sell("kdfw", "1.0", kKdfw1);
  {
    auto h = start(world);
    ASSERT_EQ(install(*h, "alpha")["ok"], true);
    EXPECT_EQ(h->finish(), 0);
  }
  const fs::path mark = world.home() / "paused";
  auto h = start_pausing(world, "placed", mark);
  h->send("install_product", {{"slug", "kdfw"}, {"sim", "xp12"}});
  ASSERT_TRUE(reached(mark));
  const auto waits = [&](const std::string& slug, const std::string& stage) {
    return [slug, stage](const Json& line) {
      return line.value("event", "") == "install-progress" && line["payload"]["slug"] == slug &&
             line["payload"]["stage"] == stage;
    };
  };
  h->send("install_product", {{"slug", "bravo"}, {"sim", "xp12"}});
  EXPECT_EQ(h->read_until(waits("bravo", "waiting"))["payload"]["message"],
            "waiting for another install or removal to finish");
  h->send("uninstall_product", {{"slug", "alpha"}});
  EXPECT_EQ(h->read_until(waits("alpha", "removing"))["payload"]["message"],
            "waiting for another install or removal to finish");
  h->kill(SIGKILL);
  EXPECT_NE(h->finish(), 0);
}

// What an update set aside is deleted with the placement lock released: while it is being deleted
// (here it stops there for good), another product installs without waiting.
TEST_F(Placements, AnUpdateDeletesWhatItSetAsideWithoutHoldingUpOthers) {
  World world;
  sell("kdfw", "1.0", kKdfw1);
  {
    auto h = start(world);
    ASSERT_EQ(install(*h, "kdfw")["ok"], true);
    EXPECT_EQ(h->finish(), 0);
  }
  sell("kdfw", "2.0", kKdfw2);
  sell("bravo", "1.0", kBravo);
  const fs::path mark = world.home() / "paused";
  auto h = start_pausing(world, "deleting", mark);
  h->send("install_product", {{"slug", "kdfw"}, {"sim", "xp12"}});
  ASSERT_TRUE(reached(mark));
  EXPECT_EQ(record_of(world, "kdfw")["version"], "2.0") << "recorded before anything is deleted";
  // Its answer, or (were the lock still held) its word that it waits, whichever comes first.
  const int id = h->send("install_product", {{"slug", "bravo"}, {"sim", "xp12"}});
  const Json line = h->read_until([id](const Json& l) {
    return (l.contains("id") && l["id"] == id) ||
           (l.value("event", "") == "install-progress" && l["payload"]["stage"] == "waiting");
  });
  EXPECT_EQ(line.value("ok", false), true) << line;
  h->kill(SIGKILL);
  EXPECT_NE(h->finish(), 0);
}

// A product of a few hundred files in a few top-level folders.
Tree many_files(const std::string& version, const std::vector<std::string>& folders) {
  Tree files;
  for (const std::string& folder : folders) {
    for (int i = 0; i < 100; ++i) files[folder + "/f" + std::to_string(i) + ".txt"] = version + " " + std::to_string(i);
  }
  return files;
}

TEST_F(Placements, AProcessKilledWhilePlacingIsFinishedOrUndoneAtTheNextStart) {
  const Tree v1 = many_files("1", {"KDFW", "KDFW Old Only", "KDFW Textures"});
  const Tree v2 = many_files("2", {"KDFW", "KDFW Textures", "KDFW Zeta"});
  const struct Case {
    const char* what;
    bool update;     // version 1 is installed first
    const char* at;  // where the placement stops: "staged", "placed" after the first item, "commit", "deleting"
    bool recorded;   // whether the record of version 2 was written before the kill
    bool journaled;  // whether the placement journal outlives the killed run
  } cases[] = {
      {"a first install killed with its archive staged leaves no staging", false, "staged", false, false},
      {"a first install killed half-way through placing is undone", false, "placed", false, true},
      {"an update killed half-way through placing is undone", true, "placed", false, true},
      {"an update killed once its record is written is finished", true, "commit", true, true},
      {"an update killed while deleting what it replaced is finished", true, "deleting", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World world;
    if (c.update) {
      sell("kdfw", "1.0", v1);
      auto h = start(world);
      ASSERT_EQ(install(*h, "kdfw")["ok"], true);
      EXPECT_EQ(h->finish(), 0);
    }
    const std::string recorded_before = world.installed_text();
    sell("kdfw", "2.0", v2);
    const fs::path mark = world.home() / "paused";
    auto h = start_pausing(world, c.at, mark);
    h->send("install_product", {{"slug", "kdfw"}, {"sim", "xp12"}});
    ASSERT_TRUE(reached(mark)) << "the placement never reached " << c.at;
    h->kill(SIGKILL);
    EXPECT_NE(h->finish(), 0);
    EXPECT_EQ(fs::exists(world.app_dir() / "placement.json"), c.journaled);
    EXPECT_FALSE(own_items(world).empty()) << "what the killed run made is listed";
    const Json killed = record_of(world, "kdfw");
    EXPECT_EQ(killed.is_null() ? "" : killed["version"].get<std::string>(),
              c.recorded ? "2.0" : (c.update ? "1.0" : ""));

    auto again = start(world);
    wait_for_sweep(*again);
    EXPECT_TRUE(own_items_become(world, {}));
    expect_no_own_items(world);
    const Json record = record_of(world, "kdfw");
    if (c.recorded) {
      EXPECT_EQ(record["version"], "2.0");
      EXPECT_EQ(files_in(world.scenery()), v2) << "version 2 alone, nothing of version 1";
    } else if (c.update) {
      EXPECT_EQ(world.installed_text(), recorded_before);
      EXPECT_EQ(files_in(world.scenery()), v1) << "version 1 as it was";
    } else {
      EXPECT_TRUE(record.is_null());
      EXPECT_TRUE(files_in(world.scenery()).empty());
    }
    EXPECT_EQ(again->finish(), 0);
  }
}

}  // namespace
