// The start-up core: the older folder's move, the log, the saved session and the small helpers.
#include <gtest/gtest.h>

#include <array>
#include <chrono>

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
  const auto blank = line.find(' ');
  return line.substr(blank + 7);
}

TEST(Log, LineFormatPadsTheLevel) {
  EXPECT_EQ(log::format_line(17, log::Level::Info, "hi"), "17 INFO  hi\n");
  EXPECT_EQ(log::format_line(17, log::Level::Warn, "hi"), "17 WARN  hi\n");
  EXPECT_EQ(log::format_line(17, log::Level::Error, "hi"), "17 ERROR hi\n");
}

TEST(Log, WritesOnlyOurOwnRecordsAtInfoAndAbove) {
  TempHome home;
  const auto path = paths::log_file_path();
  log::install_file_logger(path);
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
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(message_of(lines[0]), "error 1");
  EXPECT_NE(lines[0].find(" ERROR error 1"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN  warn 2"), std::string::npos);
  EXPECT_NE(lines[2].find(" INFO  info 3"), std::string::npos);
  const auto seconds = std::stoull(lines[2].substr(0, lines[2].find(' ')));
  EXPECT_LE(seconds, unix_now());
  EXPECT_GT(seconds, unix_now() - 60);
}

TEST(Log, UncreatableFileLeavesLoggingOffWithoutFailing) {
  TempHome home;
  // A file where the application folder's parent should be.
  write_text(home.root() / "Library" / "Application Support" / "DarodeVev", "not a folder");
  startup::open_log({});
  log::info(log::target::root, "dropped");
  log::shutdown();
  EXPECT_FALSE(std::filesystem::exists(paths::log_file_path()));
}

class LegacyMoveTest : public ::testing::Test {
 protected:
  std::filesystem::path legacy() const { return paths::legacy_app_dir(); }
  std::filesystem::path current() const { return paths::app_dir(); }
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
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "DarodeVev Manager 0.2.38 starting");
  EXPECT_EQ(lines[1], "moved the Manager's folder from DarodeVev\\RuzuDuzured to DarodeVev\\Manager");
}

TEST_F(LegacyMoveTest, LeavesEverythingWhenBothExistOrTheOldIsAFile) {
  write_text(legacy() / "a", "old");
  write_text(current() / "b", "new");
  EXPECT_EQ(start().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(legacy() / "a"));

  std::filesystem::remove_all(legacy());
  std::filesystem::remove_all(current());
  write_text(legacy(), "a plain file");
  EXPECT_EQ(start().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_regular_file(legacy()));
}

TEST_F(LegacyMoveTest, AFailedRenameIsReportedAndLogged) {
  write_text(legacy() / "a", "old");
  // A link that leads nowhere: nothing can be found at the new name, yet the rename cannot replace it.
  std::filesystem::create_directories(current().parent_path());
  std::filesystem::create_directory_symlink("nowhere", current());
  const auto move = startup::move_legacy_folder();
  EXPECT_TRUE(move.tried);
  ASSERT_TRUE(move.error.has_value());
  EXPECT_EQ(*move.error, "Not a directory (os error 20)");
  EXPECT_TRUE(std::filesystem::exists(legacy() / "a"));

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

TEST(SavedSession, ReadsTheKeychainItemOrStartsSignedOut) {
  struct Case {
    const char* data;
    bool signed_in;
  };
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
    EXPECT_EQ(session::load_saved_session(keychain).has_value(), c.signed_in) << c.data;
  }
  platform::MemoryKeychain empty;
  EXPECT_FALSE(session::load_saved_session(empty).has_value());
}

TEST(AppStateBuild, TakesTheSettingsAndTrimsTheBaseAddress) {
  TempHome home;
  write_text(paths::app_dir() / "settings.json", R"({"auto_update":false,"minimise_to_tray":true,"reporting":false})");
  platform::MemoryKeychain keychain;
  startup::Options options;
  options.base_url = "http://127.0.0.1:9//";
  const auto state = startup::build_app_state(options, keychain);
  EXPECT_EQ(state->base_url, "http://127.0.0.1:9");
  EXPECT_TRUE(state->http_client.config().allow_plain_http);
  EXPECT_FALSE(state->download_client.config().allow_plain_http);
  EXPECT_FALSE(state->apps_state.copy().enabled);
  EXPECT_TRUE(state->tray_on.load());
  EXPECT_FALSE(state->report_state.copy().enabled);
  EXPECT_FALSE(state->session.copy().has_value());
  EXPECT_EQ(state->update_status.copy().status, "idle");
  EXPECT_TRUE(state->update_status.copy().holding);
  EXPECT_EQ(startup::normalise_base_url(startup::kShopBaseUrl), startup::kShopBaseUrl);
}

TEST(Helpers, UnixNowHexLowerAndAppNames) {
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
  ASSERT_TRUE(files::replace_file(path, temp, R"({"ready":true})").ok());
  EXPECT_EQ(slurp(kept), "the user's own file");
  EXPECT_EQ(fs::hard_link_count(kept), 1u);
  EXPECT_EQ(fs::hard_link_count(path), 1u);
  EXPECT_EQ(slurp(path), R"({"ready":true})");
  // A longer file of our own is cut to the new text.
  ASSERT_TRUE(files::replace_file(path, temp, "a much longer text than the next one").ok());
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
  EXPECT_FALSE(files::replace_file(path, temp, R"({"ends":[]})").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  EXPECT_TRUE(fs::is_directory(path / "kept"));
}

}  // namespace
