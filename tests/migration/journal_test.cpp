// legacy-migration.json: its exact form on disk, the reading rules and their two fixed messages,
// and writes that fail without touching the journal already there.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../support/temp_home.h"
#include "lib/files.h"
#include "migration/journal.h"

namespace manager::migration {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempHome;
using testing::write_text;

// Proof fields are at, version and exe_hash, in that order, matching kSampleText. complete is left
// false.
Journal sample() {
  Journal journal;
  journal.started = 1700000000;
  journal.products = {"tarnelwx-x-plane-12", "tarnelwx-msfs-2020"};
  journal.verified["tarnelwx-x-plane-12"] = Proof{1700000100, "2.4.1", "9f86d081"};
  journal.verified["tarnelwx-msfs-2020"] = Proof{1700000050, "1.0", "e3b0c442"};
  journal.guided_account = "pilot@example.com";
  return journal;
}

// This is the exact on-disk form. It uses two-space indentation and the fixed key order started,
// products, verified, complete, guided_account. Proofs are sorted by key, so msfs comes before
// x-plane, and the text has no trailing newline.
constexpr const char* kSampleText = R"({
  "started": 1700000000,
  "products": [
    "tarnelwx-x-plane-12",
    "tarnelwx-msfs-2020"
  ],
  "verified": {
    "tarnelwx-msfs-2020": {
      "at": 1700000050,
      "version": "1.0",
      "exe_hash": "e3b0c442"
    },
    "tarnelwx-x-plane-12": {
      "at": 1700000100,
      "version": "2.4.1",
      "exe_hash": "9f86d081"
    }
  },
  "complete": false,
  "guided_account": "pilot@example.com"
})";

// This is what Journal{} serialises to: zero start, empty lists, complete false and a null
// guided_account.
constexpr const char* kDefaultText = R"({
  "started": 0,
  "products": [],
  "verified": {},
  "complete": false,
  "guided_account": null
})";

TEST(Journal, IsWrittenInItsExactFormAndReadBack) {
  TempHome home;
  ASSERT_TRUE(write_journal(sample()).ok());
  // The write goes through legacy-migration.tmp, which must be gone once it succeeds.
  EXPECT_EQ(slurp(home.app_dir() / "legacy-migration.json"), kSampleText);
  EXPECT_FALSE(fs::exists(home.app_dir() / "legacy-migration.tmp"));
  auto read = read_journal();
  ASSERT_TRUE(read.ok()) << read.error();
  // journal_text produces the same bytes that write_journal puts on disk, so reading and
  // re-serialising is lossless for this sample.
  EXPECT_EQ(journal_text(*read), kSampleText);

  ASSERT_TRUE(write_journal(Journal{}).ok());
  EXPECT_EQ(slurp(home.app_dir() / "legacy-migration.json"), kDefaultText);
}

TEST(Journal, WithoutAFileIsTheDefaultOne) {
  TempHome home;
  auto read = read_journal();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(journal_text(*read), kDefaultText);
  // A missing journal reads as the default, and reading does not create the application folder.
  EXPECT_FALSE(fs::exists(home.app_dir())) << "reading creates nothing";
}

// Each case runs in a fresh home. Accepted text is written back, so the comparison checks the
// normalised form. started, products, verified and complete are required, while guided_account may
// be absent or null. Extra keys are dropped. Duplicate keys are refused at any depth. The array
// form takes four or five positional values. A leading UTF-8 byte-order mark is skipped, and
// anything after the record is refused.
TEST(Journal, ReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    // The journal as it is written back, or none when the text must be refused as unreadable.
    std::optional<std::string> written;
  };
  const std::string plain = R"({"started":5,"products":["a"],"verified":{},"complete":true,"guided_account":"x@y.z"})";
  const std::string plain_written = R"({
  "started": 5,
  "products": [
    "a"
  ],
  "verified": {},
  "complete": true,
  "guided_account": "x@y.z"
})";
  const std::string unguided_written = R"({
  "started": 5,
  "products": [
    "a"
  ],
  "verified": {},
  "complete": true,
  "guided_account": null
})";
  const Case cases[] = {
      {"an empty file", "", std::nullopt},
      {"only white space", " \n\t ", std::nullopt},
      {"an empty object", "{}", std::nullopt},
      {"the whole record", plain, plain_written},
      {"white space around it", "\n " + plain + " \n", plain_written},
      {"no guided account", R"({"started":5,"products":["a"],"verified":{},"complete":true})", unguided_written},
      {"a null guided account", R"({"complete":true,"guided_account":null,"verified":{},"products":["a"],"started":5})",
       unguided_written},
      {"an extra key is dropped",
       R"({"started":5,"products":["a"],"verified":{},"complete":true,"guided_account":"x@y.z","old":[1,{"k":2}]})",
       plain_written},
      {"the array form", R"([5,["a"],{},true,"x@y.z"])", plain_written},
      {"the array form without its fifth value", R"([5,["a"],{},true])", unguided_written},
      {"the array form without complete", R"([5,["a"],{}])", std::nullopt},
      {"the array form with a sixth value", R"([5,["a"],{},true,null,1])", std::nullopt},
      {"started given twice", R"({"started":5,"started":6,"products":["a"],"verified":{},"complete":true})",
       std::nullopt},
      {"a key given twice inside a proof",
       R"({"started":5,"products":[],"verified":{"a":{"at":1,"at":2,"version":"1","exe_hash":"h"}},"complete":false})",
       std::nullopt},
      {"no started", R"({"products":["a"],"verified":{},"complete":true})", std::nullopt},
      {"no products", R"({"started":5,"verified":{},"complete":true})", std::nullopt},
      {"no verified", R"({"started":5,"products":["a"],"complete":true})", std::nullopt},
      {"no complete", R"({"started":5,"products":["a"],"verified":{}})", std::nullopt},
      {"a negative start", R"({"started":-1,"products":[],"verified":{},"complete":false})", std::nullopt},
      {"a fractional start", R"({"started":1.5,"products":[],"verified":{},"complete":false})", std::nullopt},
      {"a start as text", R"({"started":"5","products":[],"verified":{},"complete":false})", std::nullopt},
      {"a product that is not text", R"({"started":5,"products":[1],"verified":{},"complete":false})", std::nullopt},
      {"complete as text", R"({"started":5,"products":[],"verified":{},"complete":"true"})", std::nullopt},
      {"a proof without its digest",
       R"({"started":5,"products":[],"verified":{"a":{"at":1,"version":"1"}},"complete":false})", std::nullopt},
      {"a null proof", R"({"started":5,"products":[],"verified":{"a":null},"complete":false})", std::nullopt},
      {"text after the record", plain + " x", std::nullopt},
      {"a second record after it", plain + plain, std::nullopt},
      {"a NUL and bytes after the record", plain + std::string("\0GARBAGE", 8), std::nullopt},
      {"a byte-order mark before the record", "\xef\xbb\xbf" + plain, plain_written},
      {"not JSON", "started=5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    const fs::path path = home.app_dir() / "legacy-migration.json";
    write_text(path, c.text);
    auto read = read_journal();
    // Every refusal gives the same fixed message and leaves the file's bytes untouched.
    if (!c.written) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), "Migration record is unreadable; the old Manager has been kept.");
      EXPECT_EQ(slurp(path), c.text) << "an unreadable journal is left as it is";
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_TRUE(write_journal(*read).ok());
    EXPECT_EQ(slurp(path), *c.written);
  }
}

// Proof keys are written in byte order: "B" (0x42) before "a" (0x61) before "b" (0x62). Each
// proof's fields are rewritten as at, version, exe_hash whatever order they were read in.
TEST(Journal, ProofsAreWrittenBackInByteOrder) {
  TempHome home;
  write_text(home.app_dir() / "legacy-migration.json",
             R"({"started":1,"products":[],"complete":false,"verified":{)"
             R"("b":{"exe_hash":"2","version":"v","at":2},"B":{"at":3,"version":"v","exe_hash":"3"},)"
             R"("a":{"at":1,"version":"v","exe_hash":"1"}}})");
  auto read = read_journal();
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(write_journal(*read).ok());
  const std::string text = slurp(home.app_dir() / "legacy-migration.json");
  EXPECT_LT(text.find("\"B\""), text.find("\"a\""));
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  // A nested proof is indented four spaces and its fields six.
  EXPECT_NE(text.find(R"("b": {
      "at": 2,
      "version": "v",
      "exe_hash": "2"
    })"),
            std::string::npos);
}

// A path that exists but cannot be read as a file gives the "could not be read" message. This is
// distinct from the "unreadable" message for bad content.
TEST(Journal, AFileThatCannotBeReadIsAnErrorNotTheDefault) {
  TempHome home;
  fs::create_directories(home.app_dir() / "legacy-migration.json");
  auto read = read_journal();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Migration record could not be read; the old Manager has been kept.");
  // So is one past the bound the Manager reads, unread and left as it was.
  fs::remove(home.app_dir() / "legacy-migration.json");
  { std::ofstream{home.app_dir() / "legacy-migration.json"}; }
  fs::resize_file(home.app_dir() / "legacy-migration.json", files::kMostStateFileBytes + 1);
  read = read_journal();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Migration record could not be read; the old Manager has been kept.");
  // The size check refuses the file without reading it and leaves its size as it was.
  EXPECT_EQ(fs::file_size(home.app_dir() / "legacy-migration.json"), files::kMostStateFileBytes + 1);
}

// write_journal writes the .tmp file first and then renames it over the journal. A failure at
// either step must leave the old journal's bytes in place.
TEST(Journal, AFailedWriteLeavesTheJournalAsItWas) {
  TempHome home;
  const fs::path path = home.app_dir() / "legacy-migration.json";
  ASSERT_TRUE(write_journal(sample()).ok());

  // The temporary file's name is taken by a folder: the new journal cannot even be written.
  fs::create_directories(home.app_dir() / "legacy-migration.tmp" / "held");
  Journal next = sample();
  next.complete = true;
  auto written = write_journal(next);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), files::errno_text(EISDIR));
  EXPECT_EQ(slurp(path), kSampleText);
  EXPECT_EQ(journal_text(*read_journal()), kSampleText);

  // A stale temporary file from an earlier failure is simply replaced by the next write.
  fs::remove_all(home.app_dir() / "legacy-migration.tmp");
  // A leftover .tmp file with half a record is overwritten, renamed into place and no longer
  // exists afterwards.
  write_text(home.app_dir() / "legacy-migration.tmp", "{\"half\":");
  ASSERT_TRUE(write_journal(next).ok());
  EXPECT_TRUE(read_journal()->complete);
  EXPECT_FALSE(fs::exists(home.app_dir() / "legacy-migration.tmp"));
}

// A link at either name is replaced by a regular file, never followed. The user's file keeps its
// text, and the dangling target is never created.
TEST(Journal, ALinkAtTheTemporaryNameOrAtTheJournalIsReplacedNeverWrittenThrough) {
  TempHome home;
  const fs::path path = home.app_dir() / "legacy-migration.json";
  const fs::path temp = home.app_dir() / "legacy-migration.tmp";
  // What a planted link points at: a file of the user's, and a name where nothing is yet.
  const fs::path kept = home.root() / "kept.txt";
  const fs::path nothing = home.root() / "nothing-here";
  for (const fs::path& link : {temp, path}) {
    for (const fs::path& target : {kept, nothing}) {
      SCOPED_TRACE(link.filename().string() + " -> " + target.filename().string());
      // Each of the four link/target combinations starts from a clean state, with neither name
      // present and the user's file rewritten.
      fs::remove(path);
      fs::remove(temp);
      fs::remove(nothing);
      write_text(kept, "the user's own file");
      fs::create_directories(link.parent_path());
      fs::create_symlink(target, link);

      ASSERT_TRUE(write_journal(sample()).ok());
      EXPECT_EQ(slurp(kept), "the user's own file");
      EXPECT_FALSE(fs::exists(fs::symlink_status(nothing)));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
      EXPECT_EQ(slurp(path), kSampleText);
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    }
  }
}

TEST(Journal, ARenameThatFailsLeavesWhatStandsAtTheJournalsName) {
  TempHome home;
  const fs::path path = home.app_dir() / "legacy-migration.json";
  // The journal's name is taken by a folder with something in it: the new journal is written
  // beside it, and the rename over it fails.
  write_text(path / "held.txt", "kept");
  auto written = write_journal(sample());
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), files::errno_text(EISDIR));
  EXPECT_EQ(slurp(path / "held.txt"), "kept");
  // The failed write takes its temporary file away, and nothing is taken for the journal.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.app_dir() / "legacy-migration.tmp")));
  // The folder still stands at the journal's name, so reading fails rather than answering the
  // default.
  EXPECT_EQ(read_journal().error(), "Migration record could not be read; the old Manager has been kept.");
}

TEST(Journal, AFolderThatCannotBeMadeIsTheSystemsText) {
  TempHome home;
  // "Library" is a file, so the application folder cannot be made below it.
  write_text(home.root() / "Library", "not a folder");
  auto written = write_journal(sample());
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), files::errno_text(ENOTDIR));
}

}  // namespace
}  // namespace manager::migration
