// The pieces of the Linux self-updater: versions, the feed, minisign signatures made by the real
// minisign tool, the secure unpacking of tar.gz packages, and the folder swap.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <array>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/files.h"
#include "platform/linux/updater_parts.h"
#include "support.h"

namespace manager::platform::updater {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::SigningKey;

// The expected architecture comes from uname's machine field of the running kernel, not from a
// constant. fill_endpoint replaces every "{{arch}}" occurrence, and a template without the
// placeholder passes through unchanged.
TEST(UpdaterFeed, TheAddressNamesThisBuildsArchitecture) {
  utsname machine{};
  ASSERT_EQ(::uname(&machine), 0);
  EXPECT_EQ(architecture_word(), std::string_view(machine.machine));
  EXPECT_EQ(fill_endpoint("https://h/shop-manager/macos/{{arch}}/latest.json", "x86_64"),
            "https://h/shop-manager/macos/x86_64/latest.json");
  EXPECT_EQ(fill_endpoint("https://h/{{arch}}/{{arch}}.json", "aarch64"), "https://h/aarch64/aarch64.json");
  EXPECT_EQ(fill_endpoint("https://h/latest.json", "aarch64"), "https://h/latest.json");
}

// Only compare(...) > 0 counts as newer, so an equal version is not an update, and neither is one
// that differs only in build metadata after '+'. Pre-release order follows semantic-versioning
// precedence: "beta.11" beats "beta.2" because numeric identifiers compare as numbers,
// "alpha.beta" beats "alpha.1" because an alphanumeric identifier ranks above a numeric one, and
// "1.0.0" beats "1.0.0-rc.1".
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
  // The running version must always parse. An offered text starting with "999" marks the one case
  // with an oversized major number, which parse_semver must refuse rather than compare.
  for (const auto& c : cases) {
    auto offered = parse_semver(c.offered);
    auto running = parse_semver(c.running);
    ASSERT_TRUE(running) << c.running;
    if (std::string_view(c.offered).starts_with("999")) {
      EXPECT_FALSE(offered);
      continue;
    }
    ASSERT_TRUE(offered) << c.offered << ": " << offered.error();
    // Only the sign of compare's result is used, so any positive value means the offered version
    // is newer.
    EXPECT_EQ(compare(*offered, *running) > 0, c.newer) << c.offered << " against " << c.running;
  }
}

// The refused texts cover a missing patch part, a "v" prefix, leading zeros in a numeric part
// ("01.2.3" and pre-release "01"), empty pre-release or build suffixes, an empty identifier
// ("a..b"), a fourth part, a non-ASCII identifier and leading whitespace. Each error repeats the
// text verbatim after a fixed prefix, even when the text is empty.
TEST(UpdaterFeed, TextsThatAreNoVersionsAreRefused) {
  for (const char* text : {"", "0.2", "v0.2.39", "01.2.3", "0.2.39-", "0.2.39-01", "0.2.39.1", "1.2.3-a..b", "1.2.3+",
                           "1.2.3-ä", " 0.2.39"}) {
    auto v = parse_semver(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), fmt::format("not a semantic version: {}", text));
  }
}

// read_feed keeps the four known fields and ignores unknown keys such as "x". A JSON null for
// notes leaves the optional empty. A missing signature, a duplicated key, non-JSON and empty input
// are all refused under one common error prefix.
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

// The two keys and the package are made once for the whole suite rather than per test. The raw
// pointers live from SetUpTestSuite to TearDownTestSuite and are deleted in reverse order of
// creation, so both keys go before the scratch folder they were made in.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    ours_ = new SigningKey(SigningKey::make(dir_->path(), "ours"));
    theirs_ = new SigningKey(SigningKey::make(dir_->path(), "theirs"));
    // The package is filler bytes, not a real archive, because signature checks only see bytes. It
    // must be longer than 1234 bytes for the tampering test, which flips that byte.
    testing::write_bytes(*dir_ / "package.tar.gz", std::string(70'000, 'p') + "end");
  }
  static void TearDownTestSuite() {
    delete theirs_;
    delete ours_;
    delete dir_;
  }
  // Re-reads the package from disk on every call, so each case gets a fresh, unmodified copy to
  // alter.
  static std::string message() { return testing::read_bytes(*dir_ / "package.tar.gz"); }

  static ScratchDir* dir_;
  static SigningKey* ours_;
  static SigningKey* theirs_;
};
ScratchDir* Minisign::dir_ = nullptr;
SigningKey* Minisign::ours_ = nullptr;
SigningKey* Minisign::theirs_ = nullptr;

// Splits on '\n' only. A final line without a newline is still kept, and a trailing newline adds
// no empty last element.
std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::istringstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// at() throws std::out_of_range when the line is missing, so a signature with fewer lines than
// expected fails the test loudly instead of reading past the end.
std::string line(const std::string& file, std::size_t index) {
  return lines_of(file).at(index);
}

// The signature file with one line replaced.
std::string with_line(const std::string& file, std::size_t index, const std::string& replacement) {
  // Rebuilds the file with '\n' after every line, including the last, whatever line end the input
  // ended with.
  auto lines = lines_of(file);
  lines.at(index) = replacement;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The tool's signature file is four lines: untrusted comment, signature, trusted comment and
// global signature. The first two characters of the signature line mark the algorithm: "RW" for
// the legacy form and "RU" otherwise. Both forms must verify and return the trusted comment text.
TEST_F(Minisign, BothSignatureFormsOfTheToolVerify) {
  for (const bool legacy : {false, true}) {
    const std::string sig = ours_->sign(*dir_ / "package.tar.gz", "DarodeVev Manager 0.2.39", legacy);
    EXPECT_EQ(sig.substr(sig.find('\n') + 1, 2), legacy ? "RW" : "RU") << "the tool's algorithm marker";
    // verify_minisign takes the signature base64-encoded, as the feed carries it, and on success
    // returns the trusted comment.
    const auto comment = verify_minisign(ours_->pubkey, testing::to_base64(sig), message());
    ASSERT_TRUE(comment) << (legacy ? "Ed" : "ED") << ": " << comment.error();
    EXPECT_EQ(*comment, "DarodeVev Manager 0.2.39");
  }
}

// A trusted comment is taken only if it is exactly the product name, one space and the offered
// version, and only if that version is newer than the running 0.2.38. Matching is on the exact
// text, so "0.2.39+build.2" against "0.2.39" fails either way round. An older signed release
// offered under a higher number, extra spaces, another product's name and the tool's default
// comment are all refused with the same prefix.
TEST(SignedRelease, OnlyTheOfferedReleaseOfThisProductAboveTheRunningOneIsTaken) {
  const struct Case {
    const char* comment;
    const char* offered;
    bool taken;
  } cases[] = {
      {"DarodeVev Manager 0.2.39", "0.2.39", true},
      {"DarodeVev Manager 1.0.0-rc.1", "1.0.0-rc.1", true},
      {"DarodeVev Manager 0.2.30", "0.2.99", false},  // an old release replayed under a newer number
      {"DarodeVev Manager 0.2.30", "9.9.9", false},
      {"DarodeVev Manager 0.2.39", "0.2.40", false},
      {"DarodeVev Manager 0.2.38", "0.2.38", false},  // names what runs: no step up
      {"DarodeVev Manager 0.2.37", "0.2.37", false},
      {"DarodeVev Manager 0.2.39+build.2", "0.2.39", false},
      {"DarodeVev Manager 0.2.39", "0.2.39+build.2", false},
      {"0.2.39", "0.2.39", false},                   // no product named
      {"DarodeVev Helper 0.2.39", "0.2.39", false},  // another product signed with the same key
      {"DarodeVev Manager  0.2.39", "0.2.39", false},
      {"DarodeVev Manager 0.2.39 ", "0.2.39", false},
      {"timestamp:1700000000\tfile:update.tar.gz\thashed", "0.2.39", false},  // the tool's default
  };
  for (const auto& c : cases) {
    const Status taken = check_signed_release(c.comment, "DarodeVev Manager", c.offered, "0.2.38");
    EXPECT_EQ(bool(taken), c.taken) << c.comment << " offered as " << c.offered;
    if (!taken) {
      EXPECT_TRUE(taken.error().starts_with("the update's signature is for ")) << taken.error();
    }
  }
  // A long comment is shown cut.
  const Status long_one = check_signed_release(std::string(5000, 'x'), "DarodeVev Manager", "0.2.39", "0.2.38");
  ASSERT_FALSE(long_one);
  EXPECT_LT(long_one.error().size(), 300u) << long_one.error();
}

// Three real signatures of one package: ours with the product comment, another key's with the same
// comment, and ours with a different comment. The last one's global-signature line is spliced into
// the first, to check that a trusted comment is bound to its own global signature.
TEST_F(Minisign, EveryTamperingIsRefusedAsABadSignature) {
  const std::string sig = ours_->sign(*dir_ / "package.tar.gz", "DarodeVev Manager 0.2.39");
  const std::string other = theirs_->sign(*dir_ / "package.tar.gz", "DarodeVev Manager 0.2.39");
  const std::string resigned = ours_->sign(*dir_ / "package.tar.gz", "another comment");
  std::string changed = message();
  // Flipping one bit at a fixed offset changes the package without changing its length.
  changed[1234] ^= 0x01;
  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    std::string message;
    bool good;
  };
  // Only the untrusted comment may change, since it lies outside the signed data. Every other case
  // must fail, and its error must mention "signature" or "minisign".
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
    const auto verified = verify_minisign(c.pubkey, testing::to_base64(c.signature), c.message);
    EXPECT_EQ(bool(verified), c.good) << c.name;
    if (!verified) {
      const bool named = verified.error().find("signature") != std::string::npos ||
                         verified.error().find("minisign") != std::string::npos;
      EXPECT_TRUE(named) << c.name << ": " << verified.error();
    }
  }
  // The feed may give the signature with line ends of either kind.
  std::string crlf;
  // Rewrites each '\n' as "\r\n" before base64-encoding, so the parser must accept CRLF line ends
  // as well.
  for (const char ch : sig) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(verify_minisign(ours_->pubkey, testing::to_base64(crlf), message()));
}

// The key id in the other key's signature differs from our public key's id. The error must name
// this case specifically, not report only a bad signature.
TEST_F(Minisign, AKeyIdThatDoesNotMatchIsNamed) {
  const std::string other = theirs_->sign(*dir_ / "package.tar.gz", "t");
  const auto verified = verify_minisign(ours_->pubkey, testing::to_base64(other), message());
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().find("not with the update key"), std::string::npos) << verified.error();
}

// ---- packages ------------------------------------------------------------------------------

struct Entry {
  // One tar member. type is an AE_IF* file type and mode its permission bits. content is a regular
  // file's data or a symbolic link's target, and a non-empty hardlink makes the entry a hard link
  // to that earlier name.
  Entry(std::string p, mode_t t, std::string c, mode_t m = 0644, std::string h = {})
      : path(std::move(p)), type(t), content(std::move(c)), mode(m), hardlink(std::move(h)) {}
  std::string path;
  mode_t type;
  std::string content;  // the file's bytes, or the link's target
  mode_t mode;
  std::string hardlink;  // set: a hard link to this name
};

// Builds a gzip-compressed, restricted-pax tar in memory with libarchive. The output buffer is
// fixed at 1 MiB and then trimmed to the bytes actually written, so test packages must stay small.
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
    // A symbolic link carries its target in the header, not as data.
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), e.content.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry.get(), e.hardlink.c_str());
    // Only a regular file that is not a hard link declares a content size; a hard-link entry is
    // written with none.
    if (e.type == AE_IFREG && e.hardlink.empty()) {
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a.get(), entry.get());
    // A hard-link entry has empty content here, so this writes zero bytes for it.
    if (e.type == AE_IFREG) archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  // Closing flushes the gzip trailer and sets used to the final length, which the resize below
  // relies on.
  archive_write_close(a.get());
  buffer.resize(used);
  return buffer;
}

// A valid package holds folders, an executable, a link to a sibling folder, links that climb with
// ".." but stay inside, a link with redundant "." parts, and a hard link. The test also checks
// that the working folder is unchanged after unpacking.
TEST(UpdaterPackage, AGoodPackageUnpacksWithItsModesAndInnerLinks) {
  ScratchDir dir;
  const auto into = dir / "into";
  fs::create_directory(into);
  const auto before = fs::current_path();
  const Status done = unpack_tar_gz(tar_gz({{"app/", AE_IFDIR, "", 0755},
                                            {"app/bin/run", AE_IFREG, "#!/bin/sh\n", 0755},
                                            {"app/readme", AE_IFREG, "new", 0644},
                                            {"app/current", AE_IFLNK, "bin", 0777},
                                            {"app/lib/", AE_IFDIR, "", 0755},
                                            {"app/lib/run", AE_IFLNK, "../bin/run", 0777},
                                            {"app/lib/here", AE_IFLNK, "./../lib/./", 0777},
                                            {"app/also-readme", AE_IFREG, "", 0644, "app/readme"}}),
                                    into, dir.path());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(fs::current_path(), before) << "the working folder is given back";
  EXPECT_EQ(testing::read_bytes(into / "app/readme"), "new");
  // The 0755 mode from the archive survives, so the owner-execute bit is set.
  EXPECT_NE(fs::status(into / "app/bin/run").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_symlink(into / "app/current"));
  // Resolving through "app/current" reaches a file, showing that the target "bin" is read relative
  // to the link's own folder.
  EXPECT_TRUE(fs::exists(into / "app/current/run"));
  EXPECT_EQ(testing::read_bytes(into / "app/lib/run"), "#!/bin/sh\n");
  // readme and its hard link also-readme are two names for one file, so its link count is 2.
  EXPECT_EQ(fs::hard_link_count(into / "app/readme"), 2u);
}

// Every case must fail with the entry error prefix and write nothing at dir/outside. The secret
// file outside "into" must keep a link count of 1, so no hard link to it was made.
TEST(UpdaterPackage, EntriesThatWouldLandOutsideAreRefused) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  ScratchDir dir;
  // The absolute-name case uses this real path beside "into", so a wrongly unpacked entry would
  // land exactly where the check looks.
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
  // The target folder is emptied and remade for each case, so a file left by one case cannot
  // affect the next.
  for (const auto& c : cases) {
    const auto into = dir / "into";
    fs::remove_all(into);
    fs::create_directory(into);
    const Status done = unpack_tar_gz(tar_gz(c.entries), into, dir.path());
    EXPECT_FALSE(done) << c.name;
    if (!done) {
      EXPECT_TRUE(done.error().starts_with("the update package's entry ")) << c.name << ": " << done.error();
    }
    EXPECT_FALSE(fs::exists(dir / "outside")) << c.name;
    EXPECT_EQ(fs::hard_link_count(secret), 1u) << c.name;
  }
}

// Links are read against the package's top-level folder, which becomes the program folder; the
// link's own folder is counted, and a ".." after a named part (which may be a link) is refused.
TEST(UpdaterPackage, LinksThatCouldLeadOutOfTheProgramFolderAreRefusedBeforeAnythingIsWritten) {
  // Worked examples, counting from the link's folder with "app" as the top. "app/bin/up" -> ".."
  // reaches "app" and is allowed, while "app/bin/out" -> "../../x" leaves it. "app/etc" ->
  // "../app" is refused because it first passes above "app". "sub/.." is refused because ".."
  // follows a named part. "./app/./d/e" -> "../x" resolves to app/x and is allowed.
  const struct Case {
    const char* link;
    const char* target;
    bool made;
  } cases[] = {
      {"app/etc", "/etc", false},           {"app/etc", "..", false},          {"app/etc", "../app", false},
      {"app/bin/up", "..", true},           {"app/bin/lib", "../lib/x", true}, {"app/bin/out", "../../x", false},
      {"app/a/b/out", "../../../x", false}, {"app/a/b/in", "../../x", true},   {"app/d/e", "sub/../../x", false},
      {"app/d/e", "sub/..", false},         {"app/d/e", "./x//y", true},       {"./app/./d/e", "../x", true},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const auto into = dir / "into";
    fs::create_directory(into);
    // "app/last" comes after the link, so its absence after a refusal shows unpacking stopped at
    // that entry.
    const Status done = unpack_tar_gz(tar_gz({{"app/", AE_IFDIR, "", 0755},
                                              {"app/first", AE_IFREG, "x"},
                                              {c.link, AE_IFLNK, c.target, 0777},
                                              {"app/last", AE_IFREG, "x"}}),
                                      into, dir.path());
    EXPECT_EQ(bool(done), c.made) << c.link << " -> " << c.target;
    if (!done) {
      EXPECT_EQ(done.error(), fmt::format("the update package's entry {} was not unpacked: it is a link whose target "
                                          "is absolute or could lead out of the program folder",
                                          c.link));
      EXPECT_FALSE(fs::exists(into / "app/last")) << "refused before the entries after it";
    }
  }
}

// These are two distinct failures: bytes that are not gzip get a "not ..." message, and a
// well-formed archive with no entries is refused as empty.
TEST(UpdaterPackage, ArchivesThatAreNoPackagesAreRefused) {
  ScratchDir dir;
  fs::create_directory(dir / "into");
  const Status garbage = unpack_tar_gz("this is not gzip at all, not even close to it", dir / "into", dir.path());
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("the update package is not")) << garbage.error();
  const Status empty = unpack_tar_gz(tar_gz({}), dir / "into", dir.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the update package is empty");
}

// The names beside the program folder, so a test can see that nothing was left behind.
std::vector<std::string> names_in(const fs::path& folder) {
  // Sorted because directory_iterator gives no defined order.
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The durable steps an install takes, in order, with the paths' last names.
class StepLog {
 public:
  // Installs a process-wide recorder in files for this object's lifetime, and the destructor
  // clears it so later tests record nothing. The mutex guards steps_ between the recorder and
  // steps().
  StepLog() {
    files::set_step_recorder_for_tests([this](std::string_view step, const fs::path& path) {
      std::lock_guard lock(mutex_);
      steps_.push_back(fmt::format("{} {}", step, path.filename().string()));
    });
  }
  ~StepLog() { files::set_step_recorder_for_tests(nullptr); }
  // The recorder captures this, so the log must not be copied; deleting the copy operations also
  // suppresses the implicit moves.
  StepLog(const StepLog&) = delete;
  StepLog& operator=(const StepLog&) = delete;
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  // mutable so the const steps() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

// Expected order: flush the unpacked new program, exchange it with the program folder, flush the
// parent folder, flush the staging "unpacked" folder, then remove the staging folder. The new
// program's top-level name may differ from the program folder's.
TEST(UpdaterPackage, InstallingFlushesTheNewProgramSwapsItInFlushesTheSwapAndOnlyThenRemovesTheOldOne) {
  ScratchDir dir;
  testing::write_bytes(dir / "DarodeVev Manager/version", "0.2.38");
  testing::write_bytes(dir / "DarodeVev Manager/only-in-old", "x");
  StepLog log;
  std::vector<std::string> seen_at_swap;
  // Snapshots the log at the moment of the swap, then performs the real exchange, so seen_at_swap
  // shows exactly which steps came before it.
  const Exchange watched = [&](const fs::path& a, const fs::path& b) {
    seen_at_swap = log.steps();
    return system_exchange(a, b);
  };
  const Status done =
      install_package(tar_gz({{"Manager 0.2.39/", AE_IFDIR, "", 0755}, {"Manager 0.2.39/version", AE_IFREG, "0.2.39"}}),
                      dir / "DarodeVev Manager", watched);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(testing::read_bytes(dir / "DarodeVev Manager/version"), "0.2.39");
  EXPECT_FALSE(fs::exists(dir / "DarodeVev Manager/only-in-old"));
  // After success only the program folder remains in the parent; the hidden staging folder is
  // gone.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"DarodeVev Manager"});

  EXPECT_EQ(seen_at_swap, std::vector<std::string>{"flush-fs Manager 0.2.39"})
      << "the new program is on the disk first";
  const auto steps = log.steps();
  // Exactly five steps. steps[0] is the flush already seen at the swap.
  ASSERT_EQ(steps.size(), 5u) << fmt::format("{}", fmt::join(steps, "; "));
  EXPECT_EQ(steps[1], "exchange DarodeVev Manager");
  EXPECT_EQ(steps[2], fmt::format("flush-folder {}", dir.path().filename().string())) << "the program's folder";
  EXPECT_EQ(steps[3], "flush-folder unpacked") << "where the earlier program went";
  EXPECT_TRUE(steps[4].starts_with("remove .DarodeVev Manager.update-")) << steps[4];
}

// The exchange errors are injected. invalid_argument and function_not_supported are reported as
// the lack of a one-step swap, and device_or_resource_busy as a failed swap. In every case the old
// version stays and the staging folder is cleared, so only "program" remains.
TEST(UpdaterPackage, ASwapThatCannotBeMadeLeavesTheOldProgramAndNothingBeside) {
  const struct Case {
    const char* name;
    std::errc error;
    const char* says;
  } cases[] = {
      {"a file system without an exchanging rename", std::errc::invalid_argument,
       "cannot swap two folders in one step, so the update was not installed"},
      {"a kernel without it", std::errc::function_not_supported, "cannot swap two folders in one step"},
      {"a busy folder", std::errc::device_or_resource_busy, "could not swap the new program in for "},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    testing::write_bytes(dir / "program/version", "0.2.38");
    // Returns the error without touching the disk, as a refused exchanging rename would.
    const Exchange refuses = [&](const fs::path&, const fs::path&) { return std::make_error_code(c.error); };
    const Status done = install_package(tar_gz({{"new/", AE_IFDIR, "", 0755}, {"new/version", AE_IFREG, "0.2.39"}}),
                                        dir / "program", refuses);
    ASSERT_FALSE(done) << c.name;
    EXPECT_NE(done.error().find(c.says), std::string::npos) << c.name << ": " << done.error();
    EXPECT_EQ(testing::read_bytes(dir / "program/version"), "0.2.38") << c.name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"program"}) << c.name;
  }
}

// The package root must be exactly one folder. A lone file, two folders and a lone link are each
// refused with the same message, and the program is left untouched. A program folder that does not
// exist is refused separately.
TEST(UpdaterPackage, APackageWithoutOneTopLevelFolderLeavesTheProgramAlone) {
  const std::vector<Entry> packages[] = {
      {{"version", AE_IFREG, "0.2.39"}},
      {{"a/", AE_IFDIR, "", 0755}, {"b/", AE_IFDIR, "", 0755}},
      {{"link", AE_IFLNK, "elsewhere"}},
  };
  for (const auto& entries : packages) {
    ScratchDir dir;
    testing::write_bytes(dir / "program/version", "0.2.38");
    // Uses install_package's default exchange.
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

// remove_leftovers deletes only real folders whose name is a dot, the program folder's name,
// ".update-" and a suffix like "a1B2c3", and it returns their paths. A name with more after the
// suffix, a file, a link (whose target must survive) and another program's folder are kept.
TEST(UpdaterPackage, LeftoversAreOnlyTheProgramsOwnStagingFolders) {
  ScratchDir dir;
  testing::write_bytes(dir / "DarodeVev Manager/version", "0.2.39");
  testing::write_bytes(dir / ".DarodeVev Manager.update-a1B2c3/unpacked/DarodeVev Manager/version", "0.2.38");
  testing::write_bytes(dir / ".DarodeVev Manager.update-Zz9Yy8/unpacked/half", "x");
  // Not an install's: another program's, a name that only looks alike, a file, and a link whose
  // target must not be emptied.
  testing::write_bytes(dir / ".Other.update-a1B2c3/kept", "x");
  testing::write_bytes(dir / ".DarodeVev Manager.update-a1B2c3-copy/kept", "x");
  testing::write_bytes(dir / ".DarodeVev Manager.update-file99", "x");
  testing::write_bytes(dir / "elsewhere/kept", "x");
  fs::create_directory_symlink(dir / "elsewhere", dir / ".DarodeVev Manager.update-link00");

  const auto removed = remove_leftovers(dir / "DarodeVev Manager");
  ASSERT_TRUE(removed) << removed.error();
  std::vector<std::string> names;
  // The order of the removed paths is not relied on, so the names are sorted before comparing.
  for (const auto& path : *removed) names.push_back(path.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".DarodeVev Manager.update-Zz9Yy8", ".DarodeVev Manager.update-a1B2c3"}));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".DarodeVev Manager.update-a1B2c3-copy", ".DarodeVev Manager.update-file99",
                                      ".DarodeVev Manager.update-link00", ".Other.update-a1B2c3", "DarodeVev Manager",
                                      "elsewhere"}));
  EXPECT_TRUE(fs::exists(dir / "elsewhere/kept"));
  EXPECT_EQ(testing::read_bytes(dir / "DarodeVev Manager/version"), "0.2.39");

  // With no program folder, a staging folder may hold the only program there is: it stays.
  ScratchDir bare;
  testing::write_bytes(bare / ".DarodeVev Manager.update-a1B2c3/previous/version", "0.2.38");
  // With the program folder missing, remove_leftovers still succeeds but removes nothing.
  const auto none = remove_leftovers(bare / "DarodeVev Manager");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fs::exists(bare / ".DarodeVev Manager.update-a1B2c3/previous/version"));
}

}  // namespace
}  // namespace manager::platform::updater
