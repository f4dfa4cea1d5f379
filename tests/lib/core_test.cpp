// The start-up core: the older folder's move, the log, the saved session and the small helpers.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>

#include "../support/temp_home.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/startup.h"
#include "lib/util.h"
#include "paths/paths.h"
#include "platform/keychain.h"
#include "session/saved.h"

namespace {

using namespace manager;
using manager::testing::slurp;
using manager::testing::TempHome;
using manager::testing::write_text;

// Splits the log at each newline. A file whose last line lacks one fails the check below, and an
// empty file gives no lines.
std::vector<std::string> log_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::string text = slurp(path);
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends with a newline";
  return lines;
}

// The message part of a line: after the seconds, a blank, five letters and a blank.
std::string message_of(const std::string& line) {
  // After the seconds comes a blank, a five-letter padded level and a blank. In `17 INFO  hi` the
  // first blank is at index 2, and 2 + 7 = 9 is where `hi` starts.
  const auto blank = line.find(' ');
  return line.substr(blank + 7);
}

TEST(Log, LineFormatPadsTheLevel) {
  // The level is padded to five letters, so the message always starts at the same column after the
  // seconds.
  EXPECT_EQ(log::format_line(17, log::Level::Info, "hi"), "17 INFO  hi\n");
  EXPECT_EQ(log::format_line(17, log::Level::Warn, "hi"), "17 WARN  hi\n");
  EXPECT_EQ(log::format_line(17, log::Level::Error, "hi"), "17 ERROR hi\n");
}

TEST(Log, WritesOnlyOurOwnRecordsAtInfoAndAbove) {
  // With the home redirected, the log file lands inside the temporary home.
  TempHome home;
  const auto path = paths::log_file_path();
  log::install_file_logger(path);
  // Records under targets other than the `log::target` ones are dropped even at Error, as are
  // Debug and Trace records of our own and anything written after `shutdown`.
  log::write(log::Level::Error, "darodevev_manager", "a foreign component");
  log::write(log::Level::Error, "hyper::client", "a library");
  log::write(log::Level::Error, "dozedavir_uvidedo_zur_extra", "a look-alike");
  log::write(log::Level::Debug, log::target::install, "debug of ours");
  log::write(log::Level::Trace, log::target::root, "trace of ours");
  log::error(log::target::root, "error {}", 1);
  log::warn(log::target::download, "warn {}", 2);
  log::info(log::target::install, "info {}", 3);
  log::shutdown();
  log::info(log::target::root, "after shutdown");

  const auto lines = log_lines(path);
  // Only the error, warning and info of our own targets remain, in the order they were written.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(message_of(lines[0]), "error 1");
  EXPECT_NE(lines[0].find(" ERROR error 1"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN  warn 2"), std::string::npos);
  EXPECT_NE(lines[2].find(" INFO  info 3"), std::string::npos);
  // The leading number is Unix seconds, written within the last minute.
  const auto seconds = std::stoull(lines[2].substr(0, lines[2].find(' ')));
  EXPECT_LE(seconds, unix_now());
  EXPECT_GT(seconds, unix_now() - 60);
}

TEST(Log, UncreatableFileLeavesLoggingOffWithoutFailing) {
  TempHome home;
  // A file where the application folder's parent should be.
  write_text(home.root() / "Library" / "Application Support" / "DarodeVev", "not a folder");
  // The folder cannot be made under a plain file, yet `open_log` returns normally and later
  // records are dropped without leaving a log file behind.
  startup::open_log({});
  log::info(log::target::root, "dropped");
  log::shutdown();
  EXPECT_FALSE(std::filesystem::exists(paths::log_file_path()));
}

// Each test gets its own temporary home, so `legacy()` and `current()` name folders inside it.
class LegacyMoveTest : public ::testing::Test {
 protected:
  std::filesystem::path legacy() const { return paths::legacy_app_dir(); }
  std::filesystem::path current() const { return paths::app_dir(); }
  // The move runs first and its outcome is handed to `open_log`, which writes it after the start
  // line. `shutdown` ends logging before the file is read back, and only the messages are
  // returned.
  std::vector<std::string> start() {
    startup::open_log(startup::move_legacy_folder());
    log::shutdown();
    auto lines = log_lines(paths::log_file_path());
    for (auto& l : lines) l = message_of(l);
    return lines;
  }
  TempHome home;
};

TEST_F(LegacyMoveTest, MovesTheOlderFolderWhenTheNewOneIsMissing) {
  write_text(legacy() / "settings.json", "{}");
  const auto lines = start();
  EXPECT_FALSE(std::filesystem::exists(legacy()));
  EXPECT_EQ(slurp(current() / "settings.json"), "{}");
  // The start line and then the line reporting the move.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "DarodeVev Manager 0.2.38 starting");
  EXPECT_EQ(lines[1], "moved the Manager's folder from DarodeVev\\RuzuDuzured to DarodeVev\\Manager");
}

TEST_F(LegacyMoveTest, LeavesEverythingWhenBothExistOrTheOldIsAFile) {
  write_text(legacy() / "a", "old");
  write_text(current() / "b", "new");
  // With both folders present nothing moves and only the start line is written; the older folder
  // keeps its file.
  EXPECT_EQ(start().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(legacy() / "a"));

  std::filesystem::remove_all(legacy());
  std::filesystem::remove_all(current());
  // An older name that is a plain file is neither moved nor removed.
  write_text(legacy(), "a plain file");
  EXPECT_EQ(start().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_regular_file(legacy()));
}

TEST_F(LegacyMoveTest, AFailedRenameIsReportedAndLogged) {
  write_text(legacy() / "a", "old");
  // A link that leads nowhere: nothing can be found at the new name, yet the rename cannot replace it.
  std::filesystem::create_directories(current().parent_path());
  // The link points nowhere, so nothing exists at the new name, yet the rename fails and the older
  // folder stays in place.
  std::filesystem::create_directory_symlink("nowhere", current());
  const auto move = startup::move_legacy_folder();
  EXPECT_TRUE(move.tried);
  ASSERT_TRUE(move.error.has_value());
  // The failure is carried in `move.error` as the system's message with its code, not thrown.
  EXPECT_EQ(*move.error, "Not a directory (os error 20)");
  EXPECT_TRUE(std::filesystem::exists(legacy() / "a"));

  // The link goes before the log is opened; the failed move is then logged as a warning, right
  // after the start line.
  std::filesystem::remove(current());
  startup::open_log(move);
  log::shutdown();
  const auto lines = log_lines(paths::log_file_path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[1]),
            "could not move the Manager's folder from DarodeVev\\RuzuDuzured to DarodeVev\\Manager, starting afresh: "
            "Not a directory (os error 20)");
  EXPECT_NE(lines[1].find(" WARN  "), std::string::npos);
}

// A keychain that cannot be read at all, as a locked or stopped keyring.
class UnreadableKeychain final : public platform::Keychain {
 public:
  platform::KeychainAnswer read(std::string_view, std::string_view) override { return refused(); }
  platform::KeychainAnswer add(std::string_view, std::string_view, std::string_view) override { return refused(); }
  platform::KeychainAnswer update(std::string_view, std::string_view, std::string_view) override { return refused(); }
  platform::KeychainAnswer remove(std::string_view, std::string_view) override { return refused(); }

 private:
  static platform::KeychainAnswer refused() {
    return {platform::KeychainStatus::Failed, {}, "the keyring is locked", {}, platform::KeychainFault::Locked};
  }
};

TEST(SavedSession, ReadsTheKeychainItemOrStartsSignedOut) {
  struct Case {
    const char* data;
    bool signed_in;
  };
  // The object and the array form both sign in, and white space around the value is allowed. An
  // empty object, trailing text, a negative `since` or text that is not JSON leave the user signed
  // out.
  const Case cases[] = {
      {R"({"token":"t","email":"e@x","name":null,"avatar":null,"since":5})", true},
      {R"(["t","e@x","Name",null,5])", true},
      {R"( {"token":"t","email":"e@x","since":5} )", true},
      {"{}", false},
      {R"({"token":"t","email":"e@x","since":5} junk)", false},
      {R"({"token":"t","email":"e@x","since":-5})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    platform::MemoryKeychain keychain;
    ASSERT_EQ(keychain.add(session::kKeychainService, session::kKeychainAccount, c.data).status,
              platform::KeychainStatus::Success);
    const auto read = session::load_saved_session(keychain);
    EXPECT_EQ(read.session.has_value(), c.signed_in) << c.data;
    // A stored item that cannot be read as a session is not the same as a keychain that cannot be
    // read.
    EXPECT_FALSE(read.unreadable) << c.data;  // the keychain answered: whatever it holds signs nobody else in
  }
  platform::MemoryKeychain empty;
  // An empty keychain means signed out with nothing unreadable.
  EXPECT_FALSE(session::load_saved_session(empty).session);
  EXPECT_FALSE(session::load_saved_session(empty).unreadable);
  // Signed out too, but not because nothing is there: the item may hold a sign-in nobody can see.
  UnreadableKeychain locked;
  // A refused read still gives no session, but `unreadable` records the fault, so callers can tell
  // it apart from an empty keychain.
  const auto unknown = session::load_saved_session(locked);
  EXPECT_FALSE(unknown.session);
  ASSERT_TRUE(unknown.unreadable);
  EXPECT_EQ(unknown.unreadable->fault, platform::KeychainFault::Locked);
}

TEST(AppStateBuild, TakesTheSettingsAndTrimsTheBaseAddress) {
  TempHome home;
  write_text(paths::app_dir() / "settings.json", R"({"auto_update":false,"minimise_to_tray":true,"reporting":false})");
  platform::MemoryKeychain keychain;
  startup::Options options;
  // Both trailing slashes are removed. Plain HTTP is allowed for the API client but not for the
  // download client.
  options.base_url = "http://127.0.0.1:9//";
  const auto state = startup::build_app_state(options, keychain);
  EXPECT_EQ(state->base_url, "http://127.0.0.1:9");
  EXPECT_TRUE(state->http_client.config().allow_plain_http);
  EXPECT_FALSE(state->download_client.config().allow_plain_http);
  // The settings file's values show up in the app, tray and reporting state. The session starts
  // empty and the update status idle and holding.
  EXPECT_FALSE(state->apps_state.copy().enabled);
  EXPECT_TRUE(state->tray_on.load());
  EXPECT_FALSE(state->report_state.copy().enabled);
  EXPECT_FALSE(state->session.copy().has_value());
  EXPECT_EQ(state->update_status.copy().status, "idle");
  EXPECT_TRUE(state->update_status.copy().holding);
  // An address with no trailing slash passes through unchanged.
  EXPECT_EQ(startup::normalise_base_url(startup::kShopBaseUrl), startup::kShopBaseUrl);
}

TEST(Helpers, UnixNowHexLowerAndAppNames) {
  // A time before the epoch is clamped to 0 rather than wrapping around as unsigned.
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(-10))), 0u);
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))), 1700000000u);

  const std::array<unsigned char, 4> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");

  const struct {
    const char* name;
    bool ok;
  } names[] = {
      {"ab", true},
      {"a1234567890123456789012345678901", true},
      {"Zz9", true},
      {"a", false},
      {"1ab", false},
      {"ab-c", false},
      {"a12345678901234567890123456789012", false},
      {"", false},
      {"ab c", false},
      {"\xc3\xa9t", false},
  };
  for (const auto& n : names) EXPECT_EQ(is_app_name(n.name), n.ok) << n.name;
}

// Makes `path` a sparse file of `size` bytes: however large, it costs no disk.
void sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  // Opening the stream creates or empties the file and closes it at once; `resize_file` then
  // extends it without writing data.
  std::ofstream{path};
  std::filesystem::resize_file(path, size);
}

// 3 GiB, far past the read bound and larger than the address space the child process below is
// given.
constexpr std::uint64_t kHuge = std::uint64_t{3} << 30;

TEST(Files, AFileIsReadWithinTheBoundAndOneLargerIsRefusedUnread) {
  manager::testing::TempDir dir;
  const auto path = dir / "installed.json";
  struct Case {
    const char* what;
    std::uint64_t size;
    bool reads;
  };
  const Case cases[] = {
      {"empty", 0, true},
      {"one byte", 1, true},
      {"at the bound", files::kMostStateFileBytes, true},
      {"one byte past it", files::kMostStateFileBytes + 1, false},
      {"3 GiB", kHuge, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case resizes the same file, so the sizes must not depend on the one before.
    sparse_file(path, c.size);
    const auto whole = files::read_file(path);
    if (c.reads) {
      ASSERT_TRUE(whole.ok()) << whole.error();
      EXPECT_EQ(whole->size(), c.size);
      // Both readers share one bounded read; reading 64 MiB once is enough.
      if (c.size < 2) {
        const auto present = files::read_file_if_present(path);
        ASSERT_TRUE(present.ok()) << present.error();
        ASSERT_TRUE(present->has_value());
        EXPECT_EQ((*present)->size(), c.size);
      }
    } else {
      const auto present = files::read_file_if_present(path);
      ASSERT_FALSE(whole.ok());
      ASSERT_FALSE(present.ok());
      // Both readers refuse with the same message, and the read must not change the file's size.
      EXPECT_EQ(whole.error(), "larger than the 64 MiB the Manager reads of a file");
      EXPECT_EQ(present.error(), whole.error());
    }
    EXPECT_EQ(std::filesystem::file_size(path), c.size) << "a read leaves the file as it was";
  }
}

TEST(Files, AHugeFileIsRefusedWithinAnAddressSpaceTooSmallToHoldIt) {
  manager::testing::TempDir dir;
  const auto path = dir / "settings.json";
  sparse_file(path, kHuge);
  // The address-space limit is set in a forked child, so the test process itself keeps its full
  // limit.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 1 GiB more than the process already holds (the sanitizers' shadow counts too): reading the
    // file whole would need three.
    std::uint64_t pages = 0;
    // The first field of `statm` is the total program size in pages; the limit adds 1 GiB to it.
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (std::uint64_t{1} << 30);
    const rlimit as{limit, limit};
    // Exit 2 means the limit could not be set, 1 means the read did not give the bound's message,
    // and 0 means the file was refused by size. A reader that tried to allocate 3 GiB would fail
    // or be killed instead.
    if (::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(2);
    const auto text = files::read_file(path);
    ::_exit(!text.ok() && text.error() == files::past_bound_text() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A crash, for example from a failed allocation, shows up as a signal rather than an exit code.
  ASSERT_TRUE(WIFEXITED(status)) << "the reader ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Files, WhatCannotBeReadAsTheRecordIsKeptAsideBeforeAStateFileIsWrittenOver) {
  namespace fs = std::filesystem;
  manager::testing::TempDir dir;
  const fs::path path = dir / "state.json";
  const fs::path temp = files::temp_path(path, "json.tmp");
  // Stands in for the record reader: any text starting with `record` counts as readable.
  const auto readable = [](std::string_view text) { return text.starts_with("record"); };
  // Names a keep could want in the next minute already taken: a keep goes on to the next free one.
  const std::uint64_t now = unix_now();
  std::set<std::string> taken;
  // Every plain keep name for the next minute is taken, so a keep must fall back to the `-2` name.
  for (std::uint64_t t = now; t < now + 60; ++t) {
    taken.insert(fmt::format("state.json.unreadable-{}", t));
    write_text(dir / *taken.rbegin(), "an earlier keep");
  }
  // Lists the keeps made by the case, ignoring the prepared ones.
  const auto kept_names = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename();
      if (name.starts_with("state.json.unreadable-") && !taken.contains(name)) names.insert(name);
    }
    return names;
  };
  struct Case {
    const char* what;
    std::function<void()> place;
    // What the kept file holds: its text or its size; neither when nothing is kept.
    std::optional<std::string> text;
    std::uint64_t size = 0;
  };
  const Case cases[] = {
      {"nothing there", [&] { fs::remove_all(path); }, std::nullopt},
      {"a record", [&] { write_text(path, "record 1"); }, std::nullopt},
      {"a link to what is no record",
       [&] {
         fs::remove(path);
         fs::create_symlink(dir / "elsewhere", path);
       },
       std::nullopt},
      {"damaged", [&] { write_text(path, "{\"products\":[{"); }, "{\"products\":[{"},
      {"past the bound", [&] { sparse_file(path, kHuge); }, std::nullopt, kHuge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's keep so exactly one keep can be counted.
    for (const auto& name : kept_names()) fs::remove_all(dir / name);
    c.place();
    ASSERT_TRUE(files::replace_state_file(path, temp, "record 2", readable, log::target::root).ok());
    EXPECT_EQ(slurp(path), "record 2");
    const auto kept = kept_names();
    // A missing file, a readable record or a link are written over without a keep.
    if (!c.text && c.size == 0) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), 1u);
    const std::string name = *kept.begin();
    std::smatch m;
    // The keep uses a prepared name's seconds with `-2` added, since the plain name was taken.
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(state\.json\.unreadable-(\d+)-2)"))) << name;
    EXPECT_TRUE(taken.contains("state.json.unreadable-" + m[1].str())) << name;
    if (c.text) {
      EXPECT_EQ(slurp(dir / name), *c.text);
    } else {
      // A file past the bound is kept whole, recognised by its size without being read.
      EXPECT_EQ(fs::file_size(dir / name), c.size);
    }
  }
  // A keep never writes over an earlier one.
  for (const auto& name : taken) EXPECT_EQ(slurp(dir / name), "an earlier keep");
}

TEST(Files, AReplacedFileReplacesALinkAtItsNameNeverWritesThroughIt) {
  namespace fs = std::filesystem;
  manager::testing::TempDir dir;
  const fs::path path = dir / "legacy-handoff-ready.json";
  const fs::path temp = files::temp_path(path, "json.tmp");
  // What a planted link points at: a file of the user's, and a name where nothing is yet.
  const fs::path kept = dir / "kept.txt";
  const fs::path nothing = dir / "nothing-here";
  write_text(kept, "the user's own file");
  for (const fs::path& target : {kept, nothing}) {
    SCOPED_TRACE(target.filename().string());
    fs::remove(path);
    fs::create_symlink(target, path);
    // The link itself is replaced: its target keeps its content, and a target that did not exist
    // is not created.
    ASSERT_TRUE(files::replace_file(path, temp, R"({"ready":true})").ok());
    EXPECT_EQ(slurp(kept), "the user's own file");
    EXPECT_FALSE(fs::exists(fs::symlink_status(nothing)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(slurp(path), R"({"ready":true})");
  }
  // A plain file there is replaced as before.
  ASSERT_TRUE(files::replace_file(path, temp, "{}").ok());
  EXPECT_EQ(slurp(path), "{}");
}

TEST(Files, AReplacedFileReplacesAFifoOrAHardLinkAtItsNameNeverWaitsOnOrWritesThroughIt) {
  namespace fs = std::filesystem;
  manager::testing::TempDir dir;
  const fs::path path = dir / "legacy-handoff-ready.json";
  const fs::path temp = files::temp_path(path, "json.tmp");
  // A FIFO nobody reads: the write neither waits for a reader nor goes into it.
  manager::testing::make_fifo(path);
  bool written = false;
  EXPECT_TRUE(manager::testing::returns_without_a_reader(
      path, [&] { written = files::replace_file(path, temp, R"({"ready":true})").ok(); }));
  EXPECT_TRUE(written);
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(slurp(path), R"({"ready":true})");
  // A second name of a file of the user's: that file keeps its content.
  const fs::path kept = dir / "kept.txt";
  write_text(kept, "the user's own file");
  fs::remove(path);
  fs::create_hard_link(kept, path);
  // The hard link is replaced, not written into: each name ends with one link, and the user's file
  // keeps its text.
  ASSERT_TRUE(files::replace_file(path, temp, R"({"ready":true})").ok());
  EXPECT_EQ(slurp(kept), "the user's own file");
  EXPECT_EQ(fs::hard_link_count(kept), 1u);
  EXPECT_EQ(fs::hard_link_count(path), 1u);
  EXPECT_EQ(slurp(path), R"({"ready":true})");
  // A longer file of our own is cut to the new text.
  ASSERT_TRUE(files::replace_file(path, temp, "a much longer text than the next one").ok());
  // Replacing a longer file leaves exactly the new text, with no tail of the old one.
  ASSERT_TRUE(files::replace_file(path, temp, "{}").ok());
  EXPECT_EQ(slurp(path), "{}");
}

TEST(Files, AFailedReplaceLeavesNoTemporaryFileAndTheOldOneAsItWas) {
  namespace fs = std::filesystem;
  manager::testing::TempDir dir;
  const fs::path path = dir / "sign-out.json";
  const fs::path temp = files::temp_path(path, "json.tmp");
  // A folder with something in it stands at the name: the rename over it fails after the
  // temporary file was written.
  fs::create_directories(path / "kept");
  // The rename over the non-empty folder fails after the temporary file was written; that file is
  // removed and the folder is kept.
  EXPECT_FALSE(files::replace_file(path, temp, R"({"ends":[]})").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  EXPECT_TRUE(fs::is_directory(path / "kept"));
}

TEST(Files, AReplacedFileIsOnTheDiskUnderItsNameBeforeTheAnswer) {
  namespace fs = std::filesystem;
  manager::testing::TempDir dir;
  const fs::path path = dir / "settings.json";
  std::vector<std::pair<std::string, fs::path>> steps;
  // The recorder sees each durability step with its path; it is reset to `nullptr` right after, so
  // it sees no other calls.
  files::set_step_recorder_for_tests(
      [&](std::string_view step, const fs::path& where) { steps.emplace_back(std::string(step), where); });
  const auto written = files::replace_file(path, files::temp_path(path, "json.tmp"), "{}");
  files::set_step_recorder_for_tests(nullptr);
  ASSERT_TRUE(written.ok()) << written.error();
  // The data went with the temporary file; its new name counts only once the folder is flushed.
  const std::vector<std::pair<std::string, fs::path>> expected{{"rename", path}, {"flush-folder", dir.path()}};
  // The rename comes first and then the flush of the parent folder, so the new name is on disk
  // before `replace_file` returns.
  EXPECT_EQ(steps, expected);

  // The flushes answer the system's error for what is not there.
  EXPECT_FALSE(files::flush_folder(dir / "missing").ok());
  EXPECT_FALSE(files::flush_file_system(dir / "missing").ok());
  EXPECT_TRUE(files::flush_file_system(dir.path()).ok());
}

}  // namespace
