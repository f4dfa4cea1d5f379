// The pieces of the Linux self-updater: versions, the feed, minisign signatures made by the real
// minisign tool, the secure unpacking of tar.gz packages, and the folder swap.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <array>

#include <fmt/format.h>

#include "platform/linux/updater_parts.h"
#include "support.h"

namespace manager::platform::updater {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::SigningKey;

TEST(UpdaterFeed, TheAddressNamesThisBuildsArchitecture) {
  utsname machine{};
  ASSERT_EQ(::uname(&machine), 0);
  EXPECT_EQ(architecture_word(), std::string_view(machine.machine));
  EXPECT_EQ(fill_endpoint("https://h/shop-manager/macos/{{arch}}/latest.json", "x86_64"),
            "https://h/shop-manager/macos/x86_64/latest.json");
  EXPECT_EQ(fill_endpoint("https://h/{{arch}}/{{arch}}.json", "aarch64"), "https://h/aarch64/aarch64.json");
  EXPECT_EQ(fill_endpoint("https://h/latest.json", "aarch64"), "https://h/latest.json");
}

TEST(UpdaterFeed, VersionsAreOrderedAsSemanticVersions) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  const Case cases[] = {
      {"0.2.39", "0.2.38", true},
      {"0.2.38", "0.2.38", false},
      {"0.2.37", "0.2.38", false},
      {"0.10.0", "0.2.38", true},
      {"1.0.0", "0.2.38", true},
      {"0.3.0", "0.2.38", true},
      {"0.2.39-beta.1", "0.2.38", true},
      {"0.2.38-rc.1", "0.2.38", false},
      {"0.2.38+build.7", "0.2.38", false},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-beta", "1.0.0-alpha.beta", true},
      {"1.0.0-beta.11", "1.0.0-beta.2", true},
      {"1.0.0-rc.1", "1.0.0-beta.11", true},
      {"1.0.0", "1.0.0-rc.1", true},
      {"99999999999999999999999.0.0", "1.0.0", false},  // not a version at all
  };
  for (const auto& c : cases) {
    auto offered = parse_semver(c.offered);
    auto running = parse_semver(c.running);
    ASSERT_TRUE(running) << c.running;
    if (std::string_view(c.offered).starts_with("999")) {
      EXPECT_FALSE(offered);
      continue;
    }
    ASSERT_TRUE(offered) << c.offered << ": " << offered.error();
    EXPECT_EQ(compare(*offered, *running) > 0, c.newer) << c.offered << " against " << c.running;
  }
}

TEST(UpdaterFeed, TextsThatAreNoVersionsAreRefused) {
  for (const char* text : {"", "0.2", "v0.2.39", "01.2.3", "0.2.39-", "0.2.39-01", "0.2.39.1", "1.2.3-a..b", "1.2.3+",
                           "1.2.3-ä", " 0.2.39"}) {
    auto v = parse_semver(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), fmt::format("not a semantic version: {}", text));
  }
}

TEST(UpdaterFeed, TheFeedDocumentIsReadByItsRecord) {
  auto full = read_feed(R"({"version":"0.2.39","notes":"Faster","url":"https://h/p.tar.gz","signature":"c2ln","x":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->version, "0.2.39");
  EXPECT_EQ(full->notes, "Faster");
  EXPECT_EQ(full->url, "https://h/p.tar.gz");
  EXPECT_EQ(full->signature, "c2ln");
  auto bare = read_feed(R"({"version":"0.2.39","notes":null,"url":"u","signature":"s"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->notes);
  for (const char* bad : {R"({"version":"0.2.39","url":"u"})",
                          R"({"version":"0.2.39","version":"1.0.0","url":"u","signature":"s"})", "<html>", ""}) {
    auto r = read_feed(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("the update feed is not readable: ")) << r.error();
  }
}

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    ours_ = new SigningKey(SigningKey::make(dir_->path(), "ours"));
    theirs_ = new SigningKey(SigningKey::make(dir_->path(), "theirs"));
    testing::write_bytes(*dir_ / "package.tar.gz", std::string(70'000, 'p') + "end");
  }
  static void TearDownTestSuite() {
    delete theirs_;
    delete ours_;
    delete dir_;
  }
  static std::string message() { return testing::read_bytes(*dir_ / "package.tar.gz"); }

  static ScratchDir* dir_;
  static SigningKey* ours_;
  static SigningKey* theirs_;
};
ScratchDir* Minisign::dir_ = nullptr;
SigningKey* Minisign::ours_ = nullptr;
SigningKey* Minisign::theirs_ = nullptr;

std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::istringstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string line(const std::string& file, std::size_t index) {
  return lines_of(file).at(index);
}

// The signature file with one line replaced.
std::string with_line(const std::string& file, std::size_t index, const std::string& replacement) {
  auto lines = lines_of(file);
  lines.at(index) = replacement;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(Minisign, BothSignatureFormsOfTheToolVerify) {
  for (const bool legacy : {false, true}) {
    const std::string sig = ours_->sign(*dir_ / "package.tar.gz", "DarodeVev Manager 0.2.39", legacy);
    EXPECT_EQ(sig.substr(sig.find('\n') + 1, 2), legacy ? "RW" : "RU") << "the tool's algorithm marker";
    EXPECT_TRUE(verify_minisign(ours_->pubkey, testing::to_base64(sig), message())) << (legacy ? "Ed" : "ED");
  }
}

TEST_F(Minisign, EveryTamperingIsRefusedAsABadSignature) {
  const std::string sig = ours_->sign(*dir_ / "package.tar.gz", "DarodeVev Manager 0.2.39");
  const std::string other = theirs_->sign(*dir_ / "package.tar.gz", "DarodeVev Manager 0.2.39");
  const std::string resigned = ours_->sign(*dir_ / "package.tar.gz", "another comment");
  std::string changed = message();
  changed[1234] ^= 0x01;
  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    std::string message;
    bool good;
  };
  const Case cases[] = {
      {"one byte of the package changed", ours_->pubkey, sig, changed, false},
      {"a byte added to the package", ours_->pubkey, sig, message() + "x", false},
      {"signed by another key", ours_->pubkey, other, message(), false},
      {"the trusted comment changed", ours_->pubkey, with_line(sig, 2, "trusted comment: DarodeVev Manager 9.9.9"),
       message(), false},
      {"the global signature of another trusted comment", ours_->pubkey, with_line(sig, 3, line(resigned, 3)),
       message(), false},
      {"the untrusted comment changed", ours_->pubkey, with_line(sig, 0, "untrusted comment: anything"), message(),
       true},
      {"a signature that is not a signature file", ours_->pubkey, "not a signature", message(), false},
      {"a key that is not a key file", "bm9uZQ==", sig, message(), false},
  };
  for (const auto& c : cases) {
    const Status verified = verify_minisign(c.pubkey, testing::to_base64(c.signature), c.message);
    EXPECT_EQ(bool(verified), c.good) << c.name;
    if (!verified) {
      const bool named = verified.error().find("signature") != std::string::npos ||
                         verified.error().find("minisign") != std::string::npos;
      EXPECT_TRUE(named) << c.name << ": " << verified.error();
    }
  }
  // The feed may give the signature with line ends of either kind.
  std::string crlf;
  for (const char ch : sig) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(verify_minisign(ours_->pubkey, testing::to_base64(crlf), message()));
}

TEST_F(Minisign, AKeyIdThatDoesNotMatchIsNamed) {
  const std::string other = theirs_->sign(*dir_ / "package.tar.gz", "t");
  const Status verified = verify_minisign(ours_->pubkey, testing::to_base64(other), message());
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().find("not with the update key"), std::string::npos) << verified.error();
}

// ---- packages ------------------------------------------------------------------------------

struct Entry {
  Entry(std::string p, mode_t t, std::string c, mode_t m = 0644, std::string h = {})
      : path(std::move(p)), type(t), content(std::move(c)), mode(m), hardlink(std::move(h)) {}
  std::string path;
  mode_t type;
  std::string content;  // the file's bytes, or the link's target
  mode_t mode;
  std::string hardlink;  // set: a hard link to this name
};

std::string tar_gz(const std::vector<Entry>& entries) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  std::string buffer(1 << 20, '\0');
  std::size_t used = 0;
  archive_write_open_memory(a.get(), buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_filetype(entry.get(), e.type);
    archive_entry_set_perm(entry.get(), e.mode);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), e.content.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry.get(), e.hardlink.c_str());
    if (e.type == AE_IFREG && e.hardlink.empty()) {
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a.get(), entry.get());
    if (e.type == AE_IFREG) archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  archive_write_close(a.get());
  buffer.resize(used);
  return buffer;
}

TEST(UpdaterPackage, AGoodPackageUnpacksWithItsModesAndInnerLinks) {
  ScratchDir dir;
  const auto into = dir / "into";
  fs::create_directory(into);
  const auto before = fs::current_path();
  const Status done = unpack_tar_gz(tar_gz({{"app/", AE_IFDIR, "", 0755},
                                            {"app/bin/run", AE_IFREG, "#!/bin/sh\n", 0755},
                                            {"app/readme", AE_IFREG, "new", 0644},
                                            {"app/current", AE_IFLNK, "bin", 0777}}),
                                    into);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(fs::current_path(), before) << "the working folder is given back";
  EXPECT_EQ(testing::read_bytes(into / "app/readme"), "new");
  EXPECT_NE(fs::status(into / "app/bin/run").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_symlink(into / "app/current"));
  EXPECT_TRUE(fs::exists(into / "app/current/run"));
}

TEST(UpdaterPackage, EntriesThatWouldLandOutsideAreRefused) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  ScratchDir dir;
  const std::string outside = (dir / "outside").string();
  testing::write_bytes(dir / "secret", "kept");
  const std::string secret = (dir / "secret").string();
  const Case cases[] = {
      {"a parent step", {{"../outside", AE_IFREG, "x"}}},
      {"a parent step inside the name", {{"app/../../outside", AE_IFREG, "x"}}},
      {"an absolute name", {{outside, AE_IFREG, "x"}}},
      {"a file through a link that leads out",
       {{"app/", AE_IFDIR, "", 0755}, {"app/out", AE_IFLNK, dir.path().string()}, {"app/out/outside", AE_IFREG, "x"}}},
      {"a hard link to an absolute name", {{"app/", AE_IFDIR, "", 0755}, {"app/h", AE_IFREG, "", 0644, secret}}},
      {"a hard link that steps out", {{"app/", AE_IFDIR, "", 0755}, {"app/h", AE_IFREG, "", 0644, "../secret"}}},
  };
  for (const auto& c : cases) {
    const auto into = dir / "into";
    fs::remove_all(into);
    fs::create_directory(into);
    const Status done = unpack_tar_gz(tar_gz(c.entries), into);
    EXPECT_FALSE(done) << c.name;
    if (!done) {
      EXPECT_TRUE(done.error().starts_with("the update package's entry ")) << c.name << ": " << done.error();
    }
    EXPECT_FALSE(fs::exists(dir / "outside")) << c.name;
    EXPECT_EQ(fs::hard_link_count(secret), 1u) << c.name;
  }
}

TEST(UpdaterPackage, ArchivesThatAreNoPackagesAreRefused) {
  ScratchDir dir;
  fs::create_directory(dir / "into");
  const Status garbage = unpack_tar_gz("this is not gzip at all, not even close to it", dir / "into");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("the update package is not")) << garbage.error();
  const Status empty = unpack_tar_gz(tar_gz({}), dir / "into");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the update package is empty");
}

TEST(UpdaterPackage, TheFolderSwapPutsTheOldFolderBackWhenTheNewOneCannotMoveIn) {
  struct Case {
    const char* name;
    std::vector<bool> renames_fail;  // per rename, in order
    bool ok;
    const char* at_target;  // whose content is at the target afterwards
  };
  const Case cases[] = {
      {"both moves work", {false, false}, true, "new"},
      {"the old folder cannot move aside", {true}, false, "old"},
      {"the new folder cannot move in", {false, true, false}, false, "old"},
      {"nor can the old one move back", {false, true, true}, false, nullptr},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    testing::write_bytes(dir / "program/version", "old");
    testing::write_bytes(dir / "staging/new/version", "new");
    std::size_t call = 0;
    const Rename rename = [&](const fs::path& from, const fs::path& to) {
      const bool fails = call < c.renames_fail.size() && c.renames_fail[call];
      ++call;
      return fails ? std::make_error_code(std::errc::permission_denied) : system_rename(from, to);
    };
    const Status done = replace_folder(dir / "program", dir / "staging/new", dir / "staging/previous", rename);
    EXPECT_EQ(bool(done), c.ok) << c.name;
    EXPECT_EQ(call, c.renames_fail.size()) << c.name;
    if (c.at_target != nullptr) {
      EXPECT_EQ(testing::read_bytes(dir / "program/version"), c.at_target) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(dir / "program")) << c.name;
      EXPECT_EQ(testing::read_bytes(dir / "staging/previous/version"), "old") << c.name << ": the old one is kept";
      EXPECT_NE(done.error().find("kept at"), std::string::npos) << done.error();
    }
  }
}

// The names beside the program folder, so a test can see that nothing was left behind.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UpdaterPackage, InstallingReplacesTheProgramFolderAndLeavesNothingBeside) {
  ScratchDir dir;
  testing::write_bytes(dir / "DarodeVev Manager/version", "0.2.38");
  testing::write_bytes(dir / "DarodeVev Manager/only-in-old", "x");
  const Status done =
      install_package(tar_gz({{"Manager 0.2.39/", AE_IFDIR, "", 0755}, {"Manager 0.2.39/version", AE_IFREG, "0.2.39"}}),
                      dir / "DarodeVev Manager");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(testing::read_bytes(dir / "DarodeVev Manager/version"), "0.2.39");
  EXPECT_FALSE(fs::exists(dir / "DarodeVev Manager/only-in-old"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"DarodeVev Manager"});
}

TEST(UpdaterPackage, APackageWithoutOneTopLevelFolderLeavesTheProgramAlone) {
  const std::vector<Entry> packages[] = {
      {{"version", AE_IFREG, "0.2.39"}},
      {{"a/", AE_IFDIR, "", 0755}, {"b/", AE_IFDIR, "", 0755}},
      {{"link", AE_IFLNK, "/"}},
  };
  for (const auto& entries : packages) {
    ScratchDir dir;
    testing::write_bytes(dir / "program/version", "0.2.38");
    const Status done = install_package(tar_gz(entries), dir / "program");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "the update package does not hold exactly one top-level folder");
    EXPECT_EQ(testing::read_bytes(dir / "program/version"), "0.2.38");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"program"});
  }
  ScratchDir dir;
  const Status missing = install_package(tar_gz({{"a/", AE_IFDIR, "", 0755}}), dir / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("is not there"), std::string::npos);
}

}  // namespace
}  // namespace manager::platform::updater
