// The attempt ledger, update-attempts.json: counting, holding back for a day, forgetting, and
// reading whatever is in the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "install/background/attempts.h"
#include "lib/files.h"
#include "lib/log.h"
#include "paths/paths.h"
#include "temp_home.h"

namespace manager::install {
namespace {

using testing::slurp;
using testing::TempHome;
using testing::write_text;

// A fixed "now" in seconds, passed to every ledger call in place of the clock;
// FileIsPrettyWithKeysInOrder expects this exact number written as "last".
constexpr std::uint64_t kNow = 1'700'000'000;

// Loads the ledger from disk on every call, so each check sees what the last write left in the
// file; at() throws when the slug has no record, which fails the test.
Attempt attempt_of(const std::string& slug) {
  return load_attempts().attempts.at(slug);
}

TEST(Ledger, HoldsAVersionBackAfterThreeTriesWithinADay) {
  TempHome home;
  EXPECT_FALSE(is_held_back(load_attempts(), "wx", "2.0", kNow)) << "no record";
  record_attempt("wx", "2.0", kNow);
  EXPECT_EQ(attempt_of("wx").count, 1u);
  // 86,399 s after the previous try still falls within the day, so the count goes on to 2 instead
  // of starting over.
  record_attempt("wx", "2.0", kNow + 86'399);
  // This try comes 172,798 s after the first, yet the count reaches 3: the day is measured from
  // the last try, not the first.
  record_attempt("wx", "2.0", kNow + 2 * 86'399);
  const Ledger ledger = load_attempts();
  EXPECT_EQ(ledger.attempts.at("wx").count, 3u);
  EXPECT_EQ(ledger.attempts.at("wx").last, kNow + 2 * 86'399);
  const std::uint64_t last = kNow + 2 * 86'399;
  // Three tries hold the version back from the last try until 86,399 s after it; at 86,400 s the
  // hold ends.
  EXPECT_TRUE(is_held_back(ledger, "wx", "2.0", last));
  EXPECT_TRUE(is_held_back(ledger, "wx", "2.0", last + 86'399));
  EXPECT_FALSE(is_held_back(ledger, "wx", "2.0", last + 86'400)) << "a day has passed";
  // The hold is kept per slug and version, so another version or a slug without three tries is not
  // held.
  EXPECT_FALSE(is_held_back(ledger, "wx", "2.1", last)) << "another version";
  EXPECT_FALSE(is_held_back(ledger, "other", "2.0", last));

  // Two tries are not enough.
  record_attempt("two", "1.0", kNow);
  // Two tries give a count of 2, one short of the three a hold needs.
  record_attempt("two", "1.0", kNow);
  EXPECT_FALSE(is_held_back(load_attempts(), "two", "1.0", kNow));
}

TEST(Ledger, ANewVersionOrADayLaterStartsCountingAgain) {
  TempHome home;
  record_attempt("wx", "2.0", kNow);
  record_attempt("wx", "2.0", kNow);
  // Each slug keeps one record: the new version replaces 2.0 and its count of 2, and counting
  // starts again at 1.
  record_attempt("wx", "2.1", kNow + 5);
  EXPECT_EQ(attempt_of("wx").version, "2.1");
  EXPECT_EQ(attempt_of("wx").count, 1u);
  // Exactly 86,400 s after the last try is outside the day, so the count goes back to 1 and last
  // moves to this try.
  record_attempt("wx", "2.1", kNow + 5 + 86'400);
  EXPECT_EQ(attempt_of("wx").count, 1u) << "more than 86,399 s after the last";
  EXPECT_EQ(attempt_of("wx").last, kNow + 5 + 86'400);
}

TEST(Ledger, ALastAttemptInTheFutureCountsAsWithinTheDay) {
  TempHome home;
  for (int i = 0; i < 3; ++i) record_attempt("wx", "2.0", kNow + 10'000);
  // A now earlier than last counts as within the day, so the version stays held back.
  EXPECT_TRUE(is_held_back(load_attempts(), "wx", "2.0", kNow));
  // The earlier try continues the count to 4, and last takes this try's time although it is
  // earlier than the stored one.
  record_attempt("wx", "2.0", kNow);
  EXPECT_EQ(attempt_of("wx").count, 4u);
  EXPECT_EQ(attempt_of("wx").last, kNow);
}

TEST(Ledger, ClearForgetsOneSlugAndWritesOnlyWhenSomethingWent) {
  TempHome home;
  // Clearing a slug that has no record changes nothing, so no file is created.
  clear_attempts("wx");
  EXPECT_FALSE(std::filesystem::exists(attempts_path())) << "nothing to forget, nothing written";
  record_attempt("wx", "2.0", kNow);
  record_attempt("ils", "1.0", kNow);
  clear_attempts("wx");
  const Ledger ledger = load_attempts();
  EXPECT_FALSE(ledger.attempts.contains("wx"));
  EXPECT_TRUE(ledger.attempts.contains("ils"));
  clear_attempts("ils");
  // Removing the last slug still rewrites the file, with an empty attempts object and no trailing
  // newline.
  EXPECT_EQ(slurp(attempts_path()), "{\n  \"attempts\": {}\n}");
}

TEST(Ledger, FileIsPrettyWithKeysInOrder) {
  TempHome home;
  record_attempt("wx", "2.0", kNow);
  // Two-space indents, fields in the order version, count, last, and no newline at the end.
  EXPECT_EQ(slurp(attempts_path()),
            "{\n  \"attempts\": {\n    \"wx\": {\n      \"version\": \"2.0\",\n      \"count\": 1,\n"
            "      \"last\": 1700000000\n    }\n  }\n}");
}

TEST(Ledger, ReadsEveryFormAndAnythingBadAsEmpty) {
  TempHome home;
  // One ledger text and the number of slugs that loading it must yield.
  struct Case {
    const char* text;
    std::size_t slugs;
  };
  // The first three show the object form with unknown keys skipped, the list form with each entry
  // as version, count, last, and both forms mixed in one map followed by a space; each text after
  // them, whether a short array, a missing field, a negative count, a repeated key, a null map,
  // trailing text or nothing, loads no slug.
  const Case cases[] = {
      {R"({"attempts":{"wx":{"version":"2.0","count":2,"last":5,"note":"skipped"}},"other":1})", 1},
      {R"([{"wx":["2.0",2,5]}])", 1},
      {R"({"attempts":{"wx":["2.0",2,5],"ils":{"version":"1","count":1,"last":1}}} )", 2},
      {R"({})", 0},
      {R"([])", 0},
      {R"({"attempts":{"wx":["2.0",2]}})", 0},
      {R"({"attempts":{"wx":{"version":"2.0","count":2}}})", 0},
      {R"({"attempts":{"wx":{"version":"2.0","count":-1,"last":5}}})", 0},
      {R"({"attempts":{"wx":{"version":"2.0","count":2,"count":3,"last":5}}})", 0},
      {R"({"attempts":null})", 0},
      {R"({"attempts":{}} x)", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    write_text(attempts_path(), c.text);
    EXPECT_EQ(load_attempts().attempts.size(), c.slugs) << c.text;
  }
  // The list form maps its items in order: 2 becomes count and 5 becomes last.
  write_text(attempts_path(), R"([{"wx":["2.0",2,5]}])");
  EXPECT_EQ(attempt_of("wx").count, 2u);
  EXPECT_EQ(attempt_of("wx").last, 5u);

  // A ledger that cannot be read is started afresh by the next attempt, and kept beside the new one.
  write_text(attempts_path(), "{broken");
  // Recording over a file that cannot be read starts a new ledger with a count of 1.
  record_attempt("wx", "2.0", kNow);
  EXPECT_EQ(attempt_of("wx").count, 1u);
  std::vector<std::string> kept;
  // The kept copy is matched by the start of its name only, since the test does not fix what
  // follows.
  for (const auto& e : std::filesystem::directory_iterator(attempts_path().parent_path())) {
    if (e.path().filename().string().starts_with("update-attempts.json.unreadable-")) kept.push_back(slurp(e.path()));
  }
  // Exactly one copy, holding the broken text: the bad texts that were only loaded earlier in this
  // test left no copies.
  EXPECT_EQ(kept, std::vector<std::string>{"{broken"});
}

TEST(Ledger, ALinkPlantedAtItsNameIsReplacedNeverWrittenThrough) {
  namespace fs = std::filesystem;
  TempHome home;
  fs::create_directories(attempts_path().parent_path());
  const fs::path kept = attempts_path().parent_path() / "kept.txt";
  write_text(kept, "the user's own file");
  fs::create_symlink(kept, attempts_path());
  record_attempt("wx", "2.0", kNow);
  EXPECT_EQ(slurp(kept), "the user's own file");
  // symlink_status does not follow links, so a regular file here means the link itself was
  // replaced.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(attempts_path())));
  EXPECT_EQ(attempt_of("wx").count, 1u);
}

TEST(Ledger, AFifoOrAHardLinkAtItsNameIsReplacedNeverWaitedOnOrWrittenThrough) {
  namespace fs = std::filesystem;
  TempHome home;
  // Nothing ever opens the FIFO for reading, so a writer that opened it for writing would block.
  testing::make_fifo(attempts_path());
  EXPECT_TRUE(testing::returns_without_a_reader(attempts_path(), [] { record_attempt("wx", "2.0", kNow); }));
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(attempts_path())));
  EXPECT_EQ(attempt_of("wx").count, 1u);

  const fs::path kept = attempts_path().parent_path() / "kept.txt";
  write_text(kept, "the user's own file");
  fs::remove(attempts_path());
  // The ledger's name and kept.txt now name one and the same file.
  fs::create_hard_link(kept, attempts_path());
  record_attempt("wx", "2.0", kNow);
  EXPECT_EQ(slurp(kept), "the user's own file");
  // A link count of 1 shows the name now has a file of its own, apart from kept.txt.
  EXPECT_EQ(fs::hard_link_count(attempts_path()), 1u);
  EXPECT_EQ(attempt_of("wx").count, 1u);
}

// Runs the rest of a scope as a user other than root, when the test runs as root: permission bits
// stop no write of root's, so a file "the user cannot write" means nothing to it. The folders from
// `top` down to `folder` are opened to that user (`folder` writable), as a user's own folders are.
class AsAUser {
 public:
  // folder must be top or below it. Walking up from folder through top itself, folder gets mode
  // 0777 and each folder above it 0711, which lets others pass through but not list; for top /h
  // and folder /h/a/b, b becomes 0777 while a and /h become 0711.
  AsAUser(const std::filesystem::path& top, const std::filesystem::path& folder) {
    if (::geteuid() != 0) return;
    for (std::filesystem::path at = folder; at != top.parent_path(); at = at.parent_path()) {
      ::chmod(at.c_str(), at == folder ? 0777 : 0711);
    }
    // seteuid changes only the effective user, so the destructor can return to root; switched_
    // records success so the switch is undone only when it happened.
    switched_ = ::seteuid(kNobody) == 0;
  }
  ~AsAUser() {
    if (switched_) (void)::seteuid(0);
  }
  AsAUser(const AsAUser&) = delete;
  AsAUser& operator=(const AsAUser&) = delete;
  // False only while still root, that is when seteuid failed.
  bool ready() const { return ::geteuid() != 0; }

 private:
  static constexpr uid_t kNobody = 65534;
  bool switched_ = false;
};

TEST(Ledger, IsReplacedWholeEvenWhenTheUserCannotWriteIt) {
  TempHome home;
  record_attempt("wx", "2.0", kNow);
  // A reader that opened the ledger before a write reads the old one whole: the new ledger is a
  // new file that takes the name over at once, never the old one cut and written again.
  const std::string first = slurp(attempts_path());
  // Opened on the first ledger, before the second write.
  const int reader = ::open(attempts_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  record_attempt("wx", "2.0", kNow);
  // 64 bytes of room past the first ledger's size, so a longer file read through this descriptor
  // would show as a mismatch.
  std::string seen(first.size() + 64, '\0');
  const ssize_t n = ::pread(reader, seen.data(), seen.size(), 0);
  ::close(reader);
  // A failed read gives an empty string, which fails the comparison instead of being used as a
  // size.
  seen.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(seen, first);
  EXPECT_EQ(attempt_of("wx").count, 2u);

  // Left behind read-only (by root, say) in the user's own folder: replaced all the same.
  ASSERT_EQ(::chmod(attempts_path().c_str(), 0444), 0);
  {
    AsAUser user(home.root(), attempts_path().parent_path());
    ASSERT_TRUE(user.ready());
    // The ledger is read-only but its folder is writable, so putting a new file in its place
    // succeeds where writing into the old one would be refused.
    record_attempt("wx", "2.0", kNow);
  }
  EXPECT_EQ(attempt_of("wx").count, 3u);
  // symlink_status counts even a dangling link, so neither a file nor a link named with ".tmp" may
  // be left.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(attempts_path().string() + ".tmp")));
}

TEST(Ledger, AFolderInTheWayLosesTheCountAndTheLogNamesTheFile) {
  TempHome home;
  log::install_file_logger(paths::log_file_path());
  // A directory at the ledger's name makes the write fail with EISDIR.
  std::filesystem::create_directories(attempts_path());
  record_attempt("wx", "2.0", kNow);
  log::shutdown();
  EXPECT_TRUE(load_attempts().attempts.empty());
  const std::string logged = slurp(paths::log_file_path());
  // The warning has two spaces after WARN, the full ledger path, then the system's text for the
  // error.
  EXPECT_NE(
      logged.find(fmt::format("WARN  could not write {}: {}\n", attempts_path().string(), files::errno_text(EISDIR))),
      std::string::npos)
      << logged;
}

}  // namespace
}  // namespace manager::install
