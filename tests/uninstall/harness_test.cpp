// Uninstall, and the install road's care of the downloads folder, driven through the harness (the
// real start-up core and dispatcher in a process of their own) against the HTTPS fake shop, with
// zips made by Info-ZIP. After every answer the simulator folder, installed.json and the downloads
// folder are compared with what the answer said.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../install/product_files.h"
#include "../support/harness_process.h"
#include "../support/harness_world.h"
#include "../unpack/support.h"
#include "fake_shop.h"

namespace {

using namespace manager::testing::harness_world;  // NOLINT(google-build-using-namespace)
using Tree = std::map<std::string, std::string>;

// Three sceneries that share a library folder; two also carry "__MACOSX", as zips made on a Mac do.
const std::map<std::string, std::string> kAlpha = {
    {"Alpha Airport/Earth nav data/+30-100.dsf", "alpha"}, {"Shared Library/a_only.txt", "a"}, {"__MACOSX/._a", "m"}};
const std::map<std::string, std::string> kBravo = {
    {"Bravo Field/apt.dat", "bravo"}, {"Shared Library/b_only.txt", "b"}, {"__MACOSX/._b", "m"}};
const std::map<std::string, std::string> kCharlie = {{"Shared Library/c_only.txt", "c"}};

// One uninstall and what it must leave.
struct Step {
  std::string slug;
  // The answer's value (or error, when `ok` is false) as compact JSON; "$SCENERY" stands for the
  // destination folder.
  bool ok;
  std::string answer;
  // The top-level items of the destination that the step removes; everything else stays as it was.
  std::set<std::string> gone;
  // Run right before the uninstall, and right after it, before the folder is compared.
  std::function<void(const World&)> prepare = {};
  std::function<void(const World&)> undo = {};
  // Run before the folder is looked at: what it adds is expected to stay unless it is `gone`.
  std::function<void(const World&)> arrange = {};
};

struct Case {
  const char* what;
  std::vector<std::string> installs;
  std::vector<Step> steps;
};

std::string removed(const std::string& slug, const std::string& note = "") {
  return R"({"slug":")" + slug + R"(","kind":"zip","removed":true,"opened_windows":false,"note":)" +
         (note.empty() ? std::string("null") : "\"" + note + "\"") + "}";
}
std::string failed(const std::string& message) {
  return R"({"kind":"io","message":")" + message + R"("})";
}
void set_mode(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}
const std::set<std::string> kAllOfAlpha = {"Alpha Airport", "Shared Library", "__MACOSX"};

class Uninstalls : public ThroughTheHarness {
 protected:
  Uninstalls() {
    offer({"alpha", "Alpha Airport", "1.0", manager::testing::make_zip(kAlpha)});
    offer({"bravo", "Bravo Scenery", "1.0", manager::testing::make_zip(kBravo)});
    offer({"charlie", "Charlie Lights", "1.0", manager::testing::make_zip(kCharlie)});
  }

  void run(const std::vector<Case>& cases, bool as_a_user) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      World world;
      auto h = start(world, as_a_user);
      for (const auto& slug : c.installs) ASSERT_EQ(install(*h, slug)["ok"], true) << slug;
      int n = 0;
      for (const Step& step : c.steps) {
        SCOPED_TRACE("step " + std::to_string(++n) + ", " + step.slug);
        if (step.arrange) step.arrange(world);
        const Tree before = unpack_test::list_tree(world.scenery());
        const std::string recorded_before = world.installed_text();
        if (step.prepare) step.prepare(world);
        const Json line = h->call("uninstall_product", {{"slug", step.slug}});
        if (step.undo) step.undo(world);

        std::string expected = step.answer;
        for (auto at = expected.find("$SCENERY"); at != std::string::npos; at = expected.find("$SCENERY")) {
          expected.replace(at, 8, world.scenery().string());
        }
        EXPECT_EQ(line["ok"], step.ok);
        EXPECT_EQ(line.value(step.ok ? "value" : "error", Json()), Json::parse(expected)) << line;
        Tree left = before;
        std::erase_if(left,
                      [&](const auto& item) { return step.gone.contains(fs::path(item.first).begin()->string()); });
        EXPECT_EQ(unpack_test::list_tree(world.scenery()), left);
        const auto slugs = world.recorded();
        if (step.ok) {
          EXPECT_EQ(std::count(slugs.begin(), slugs.end(), step.slug), 0) << "the record is dropped";
        } else {
          EXPECT_EQ(world.installed_text(), recorded_before) << "the record stays as it was";
        }
      }
      EXPECT_EQ(h->finish(), 0);
    }
  }
};

TEST_F(Uninstalls, RemoveWhatNoOtherRecordListsAndSayRemovedOnlyWhenItIsGone) {
  const std::vector<Case> cases = {
      {"names that other products placed stay until the last of them goes",
       {"alpha", "bravo", "charlie"},
       {{"alpha",
         true,
         removed("alpha",
                 "kept Shared Library, which Bravo Scenery and Charlie Lights also placed; "
                 "kept __MACOSX, which Bravo Scenery also placed"),
         {"Alpha Airport"}},
        {"bravo",
         true,
         removed("bravo", "kept Shared Library, which Charlie Lights also placed"),
         {"Bravo Field", "__MACOSX"}},
        {"charlie", true, removed("charlie"), {"Shared Library"}}}},
      {"a loop of links where the folder was",
       {"alpha"},
       {{"alpha",
         false,
         failed("could not remove $SCENERY/Alpha Airport: Too many levels of symbolic links (os error 40)"),
         {},
         [](const World& w) {
           fs::rename(w.scenery(), w.xplane() / "Custom Scenery (real)");
           fs::create_symlink("Custom Scenery", w.scenery());
         },
         [](const World& w) {
           fs::remove(w.scenery());
           fs::rename(w.xplane() / "Custom Scenery (real)", w.scenery());
         }},
        {"alpha", true, removed("alpha"), kAllOfAlpha}}},
      {"the simulator folder is on a disk that is not connected",
       {"alpha"},
       {{"alpha",
         false,
         failed("$SCENERY is not there (is its disk connected?)"),
         {},
         [](const World& w) { fs::rename(w.xplane(), w.home() / "X-Plane 12 (unplugged)"); },
         [](const World& w) { fs::rename(w.home() / "X-Plane 12 (unplugged)", w.xplane()); }},
        {"alpha", true, removed("alpha"), kAllOfAlpha}}},
      {"items that only look like the Manager's set-aside copies stay",
       {"alpha", "bravo"},
       {{"alpha",
         true,
         removed("alpha", "kept Shared Library and __MACOSX, which Bravo Scenery also placed"),
         {"Alpha Airport"},
         {},
         {},
         [](const World& w) {
           manager::testing::write_text(w.scenery() / ".darodevev-replaced-Alpha Airport/old.dsf", "old");
           manager::testing::write_text(w.scenery() / ".darodevev-replaced-__MACOSX/._old", "old");
           manager::testing::write_text(w.scenery() / ".darodevev-replaced-Someone Else/x", "x");
         }}}},
  };
  run(cases, false);
}

TEST_F(Uninstalls, AnUninstallThatFailsHasDeletedNothingAndKeepsTheRecord) {
  if (!can_run_as_a_user()) GTEST_SKIP() << "the harness cannot run as another user here";
  const std::string folder_failed =
      failed("could not remove $SCENERY/Alpha Airport: Permission denied (os error 13) (is the simulator running?)");
  const auto in_the_way = [](const World& w) {
    manager::testing::write_text(w.app_dir() / "installed.json.tmp/x", "x");
  };
  const auto out_of_the_way = [](const World& w) { fs::remove_all(w.app_dir() / "installed.json.tmp"); };
  const std::vector<Case> cases = {
      {"the destination is read-only, as when the simulator folder belongs to another user",
       {"alpha"},
       {{"alpha",
         false,
         folder_failed,
         {},
         [](const World& w) { set_mode(w.scenery(), 0555); },
         [](const World& w) { set_mode(w.scenery(), 0755); }},
        {"alpha", true, removed("alpha"), kAllOfAlpha}}},
      {"the placed items' folder cannot be searched",
       {"alpha"},
       {{"alpha",
         false,
         failed("could not remove $SCENERY/Alpha Airport: Permission denied (os error 13)"),
         {},
         [](const World& w) { set_mode(w.scenery(), 0); },
         [](const World& w) { set_mode(w.scenery(), 0755); }},
        {"alpha", true, removed("alpha"), kAllOfAlpha}}},
      {"the record cannot be written: its temporary name is taken by a folder",
       {"alpha"},
       {{"alpha",
         false,
         failed("could not record the removal in installed.json: Is a directory (os error 21)"),
         {},
         in_the_way,
         out_of_the_way},
        {"alpha", true, removed("alpha"), kAllOfAlpha}}},
      {"the Manager's own folder is read-only",
       {"alpha"},
       {{"alpha",
         false,
         failed("could not note the placement in placement.json: Permission denied (os error 13)"),
         {},
         [](const World& w) { set_mode(w.app_dir(), 0555); },
         [](const World& w) { set_mode(w.app_dir(), 0755); }},
        {"alpha", true, removed("alpha"), kAllOfAlpha}}},
  };
  run(cases, true);
}

// What cannot be deleted once the record no longer lists the product (a folder inside that belongs
// to root, as the simulator's own installer might leave) is told, and tried again at the next start.
TEST_F(Uninstalls, WhatCannotBeDeletedAfterTheRecordIsToldAndTriedAgainAtTheNextStart) {
  if (!can_run_as_a_user() || ::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder the harness cannot empty";
  World world;
  auto h = start(world, true);
  ASSERT_EQ(install(*h, "alpha")["ok"], true);
  // Root's, inside the product: the harness, which runs as another user, can neither empty it nor
  // remove it; it can still move the product's folder that holds it.
  const fs::path locked = world.scenery() / "Alpha Airport/Earth nav data/locked";
  manager::testing::write_text(locked / "root.dat", "root");

  const Json line = h->call("uninstall_product", {{"slug", "alpha"}});
  const std::string aside = ".darodevev-replaced-Alpha Airport";
  EXPECT_EQ(line["value"],
            Json::parse(removed("alpha",
                                "could not delete all of Alpha Airport: Permission denied (os error 13); what "
                                "is left stays as " +
                                    aside + " until the Manager tries again at its next start")));
  EXPECT_TRUE(world.recorded().empty()) << "the record no longer lists it";
  EXPECT_EQ(unpack_test::list_tree(world.scenery()), (Tree{{aside, "<dir>"},
                                                           {aside + "/Earth nav data", "<dir>"},
                                                           {aside + "/Earth nav data/locked", "<dir>"},
                                                           {aside + "/Earth nav data/locked/root.dat", "root"}}));
  EXPECT_EQ(own_items(world), std::vector<std::string>{world.scenery().string() + "/" + aside});
  EXPECT_EQ(h->finish(), 0);

  // Still root's: the next start tries and keeps it listed.
  auto again = start(world, true, false);
  wait_for_sweep(*again);
  EXPECT_TRUE(own_items_become(world, {world.scenery().string() + "/" + aside}));
  EXPECT_EQ(again->finish(), 0);
  EXPECT_TRUE(fs::exists(world.scenery() / aside / "Earth nav data/locked/root.dat"));

  // Given to the user, it goes at the start after.
  world.give_to(kNobody);
  auto last = start(world, true);
  wait_for_sweep(*last);
  EXPECT_TRUE(own_items_become(world, {}));
  EXPECT_TRUE(unpack_test::list_tree(world.scenery()).empty());
  EXPECT_EQ(last->finish(), 0);
}

// A process killed while it removes a product: the next start puts the product back when the
// record still lists it, and finishes the removal when it does not.
TEST_F(Uninstalls, AKilledUninstallIsFinishedOrUndoneAtTheNextStart) {
  const struct Kill {
    const char* what;
    const char* at;
    bool recorded;  // whether the record still lists the product after the kill
  } cases[] = {
      {"killed after setting the first item aside: undone", "set-aside", true},
      {"killed once the record is written: finished", "commit", false},
      {"killed while deleting: finished", "deleting", false},
  };
  for (const Kill& c : cases) {
    SCOPED_TRACE(c.what);
    World world;
    {
      auto h = start(world);
      ASSERT_EQ(install(*h, "alpha")["ok"], true);
      EXPECT_EQ(h->finish(), 0);
    }
    const Tree installed = unpack_test::list_tree(world.scenery());
    const std::string recorded = world.installed_text();
    const fs::path mark = world.home() / "paused";
    auto h = start_pausing(world, c.at, mark);
    h->send("uninstall_product", {{"slug", "alpha"}});
    ASSERT_TRUE(reached(mark)) << "the uninstall never reached " << c.at;
    h->kill(SIGKILL);
    EXPECT_NE(h->finish(), 0);
    EXPECT_EQ(world.recorded().empty(), !c.recorded);

    auto again = start(world);
    wait_for_sweep(*again);
    EXPECT_TRUE(own_items_become(world, {}));
    EXPECT_FALSE(fs::exists(world.app_dir() / "placement.json"));
    if (c.recorded) {
      EXPECT_EQ(world.installed_text(), recorded);
      EXPECT_EQ(unpack_test::list_tree(world.scenery()), installed) << "the product as it was";
    } else {
      EXPECT_TRUE(world.recorded().empty());
      EXPECT_TRUE(unpack_test::list_tree(world.scenery()).empty()) << "nothing of it left";
    }
    EXPECT_EQ(again->finish(), 0);
  }
}

TEST_F(ThroughTheHarness, ADownloadKeptForAnotherTryGoesWhenTheRecordChangesOrTheProductIsRemoved) {
  World world;
  // Kept downloads of three products, two of whose slugs begin with the third's.
  offer({"alpha", "Alpha Airport", "1.0", not_a_zip("alpha 1.0")});
  offer({"alpha-0123456789ab", "Alpha Hex", "1.0", not_a_zip("alpha hex")});
  offer({"alphab", "Alpha B", "1.0", not_a_zip("alpha b")});
  auto h = start(world);
  for (const char* slug : {"alpha", "alpha-0123456789ab", "alphab"}) {
    const Json a = install(*h, slug);
    ASSERT_EQ(a["ok"], false);
    EXPECT_EQ(a["error"]["message"],
              "this is not a zip the Manager can read: no end of central directory record was found");
  }
  auto kept = [](const std::string& slug, const std::string& file, const std::string& ending = ".zip") {
    return slug + "-" + manager::testing::sha256_hex(file).substr(0, 12) + ending;
  };
  const std::vector<std::string> others = {kept("alpha-0123456789ab", not_a_zip("alpha hex")),
                                           kept("alphab", not_a_zip("alpha b"))};
  std::vector<std::string> all = others;
  all.push_back(kept("alpha", not_a_zip("alpha 1.0")));
  std::sort(all.begin(), all.end());
  ASSERT_EQ(world.downloads(), all);

  // Another version installs: its record changed, and the kept download of version 1.0 goes.
  offer({"alpha", "Alpha Airport", "2.0", manager::testing::make_zip(kAlpha)});
  ASSERT_EQ(h->call("library")["ok"], true);
  ASSERT_EQ(install(*h, "alpha")["ok"], true);
  EXPECT_EQ(world.recorded(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(world.downloads(), others);

  // Version 3.0 is kept under the name the shop suggested; removing the product takes it too.
  offer({"alpha", "Alpha Airport", "3.0", not_a_zip("alpha 3.0"), std::nullopt, false, "Alpha 3.zip"});
  ASSERT_EQ(h->call("library")["ok"], true);
  ASSERT_EQ(install(*h, "alpha")["ok"], false);
  std::vector<std::string> with_three = others;
  with_three.push_back(kept("alpha", not_a_zip("alpha 3.0"), "-Alpha 3.zip"));
  std::sort(with_three.begin(), with_three.end());
  EXPECT_EQ(world.downloads(), with_three);
  EXPECT_EQ(h->call("uninstall_product", {{"slug", "alpha"}})["value"]["removed"], true);
  EXPECT_TRUE(world.recorded().empty());
  EXPECT_TRUE(unpack_test::list_tree(world.scenery()).empty());
  EXPECT_EQ(world.downloads(), others);
  EXPECT_EQ(h->finish(), 0);
}

TEST_F(ThroughTheHarness, DownloadProgressNeverShowsMoreReceivedThanItsTotal) {
  const std::string zip = manager::testing::make_zip(kCharlie);
  const std::uint64_t n = zip.size();
  const struct {
    const char* what;
    std::uint64_t published;
    bool chunked;
    Json last_total;  // the total of the last "downloading" event
  } cases[] = {
      {"the shop's size, no length stated", n, true, n},
      {"a shop's size too small, no length stated", n - 1, true, nullptr},
      {"a shop's size of 0, no length stated", 0, true, nullptr},
      {"a shop's size too large, no length stated", n + 1000, true, n + 1000},
      {"a shop's size too small, the length stated", n - 1, false, n},
  };
  World world;
  auto h = start(world);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer({"charlie", "Charlie Lights", "1.0", zip, c.published, c.chunked});
    ASSERT_EQ(h->call("library")["ok"], true);
    const std::size_t seen = h->events("install-progress").size();
    ASSERT_EQ(install(*h, "charlie")["ok"], true);
    std::vector<Json> downloading;
    const auto events = h->events("install-progress");
    for (std::size_t i = seen; i < events.size(); ++i) {
      if (events[i]["stage"] == "downloading") downloading.push_back(events[i]);
    }
    ASSERT_GE(downloading.size(), 2u);
    EXPECT_EQ(downloading.front()["received"], 0);
    EXPECT_EQ(downloading.front()["total"], c.published) << "the first event gives the shop's size";
    for (const Json& e : downloading) {
      if (e["total"].is_number()) {
        EXPECT_LE(e["received"].get<std::uint64_t>(), e["total"].get<std::uint64_t>()) << e;
      }
    }
    EXPECT_EQ(downloading.back()["received"], n);
    EXPECT_EQ(downloading.back()["total"], c.last_total);
  }
  EXPECT_EQ(h->finish(), 0);
}

// A record that cannot be read reads as no products; the install that follows writes a record of its
// own product, and the damaged file, which may still name every other product and what it placed,
// is kept beside it for a person to recover instead of being written over.
TEST_F(ThroughTheHarness, AnInstallOverADamagedRecordKeepsTheDamagedFileBesideTheNewOne) {
  World world;
  const std::string damaged =
      R"({"products":[{"slug":"bravo","version":"1.0","kind":"zip","sim":"xp12","placed":["Bravo Field"],)";
  manager::testing::write_text(world.app_dir() / "installed.json", damaged);
  const auto kept = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(world.app_dir())) {
      if (e.path().filename().string().starts_with("installed.json.unreadable-")) names.push_back(e.path().filename());
    }
    return names;
  };
  offer({"alpha", "Alpha Airport", "1.0", manager::testing::make_zip(kAlpha)});
  offer({"delta", "Delta Field", "1.0", manager::testing::make_zip({{"Delta Field/apt.dat", "delta"}})});
  auto h = start(world);
  EXPECT_EQ(h->call("installed_products")["value"], Json::array());
  ASSERT_TRUE(kept().empty()) << "reading keeps nothing aside";

  ASSERT_EQ(install(*h, "alpha")["ok"], true);
  EXPECT_EQ(world.recorded(), std::vector<std::string>{"alpha"});
  const auto first = kept();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(manager::testing::slurp(world.app_dir() / first[0]), damaged);
  // The record is readable now: the next install adds to it and keeps nothing more.
  ASSERT_EQ(install(*h, "delta")["ok"], true);
  EXPECT_EQ(world.recorded(), (std::vector<std::string>{"alpha", "delta"}));
  EXPECT_EQ(kept(), first);
  EXPECT_EQ(h->finish(), 0);
}

}  // namespace
