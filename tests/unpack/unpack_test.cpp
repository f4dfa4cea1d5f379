// The unpacker end to end: real archives in, the destination folder checked after.
#include "install/unpack/unpack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/placement/place.h"
#include "lib/log.h"
#include "support.h"

namespace {

using namespace unpack_test;
using namespace std::string_literals;
using manager::install::is_placeable_name;
using manager::install::remove_path;
using manager::install::unpack_product_archive;
using manager::install::UnpackOptions;

using Tree = std::map<std::string, std::string>;

// What a user's destination holds before each install.
const Tree kBefore = {{"Existing", "<dir>"}, {"Existing/keep.txt", "keep"}};

Tree with(Tree tree, const Tree& more) {
  tree.insert(more.begin(), more.end());
  return tree;
}

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dest / "Existing");
    write_file(dest / "Existing/keep.txt", "keep");
  }

  manager::Result<std::vector<std::string>> unpack(const fs::path& archive, std::string_view slug = "product",
                                                   const UnpackOptions& progress = {}) {
    return unpack_product_archive(archive, dest, slug, cancel, progress);
  }

  fs::path python_zip(std::string_view name) {
    const fs::path path = work / (std::string(name) + ".zip");
    EXPECT_TRUE(make_python_zip(name, path));
    return path;
  }

  // Builds `files` under the work folder and zips them with Info-ZIP.
  fs::path info_zip(const Tree& files, const std::vector<std::string>& top = {"pkg"}) {
    const fs::path src = work / "src";
    fs::remove_all(src);
    fs::create_directories(src);
    make_tree(src, files);
    std::vector<std::string> command = {"zip", "-qr", (work / "made.zip").string()};
    command.insert(command.end(), top.begin(), top.end());
    fs::remove(work / "made.zip");
    EXPECT_EQ(run_tool(src, command), 0);
    return work / "made.zip";
  }

  TempDir dir;
  fs::path dest = dir / "X-Plane 12" / "Custom Scenery";
  fs::path work = [this] {
    fs::create_directories(dir / "work");
    return dir / "work";
  }();
  std::atomic<bool> cancel{false};
};

// --- the table: archive -> outcome ------------------------------------------------------------------

struct Outcome {
  const char* archive;  // a make_zips.py case
  std::vector<std::string> placed;
  std::string error;  // empty when the install succeeds
  Tree added;         // what lands in the destination
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.archive;
}

class UnpackOutcome : public Unpack, public ::testing::WithParamInterface<Outcome> {};

TEST_P(UnpackOutcome, LeavesTheDestinationAsExpected) {
  const Outcome& o = GetParam();
  auto placed = unpack(python_zip(o.archive));
  if (o.error.empty()) {
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_EQ(*placed, o.placed);
  } else {
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error(), o.error);
  }
  // No staging folder and no set-aside item is ever left behind.
  EXPECT_EQ(list_tree(dest), with(kBefore, o.added));
}

const std::string kUnsafe = "the archive contains an unsafe path (";
const std::string kUnsafeEnd = "), so nothing was installed";
const std::string kWillNotPlace = "the archive contains a name the Manager will not place (";
const std::string kClaims = "the archive claims to unpack to more than the Manager will write";
const std::string kNotUtf8 = "the archive contains a name that is not valid UTF-8 (";
const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD, as the message shows a byte that is not UTF-8
const std::string kReadArchive = "could not read the archive: ";
const std::string kNoName = "the archive contains a file with no name of its own (";
const std::string kFileAtFolder = "the archive contains a file where another entry needs a folder (";
const std::string kThroughLink = "the archive contains a path through a link (";
const std::string kLeadsOut = "its target leads out of its folder";
std::string link_refused(std::string_view entry, std::string_view why) {
  return "the archive contains a link the Manager will not place (" + std::string(entry) + ": " + std::string(why) +
         kUnsafeEnd;
}
std::string local_differs(std::string_view entry, std::string_view what) {
  return "the local header of " + std::string(entry) + " differs from its directory record (" + std::string(what) + ")";
}
const Tree kAlphaBeta = {{"pkg", "<dir>"}, {"pkg/a.txt", "alpha"}, {"pkg/b.txt", "beta"}};
std::string end_records_differ(std::string_view what) {
  return "this is not a zip the Manager can read: the ZIP64 end of central directory record differs from the end "
         "of central directory record (" +
         std::string(what) + ")";
}
const Tree kZip64Entry = {{"pkg", "<dir>"}, {"pkg/zip64.txt", "zip64"}};
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Archives, UnpackOutcome,
    ::testing::Values(
        Outcome{"absolute", {}, kUnsafe + "/etc/evil.txt" + kUnsafeEnd, {}},
        Outcome{"climb", {}, kUnsafe + "pkg/../../evil.txt" + kUnsafeEnd, {}},
        Outcome{"parent-first", {}, kUnsafe + "../evil.txt" + kUnsafeEnd, {}},
        Outcome{"nul", {}, kUnsafe + "pkg/a\0b.txt"s + kUnsafeEnd, {}},
        Outcome{"backslash", {}, kWillNotPlace + "pkg\\a.txt)", {}},
        Outcome{"staging-prefix", {}, kWillNotPlace + ".darodevev-staging-x)", {}},
        Outcome{"replaced-prefix", {}, kWillNotPlace + ".darodevev-replaced-pkg)", {}},
        Outcome{"dot-folder-only", {}, "the archive holds nothing to place", {}},
        Outcome{"file-at-top-itself", {}, kNoName + "pkg/.." + kUnsafeEnd, {}},
        Outcome{"file-under-file", {}, kFileAtFolder + "pkg/a" + kUnsafeEnd, {}},
        Outcome{"file-at-folder", {}, kFileAtFolder + "pkg/./a" + kUnsafeEnd, {}},
        Outcome{"climb-to-prefix", {}, kWillNotPlace + ".darodevev-staging-x)", {}},
        Outcome{"link-absolute", {}, link_refused("pkg/l", "its target is absolute"), {}},
        Outcome{"link-empty", {}, link_refused("pkg/l", "its target is empty"), {}},
        Outcome{"link-nul", {}, link_refused("pkg/l", "its target holds a NUL"), {}},
        Outcome{"link-long", {}, link_refused("pkg/l", "its target is too long"), {}},
        Outcome{"link-4095",
                {"pkg"},
                "",
                {{"pkg", "<dir>"}, {"pkg/a.txt", "a"}, {"pkg/l", "-> " + repeated("./", 2045) + "a.txt"}}},
        Outcome{"link-4096", {}, link_refused("pkg/l", "its target is too long"), {}},
        Outcome{"link-climbs", {}, link_refused("pkg/sub/l", kLeadsOut), {}},
        Outcome{"link-other-item", {}, link_refused("pkg/l", kLeadsOut), {}},
        Outcome{"link-out-and-back", {}, link_refused("pkg/l", kLeadsOut), {}},
        Outcome{"link-at-top-out", {}, link_refused("current", kLeadsOut), {}},
        Outcome{"link-through-link-climb", {}, link_refused("pkg/l", kLeadsOut), {}},
        Outcome{
            "link-inflates-long", {}, "could not unpack pkg/l: the entry's data is longer than its declared size", {}},
        Outcome{"through-link", {}, kThroughLink + "pkg/l/evil.txt" + kUnsafeEnd, {}},
        Outcome{"link-then-file", {}, kThroughLink + "pkg/./a" + kUnsafeEnd, {}},
        Outcome{"link-twice", {}, kThroughLink + "pkg/a" + kUnsafeEnd, {}},
        Outcome{"empty", {}, "the archive is empty", {}},
        Outcome{"entries-250001", {}, "the archive has more entries than the Manager will unpack", {}},
        // 250,000 entries pass the count and are refused by their declared 244 GiB, unextracted.
        Outcome{"entries-250000", {}, kClaims, {}}, Outcome{"declared-200gib-and-1", {}, kClaims, {}},
        Outcome{"declared-wraps", {}, kClaims, {}},
        // "./" entries are written like any other, so their sizes count too.
        Outcome{"dot-slash-big", {}, kClaims, {}}, Outcome{"dot-only-big", {}, kClaims, {}},
        // A name flagged as UTF-8 that is not could never be found again by its recorded name.
        Outcome{"utf8-flag-bad-top", {}, kNotUtf8 + "Caf" + kReplacement + "/a.txt" + kUnsafeEnd, {}},
        Outcome{"utf8-flag-bad-inner", {}, kNotUtf8 + "pkg/caf" + kReplacement + ".txt" + kUnsafeEnd, {}},
        // Exactly 200 GiB passes the limit; the data behind it is a single byte.
        Outcome{"declared-200gib",
                {},
                "could not unpack pkg/a.bin: the entry's data is shorter than its declared size",
                {}},
        Outcome{"bad-crc", {}, "could not unpack pkg/a.txt: Invalid checksum", {}},
        Outcome{
            "longer-stored", {}, "could not unpack pkg/a.txt: the entry's data is longer than its declared size", {}},
        Outcome{
            "longer-deflated", {}, "could not unpack pkg/a.txt: the entry's data is longer than its declared size", {}},
        Outcome{"shorter-deflated",
                {},
                "could not unpack pkg/a.txt: the entry's data is shorter than its declared size",
                {}},
        Outcome{"cut-deflated", {}, "could not unpack pkg/a.txt: the entry's compressed data ends early", {}},
        Outcome{"bad-deflate", {}, "could not unpack pkg/a.txt: invalid deflate data (invalid block type)", {}},
        Outcome{"bzip2",
                {},
                "could not read the archive: pkg/a.txt uses a compression method the Manager cannot read (bzip2, "
                "method 12)",
                {}},
        Outcome{
            "lzma",
            {},
            "could not read the archive: pkg/a.txt uses a compression method the Manager cannot read (LZMA, method 14)",
            {}},
        // An entry lands at its resolved path, whatever its path begins with.
        Outcome{"dot-slash-only",
                {"product"},
                "",
                {{"product", "<dir>"}, {"product/a.txt", "a"}, {"product/b", "<dir>"}, {"product/b/c.txt", "c"}}},
        Outcome{"dot-slash-merge",
                {"lost", "pkg"},
                "",
                {{"pkg", "<dir>"}, {"pkg/x.txt", "x"}, {"pkg/y.txt", "y"}, {"lost", "<dir>"}, {"lost/z.txt", "z"}}},
        Outcome{"dot-slash-mixed",
                {"product"},
                "",
                {{"product", "<dir>"},
                 {"product/Aircraft", "<dir>"},
                 {"product/Aircraft/a.txt", "a"},
                 {"product/Scenery", "<dir>"},
                 {"product/Scenery/b.txt", "b"},
                 {"product/top.txt", "t"}}},
        Outcome{"climb-across",
                {"Aircraft", "Scenery"},
                "",
                {{"Aircraft", "<dir>"},
                 {"Aircraft/a.txt", "a"},
                 {"Aircraft/c.txt", "c"},
                 {"Scenery", "<dir>"},
                 {"Scenery/b.txt", "b"}}},
        // Links land as links, after the files; a link at the top wraps the archive like a file.
        Outcome{"links-inside",
                {"pkg"},
                "",
                {{"pkg", "<dir>"},
                 {"pkg/lib", "<dir>"},
                 {"pkg/lib/plugin.so.1", "elf"},
                 {"pkg/lib/plugin.so", "-> plugin.so.1"},
                 {"pkg/Fw.framework", "<dir>"},
                 {"pkg/Fw.framework/Versions", "<dir>"},
                 {"pkg/Fw.framework/Versions/A", "<dir>"},
                 {"pkg/Fw.framework/Versions/A/Fw", "macho"},
                 {"pkg/Fw.framework/Versions/Current", "-> A"},
                 {"pkg/Fw.framework/Fw", "-> Versions/Current/Fw"},
                 {"pkg/sub", "<dir>"},
                 {"pkg/sub/up", "-> .././lib/"},
                 {"pkg/sub/item", "-> .."},
                 {"pkg/dangling", "-> not-there"}}},
        Outcome{"link-at-top",
                {"product"},
                "",
                {{"product", "<dir>"},
                 {"product/pkg", "<dir>"},
                 {"product/pkg/a.txt", "a"},
                 {"product/current", "-> pkg"}}},
        Outcome{"inner-climb", {"pkg"}, "", {{"pkg", "<dir>"}, {"pkg/top.txt", "top"}, {"pkg/here.txt", "here"}}},
        Outcome{"file-beside-folder",
                {"product"},
                "",
                {{"product", "<dir>"},
                 {"product/readme.txt", "read me"},
                 {"product/pkg", "<dir>"},
                 {"product/pkg/a.txt", "a"}}},
        Outcome{"folders-order",
                {"B", "_", "a", "b"},
                "",
                {{"B", "<dir>"},
                 {"B/2.txt", "2"},
                 {"_", "<dir>"},
                 {"_/4.txt", "4"},
                 {"a", "<dir>"},
                 {"a/3.txt", "3"},
                 {"b", "<dir>"},
                 {"b/1.txt", "1"}}},
        Outcome{"zip64-end", {"pkg"}, "", {{"pkg", "<dir>"}, {"pkg/a.txt", "abc"}}},
        // Entries that share their bytes are refused before anything is written, whatever names
        // their records give; so are local headers that tell another story than their records.
        Outcome{"one-header-40-names", {}, kReadArchive + local_differs("pkg/k01", "name"), {}},
        Outcome{"one-header-40-records", {}, kReadArchive + "the entries pkg/k00 and pkg/k00 overlap", {}},
        Outcome{"header-inside-data", {}, kReadArchive + "the entries pkg/a.bin and pkg/b.bin overlap", {}},
        Outcome{"renamed-record", {}, kReadArchive + local_differs("pkg/b.txt", "name"), {}},
        Outcome{"local-method", {}, kReadArchive + local_differs("pkg/a.txt", "compression method"), {}},
        Outcome{"local-size", {}, kReadArchive + local_differs("pkg/a.txt", "size"), {}},
        Outcome{"local-compressed", {}, kReadArchive + local_differs("pkg/a.txt", "compressed size"), {}},
        Outcome{"local-encrypted", {}, kReadArchive + local_differs("pkg/a.txt", "encryption"), {}},
        // The names compared are the ones each record means: a Unicode Path field in either record
        // that names another file is a different name, whatever the raw bytes and the flags say.
        Outcome{"unicode-path-central", {}, kReadArchive + local_differs("pkg/evil.sh", "name"), {}},
        Outcome{"unicode-path-central-flagged", {}, kReadArchive + local_differs("pkg/evil.sh", "name"), {}},
        Outcome{"unicode-path-local", {}, kReadArchive + local_differs("pkg/good.txt", "name"), {}},
        Outcome{"unicode-path-cp437-local", {"pkg"}, "", {{"pkg", "<dir>"}, {"pkg/caf\xc3\xa9.txt", "c"}}},
        Outcome{"unicode-path-same", {"pkg"}, "", {{"pkg", "<dir>"}, {"pkg/a.txt", "a"}}},
        Outcome{"utf8-flag-local-only", {"pkg"}, "", {{"pkg", "<dir>"}, {"pkg/caf\xc3\xa9.txt", "c"}}},
        // A classic end record beside the ZIP64 one: its real values must be the ZIP64 record's,
        // each field on its own, or unzip reads another directory than the one placed.
        Outcome{"classic-end-ones", {"pkg"}, "", kZip64Entry}, Outcome{"classic-end-same", {"pkg"}, "", kZip64Entry},
        Outcome{"classic-end-same-offset", {"pkg"}, "", kZip64Entry},
        Outcome{"classic-end-other-directory", {}, end_records_differ("central directory size"), {}},
        Outcome{"classic-end-other-offset", {}, end_records_differ("central directory offset"), {}},
        Outcome{"classic-end-other-size", {}, end_records_differ("central directory size"), {}},
        Outcome{"classic-end-other-count", {}, end_records_differ("entry count"), {}},
        // A data descriptor in any of its forms, the next entry right behind it; one cut short by
        // the next local header (a signed one needs 16 bytes, an unsigned one 12) is an overlap.
        Outcome{"descriptor-unsigned", {"pkg"}, "", kAlphaBeta}, Outcome{"descriptor-signed", {"pkg"}, "", kAlphaBeta},
        Outcome{"descriptor-zip64", {"pkg"}, "", kAlphaBeta},
        Outcome{"descriptor-signed-cut", {}, kReadArchive + "the entries pkg/a.txt and pkg/b.txt overlap", {}},
        Outcome{"descriptor-cut", {}, kReadArchive + "the entries pkg/a.txt and pkg/b.txt overlap", {}}),
    [](const ::testing::TestParamInfo<Outcome>& param) {
      std::string name = param.param.archive;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// --- before anything is opened ----------------------------------------------------------------------

TEST_F(Unpack, RefusesASlugItCouldNotPlace) {
  const fs::path archive = python_zip("folders-order");
  for (const char* slug : {"", ".", "..", "a/b", "a\\b", ".darodevev-staging-x", ".darodevev-replaced-"}) {
    auto placed = unpack(archive, slug);
    ASSERT_FALSE(placed.ok()) << slug;
    EXPECT_EQ(placed.error(), "not a usable product name");
  }
  EXPECT_EQ(list_tree(dest), kBefore);
}

TEST_F(Unpack, SaysWhyItCannotOpenTheArchive) {
  auto missing = unpack(work / "missing.zip");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "could not open " + (work / "missing.zip").string() + ": No such file or directory (os error 2)");

  write_file(work / "text.zip", "not a zip at all");
  auto text = unpack(work / "text.zip");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "this is not a zip the Manager can read: no end of central directory record was found");
  EXPECT_EQ(list_tree(dest), kBefore);
}

// Two complete archives from Info-ZIP, one behind the other: the last one is what unzip, bsdtar and
// Python's zipfile show, and where its end record claims a comment of a byte that the file lacks,
// the first one must not be unpacked in its place.
TEST_F(Unpack, UnpacksOnlyTheLastOfTwoJoinedArchivesAndNothingWhenItsEndRecordDoesNotFit) {
  const std::string first = read_file(info_zip({{"pkg/first.txt", "first"}}));
  const std::string last = read_file(info_zip({{"other/last.txt", "last"}}, {"other"}));
  write_file(work / "joined.zip", first + last);
  auto placed = unpack(work / "joined.zip");
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(*placed, std::vector<std::string>{"other"});
  EXPECT_EQ(list_tree(dest), with(kBefore, {{"other", "<dir>"}, {"other/last.txt", "last"}}));

  fs::remove_all(dest / "other");
  write_file(work / "joined.zip", first + with_comment_length(last, 1));
  placed = unpack(work / "joined.zip");
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error(),
            "this is not a zip the Manager can read: the comment of the end of central directory record runs past "
            "the end of the file");
  EXPECT_EQ(list_tree(dest), kBefore);
}

TEST_F(Unpack, SaysWhyItCannotCreateTheDestination) {
  write_file(dir / "a-file", "in the way");
  const fs::path blocked = dir / "a-file" / "Custom Scenery";
  auto placed = unpack_product_archive(python_zip("folders-order"), blocked, "product", cancel);
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error(), "could not create " + blocked.string() + ": Not a directory (os error 20)");
}

// What the scan refuses, it refuses before writing anything: a destination that was not there is
// still not there.
TEST_F(Unpack, RefusesBeforeCreatingTheDestination) {
  for (const char* archive : {"link-4096", "link-climbs", "through-link", "file-under-file"}) {
    SCOPED_TRACE(archive);
    const fs::path fresh = dir / "X-Plane 12" / archive;
    auto placed = unpack_product_archive(python_zip(archive), fresh, "product", cancel);
    ASSERT_FALSE(placed.ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(fresh)));
  }
}

TEST_F(Unpack, RefusesEncryptedArchivesFromRealToolsAndKeepsTheDestination) {
  make_tree(work, {{"pkg/a.txt", "secret"}});
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"zip", "-qr", "-P", "pw", "enc.zip", "pkg"},
        std::vector<std::string>{"7z", "a", "-tzip", "-ppw", "-mem=AES256", "enc.zip", "pkg"}}) {
    fs::remove(work / "enc.zip");
    ASSERT_EQ(run_tool(work, command), 0);
    auto placed = unpack(work / "enc.zip");
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error(), "could not read the archive: pkg/a.txt is encrypted") << command[0];
    EXPECT_EQ(list_tree(dest), kBefore);
  }
}

// --- what lands -------------------------------------------------------------------------------------

// What the usual tools write, in the forms they take: data descriptors (zip -fd, bsdtar, and zip and
// Python writing to a pipe, with ZIP64 fields in the local headers), forced ZIP64 records, stored
// and deflated data, names with and without the UTF-8 flag.
TEST_F(Unpack, PlacesWhatRealToolsWrite) {
  const Tree files = {{"pkg/text.txt", text_bytes(300'000, 31)},
                      {"pkg/random.bin", random_bytes(60'000, 32)},
                      {"pkg/empty.txt", ""},
                      {"pkg/sub/zeros.dat", std::string(200'000, '\0')},
                      {"pkg/caf\xc3\xa9/\xc3\xbcn\xc3\xaf.txt", "unicode"}};
  make_tree(work, files);
  const std::string python_to_pipe = std::string(UNPACK_PYTHON) +
                                     " -c 'import os, sys, zipfile\n"
                                     "with zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                                     "  for root, dirs, names in os.walk(\"pkg\"):\n"
                                     "    for n in dirs + names: z.write(os.path.join(root, n))' | cat >out.zip";
  struct Maker {
    const char* what;
    std::vector<std::string> command;
  };
  const std::vector<Maker> makers = {
      {"Info-ZIP", {"zip", "-qr", "out.zip", "pkg"}},
      {"Info-ZIP with data descriptors", {"zip", "-qr", "-fd", "out.zip", "pkg"}},
      {"Info-ZIP forced ZIP64", {"zip", "-qr", "-fz", "out.zip", "pkg"}},
      {"Info-ZIP stored", {"zip", "-qr0", "out.zip", "pkg"}},
      {"Info-ZIP to a pipe", {"sh", "-c", "zip -qr - pkg | cat >out.zip"}},
      {"bsdtar", {"env", "LC_ALL=C.UTF-8", "bsdtar", "-a", "-cf", "out.zip", "pkg"}},
      {"bsdtar in the C locale", {"env", "LC_ALL=C", "bsdtar", "-a", "-cf", "out.zip", "pkg"}},
      {"bsdtar stored", {"bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf", "out.zip", "pkg"}},
      {"7-Zip", {"7z", "a", "-tzip", "out.zip", "pkg"}},
      {"7-Zip Deflate64", {"7z", "a", "-tzip", "-mm=Deflate64", "out.zip", "pkg"}},
      {"7-Zip stored", {"7z", "a", "-tzip", "-mx=0", "out.zip", "pkg"}},
      {"Python", {UNPACK_PYTHON, "-m", "zipfile", "-c", "out.zip", "pkg"}},
      {"Python to a pipe", {"sh", "-c", python_to_pipe}},
  };
  Tree expected = with(kBefore, files);
  for (const char* folder : {"pkg", "pkg/sub", "pkg/caf\xc3\xa9"}) expected[folder] = "<dir>";
  for (const Maker& maker : makers) {
    SCOPED_TRACE(maker.what);
    fs::remove(work / "out.zip");
    ASSERT_EQ(run_tool(work, maker.command), 0);
    fs::remove_all(dest / "pkg");
    auto placed = unpack(work / "out.zip");
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_EQ(*placed, std::vector<std::string>{"pkg"});
    EXPECT_EQ(list_tree(dest), expected);
  }
}

// --- every entry at its place ------------------------------------------------------------------------

// An entry as Python's zipfile reads it: 'f' file, 'd' folder, 'l' link (its data is the target).
struct Listed {
  char kind;
  std::string name;
  std::string data;
};

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::vector<Listed> parse_listing(const std::string& text) {
  std::vector<Listed> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    out.push_back({line[0], from_hex(line.substr(tab1 + 1, tab2 - tab1 - 1)), from_hex(line.substr(tab2 + 1))});
  }
  return out;
}

// A path read as the tools read it: empty and "." parts are nothing, ".." goes up one.
std::string resolved(std::string_view name) {
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/') {
      part += name[i];
      continue;
    }
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// What must hold after every successful unpack: each entry of the archive is at its resolved place
// (the last one, where a path comes twice), a file byte for byte, a link with its stored target,
// and every place lies below a name that was placed, so that uninstall finds it.
void expect_every_entry_at_its_place(const std::vector<Listed>& entries, const fs::path& dest, const std::string& slug,
                                     const std::vector<std::string>& placed) {
  ASSERT_FALSE(entries.empty());
  bool wrapped = placed == std::vector<std::string>{slug};
  for (const Listed& entry : entries) {
    const std::string place = resolved(entry.name);
    if (!place.empty() && place.substr(0, place.find('/')) == slug) wrapped = false;
  }
  std::map<std::string, const Listed*> last;
  for (const Listed& entry : entries) {
    if (const std::string place = resolved(entry.name); !place.empty()) last[place] = &entry;
  }
  for (const auto& [place, entry] : last) {
    SCOPED_TRACE(entry->name);
    const std::string top = place.substr(0, place.find('/'));
    if (!wrapped) {
      EXPECT_NE(std::find(placed.begin(), placed.end(), top), placed.end());
    }
    const fs::path at = wrapped ? dest / slug / place : dest / place;
    const fs::file_status status = fs::symlink_status(at);
    switch (entry->kind) {
      case 'd': EXPECT_TRUE(fs::is_directory(status)); break;
      case 'l':
        ASSERT_TRUE(fs::is_symlink(status));
        EXPECT_EQ(fs::read_symlink(at).string(), entry->data);
        break;
      default: {
        ASSERT_TRUE(fs::is_regular_file(status));
        EXPECT_EQ(read_file(at), entry->data);
      }
    }
  }
}

// A product as its maker keeps it: a plugin whose .xpl is a link to its library, and a framework
// whose Versions/Current and top name are links; zipped by every tool here, as they are usually
// typed, among them bsdtar inside the product's folder, which names every entry "./...".
TEST_F(Unpack, PlacesEveryEntryOfRealArchivesAtItsPlace) {
  const fs::path product = work / "Product";
  make_tree(product, {{"Aircraft/Plane/plane.acf", "acf"},
                      {"Aircraft/Plane/plugins/p/lin_x64/plugin.so.1", text_bytes(3000, 7)},
                      {"Aircraft/Plane/plugins/p/mac_x64/Fw.framework/Versions/A/Fw", "macho"},
                      {"Aircraft/Plane/liveries/", ""}});
  const fs::path plugins = product / "Aircraft/Plane/plugins/p";
  fs::create_symlink("plugin.so.1", plugins / "lin_x64/plugin.xpl");
  fs::create_directory_symlink("A", plugins / "mac_x64/Fw.framework/Versions/Current");
  fs::create_symlink("Versions/Current/Fw", plugins / "mac_x64/Fw.framework/Fw");
  struct Maker {
    const char* what;
    fs::path cwd;
    std::vector<std::string> command;
    bool keeps_links;
  };
  const std::vector<Maker> makers = {
      {"bsdtar from inside", work, {"sh", "-c", "cd Product && bsdtar -a -cf ../0.zip ."}, true},
      {"bsdtar", product, {"bsdtar", "-a", "-cf", "../1.zip", "Aircraft"}, true},
      {"Info-ZIP with links", product, {"zip", "-qry", "../2.zip", "Aircraft"}, true},
      {"Info-ZIP with links from inside", work, {"sh", "-c", "cd Product && zip -qry ../3.zip ."}, true},
      {"Info-ZIP following links", product, {"zip", "-qr", "../4.zip", "Aircraft"}, false},
      {"7-Zip with links", product, {"7z", "a", "-tzip", "-snl", "../5.zip", "Aircraft"}, true},
      {"Python", product, {UNPACK_PYTHON, "-m", "zipfile", "-c", "../6.zip", "Aircraft"}, false},
  };
  std::vector<std::string> list = {UNPACK_PYTHON, UNPACK_MAKE_ZIPS, "--list"};
  for (std::size_t i = 0; i < makers.size(); ++i) {
    ASSERT_EQ(run_tool(makers[i].cwd, makers[i].command), 0) << makers[i].what;
    list.push_back(std::to_string(i) + ".zip");
  }
  ASSERT_EQ(run_tool(work, list), 0);
  for (std::size_t i = 0; i < makers.size(); ++i) {
    const Maker& maker = makers[i];
    SCOPED_TRACE(maker.what);
    const fs::path out = work / (std::to_string(i) + ".zip");
    fs::remove_all(dest / "Aircraft");
    auto placed = unpack(out, "the-product");
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_EQ(*placed, std::vector<std::string>{"Aircraft"});
    expect_every_entry_at_its_place(parse_listing(read_file(out.string() + ".list")), dest, "the-product", *placed);
    const fs::path xpl = dest / "Aircraft/Plane/plugins/p/lin_x64/plugin.xpl";
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(xpl)), maker.keeps_links);
    EXPECT_EQ(read_file(xpl), read_file(plugins / "lin_x64/plugin.so.1"));
    EXPECT_EQ(read_file(dest / "Aircraft/Plane/plugins/p/mac_x64/Fw.framework/Fw"), "macho");
    // Nothing else beside the placed name and what was there before.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 2);
  }
}

// Names drawn at random from plain, ".", ".." and empty parts, some written twice: every archive is
// either placed with each entry at its place, or refused with the destination untouched.
TEST_F(Unpack, PlacesEveryEntryOfCraftedNamesAtItsPlaceOrNothing) {
  constexpr int kSeeds = 40;
  ASSERT_EQ(run_tool(work, {UNPACK_PYTHON, UNPACK_MAKE_ZIPS, "random-names-" + std::to_string(kSeeds), "."}), 0);
  int placed_count = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " of make_zips.py random-names");
    const fs::path archive = work / (std::to_string(seed) + ".zip");
    auto placed = unpack(archive, "the-product");
    if (!placed.ok()) {
      EXPECT_EQ(list_tree(dest), kBefore) << placed.error();
      continue;
    }
    ++placed_count;
    expect_every_entry_at_its_place(parse_listing(read_file(archive.string() + ".list")), dest, "the-product", *placed);
    for (const std::string& item : *placed) fs::remove_all(dest / item);
    EXPECT_EQ(list_tree(dest), kBefore);
  }
  std::cout << "random names: " << placed_count << " of " << kSeeds << " archives placed\n";
}

// An entry may need any number of new folders at once: 1,100 here, in a path well within the
// system's length limit, from Info-ZIP without folder entries (-D) and from Python's zipfile, which
// writes none either; on one thread and on four, which may make the same folders at once.
TEST_F(Unpack, PlacesAnEntryThatNeedsMoreThanAThousandNewFoldersOnAnyNumberOfThreads) {
  const std::string deep = "pkg/" + repeated("d/", 1100);
  ASSERT_EQ(run_tool(work, {"mkdir", "-p", deep + "e"}), 0);
  make_tree(work, {{deep + "deep.txt", "deep"}, {deep + "e/e.txt", "e"}, {"pkg/top.txt", "top"}});
  ASSERT_EQ(run_tool(work, {"zip", "-qrD", "info-zip.zip", "pkg"}), 0);
  ASSERT_TRUE(make_python_zip("deep-folders", work / "python.zip"));
  ASSERT_EQ(run_tool(work, {UNPACK_PYTHON, UNPACK_MAKE_ZIPS, "--list", "info-zip.zip", "python.zip"}), 0);

  for (const char* archive : {"info-zip.zip", "python.zip"}) {
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(archive) + " on " + std::to_string(threads) + " threads");
      UnpackOptions options;
      options.threads = threads;
      auto placed = unpack(work / archive, "product", options);
      ASSERT_TRUE(placed.ok()) << placed.error();
      EXPECT_EQ(*placed, std::vector<std::string>{"pkg"});
      expect_every_entry_at_its_place(parse_listing(read_file(work / (std::string(archive) + ".list"))), dest,
                                      "product", *placed);
      EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 2);  // Existing and pkg
      fs::remove_all(dest / "pkg");
    }
  }
}

// Folders are made one at a time and never through a link: one that appears in the staging folder
// while entries are written (someone else's: the archive's own links are made last) is not followed.
TEST_F(Unpack, MakesNoFolderThroughALinkThatAppearsInStaging) {
  fs::create_directories(dir / "outside");
  const fs::path staged = dest / ".darodevev-staging-product" / "pkg";
  UnpackOptions options{[&](std::uint64_t done, std::uint64_t) {
                          if (done == 1) fs::create_directory_symlink(dir / "outside", staged / "sub");
                        },
                        std::chrono::seconds(0), 1};
  auto placed = unpack(python_zip("folders-later"), "product", options);
  ASSERT_FALSE(placed.ok());
  EXPECT_TRUE(placed.error().starts_with("could not create " + (staged / "sub/deeper").string() + ": "))
      << placed.error();
  EXPECT_EQ(list_tree(dir / "outside"), Tree{});
  EXPECT_EQ(list_tree(dest), kBefore);
}

TEST_F(Unpack, PlacesDeflate64ArchivesFromSevenZipOnOneThreadOrMore) {
  Tree files = {{"pkg/text.txt", text_bytes(2'000'000, 21)},
                {"pkg/data/random.bin", random_bytes(200'000, 22)},
                {"pkg/data/again.txt", text_bytes(300'000, 23) + text_bytes(300'000, 23)}};
  for (int i = 0; i < 30; ++i)
    files["pkg/many/" + std::to_string(i) + ".txt"] = text_bytes(20'000, 100 + static_cast<unsigned>(i));
  make_tree(work, files);
  ASSERT_EQ(run_tool(work, {"7z", "a", "-tzip", "-mm=Deflate64", "d64.zip", "pkg"}), 0);

  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    fs::remove_all(dest);  // and a destination that does not exist yet is made
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reported;
    UnpackOptions options{[&](std::uint64_t done, std::uint64_t total) { reported.emplace_back(done, total); },
                          std::chrono::hours(1), threads};
    auto placed = unpack(work / "d64.zip", "product", options);
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_EQ(*placed, std::vector<std::string>{"pkg"});
    EXPECT_EQ(list_tree(dest), with(files, {{"pkg", "<dir>"}, {"pkg/data", "<dir>"}, {"pkg/many", "<dir>"}}));
    // 7z writes the three folders as entries of their own.
    EXPECT_EQ(reported, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{36, 36}}));
  }
}

TEST_F(Unpack, ReportsTheFirstFailureInArchiveOrderOnAnyNumberOfThreads) {
  const fs::path archive = python_zip("two-bad-crcs");
  for (int round = 0; round < 8; ++round) {
    UnpackOptions options;
    options.threads = round == 0 ? 1 : 4;
    auto placed = unpack(archive, "product", options);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error(), "could not unpack pkg/05.txt: Invalid checksum");
    EXPECT_EQ(list_tree(dest), kBefore);
  }
}

TEST_F(Unpack, APathWrittenTwiceEndsWithTheLaterEntryOnAnyNumberOfThreads) {
  const fs::path archive = python_zip("written-twice");
  for (int round = 0; round < 8; ++round) {
    UnpackOptions options;
    options.threads = round == 0 ? 1 : 4;
    ASSERT_TRUE(unpack(archive, "product", options).ok());
    EXPECT_EQ(list_tree(dest), with(kBefore, {{"pkg", "<dir>"}, {"pkg/a.txt", "second"}, {"pkg/b.txt", "b"}}));
  }
}

TEST_F(Unpack, GivesExecuteBitsByTheMakersRules) {
  const unsigned plain = 0666 & ~current_umask();
  struct Case {
    const char* archive;
    const char* file;
    unsigned mode;
  };
  const std::vector<Case> cases = {
      {"unix-modes", "pkg/locked/run.sh", plain | 0111},
      {"unix-modes", "pkg/secret.txt", plain},  // 0o600 in the archive
      {"unix-modes", "pkg/group-exec", plain | 0110},
      {"dos-made", "PKG/RUN.EXE", plain},
      {"dos-made", "PKG/READ.ME", plain},
      {"other-maker", "pkg/tool", plain},
      {"zero-attributes", "pkg/tool", plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " " + c.file);
    auto placed = unpack(python_zip(c.archive));
    ASSERT_TRUE(placed.ok()) << placed.error();
    struct stat st {};
    ASSERT_EQ(::stat((dest / c.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  // A folder stored without search permission still lets the Manager (and the simulator) in.
  ASSERT_TRUE(unpack(python_zip("unix-modes")).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dest / "pkg/locked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
}

TEST_F(Unpack, InfoZipModesMakeExecutablesExecutableAndNothingElse) {
  const fs::path archive = info_zip({{"pkg/bin/tool", "#!/bin/sh\n"}, {"pkg/private.txt", "mine"}});
  ::chmod((work / "src/pkg/bin/tool").c_str(), 0755);
  ::chmod((work / "src/pkg/private.txt").c_str(), 0600);
  fs::remove(archive);
  ASSERT_EQ(run_tool(work / "src", {"zip", "-qr", archive.string(), "pkg"}), 0);

  ASSERT_TRUE(unpack(archive).ok());
  const unsigned plain = 0666 & ~current_umask();
  struct stat st {};
  ASSERT_EQ(::stat((dest / "pkg/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, plain | 0111);
  ASSERT_EQ(::stat((dest / "pkg/private.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, plain);
}

// --- replacing what is there ------------------------------------------------------------------------

TEST_F(Unpack, ReplacesEarlierVersionsAndLeavesNothingOfItsOwnNorTouchesLookalikes) {
  // Items that merely carry the unpacker's names: nothing says the Manager made them, so they stay
  // as they are, and the unpacking stages and sets aside under free names beside them.
  const Tree lookalikes = {{".darodevev-staging-product", "<dir>"},
                           {".darodevev-staging-product/junk.txt", "junk"},
                           {".darodevev-replaced-pkg", "<dir>"},
                           {".darodevev-replaced-pkg/older.txt", "older"}};
  make_tree(dest, {{"pkg/old.txt", "old"},
                   {".darodevev-staging-product/junk.txt", "junk"},
                   {".darodevev-replaced-pkg/older.txt", "older"}});
  const fs::path archive = info_zip({{"pkg/new.txt", "new"}});

  auto placed = unpack(archive);
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(list_tree(dest), with(with(kBefore, lookalikes), {{"pkg", "<dir>"}, {"pkg/new.txt", "new"}}));
}

TEST_F(Unpack, ReplacesALinkWithoutTouchingWhatItPointsTo) {
  make_tree(dir.path(), {{"elsewhere/pkg-data.txt", "not ours"}});
  fs::create_directory_symlink(dir / "elsewhere", dest / "pkg");
  fs::create_symlink(dir / "nowhere", dest / "other");  // dangling
  const fs::path archive = info_zip({{"pkg/new.txt", "new"}, {"other/o.txt", "o"}}, {"pkg", "other"});

  auto placed = unpack(archive);
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(list_tree(dest),
            with(kBefore, {{"pkg", "<dir>"}, {"pkg/new.txt", "new"}, {"other", "<dir>"}, {"other/o.txt", "o"}}));
  EXPECT_EQ(list_tree(dir / "elsewhere"), (Tree{{"pkg-data.txt", "not ours"}}));
}

TEST_F(Unpack, PutsEverythingBackWhenAnItemCannotBePlaced) {
  make_tree(dest, {{"A/old-a.txt", "old a"}, {"B/old-b.txt", "old b"}});
  const Tree before = list_tree(dest);
  const fs::path archive =
      info_zip({{"A/new.txt", "new a"}, {"B/new.txt", "new b"}, {"C/new.txt", "new c"}}, {"A", "B", "C"});

  // After the last entry, and before placing starts, the staged "B" disappears: A is placed and
  // then B cannot be.
  UnpackOptions progress{[&](std::uint64_t done, std::uint64_t total) {
                           if (done == total) fs::remove_all(dest / ".darodevev-staging-product" / "B");
                         },
                         std::chrono::hours(1)};
  auto placed = unpack(archive, "product", progress);
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error(), "could not place " + (dest / "B").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(list_tree(dest), before);
}

TEST_F(Unpack, PutsEverythingBackWhenAnItemCannotBeSetAside) {
  // The set-aside name of a 240-byte name is longer than a file name may be, so setting it aside
  // fails after "A" was already replaced.
  const std::string long_name = "b" + std::string(239, 'x');
  make_tree(dest, {{"A/old-a.txt", "old a"}, {long_name + "/old.txt", "old long"}});
  const Tree before = list_tree(dest);
  const fs::path archive = info_zip({{"A/new.txt", "new a"}, {long_name + "/new.txt", "new long"}}, {"A", long_name});

  auto placed = unpack(archive);
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error(), "could not replace " + (dest / long_name).string() +
                                ": File name too long (os error 36) (is the simulator running?)");
  EXPECT_EQ(list_tree(dest), before);
}

// --- cancel and progress ----------------------------------------------------------------------------

TEST_F(Unpack, CancelDuringExtractionLeavesTheDestinationAsItWas) {
  make_tree(dest, {{"pkg/old.txt", "old"}});
  const Tree before = list_tree(dest);
  Tree files;
  for (int i = 0; i < 6; ++i) files["pkg/f" + std::to_string(i)] = std::to_string(i);
  const fs::path archive = info_zip(files);

  std::vector<std::uint64_t> reported;
  UnpackOptions progress{[&](std::uint64_t done, std::uint64_t) {
                           reported.push_back(done);
                           if (done == 3) cancel = true;
                         },
                         std::chrono::seconds(0)};
  auto placed = unpack(archive, "product", progress);
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error(), "cancelled");
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1, 2, 3}));  // the fourth entry was never started
  EXPECT_EQ(list_tree(dest), before);
}

TEST_F(Unpack, CancelOnceTheLastEntryIsDoneChangesNothing) {
  const fs::path archive = info_zip({{"pkg/a.txt", "a"}, {"pkg/b.txt", "b"}});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reported;
  UnpackOptions progress{[&](std::uint64_t done, std::uint64_t total) {
                           reported.emplace_back(done, total);
                           cancel = true;
                         },
                         std::chrono::hours(1)};
  auto placed = unpack(archive, "product", progress);
  ASSERT_TRUE(placed.ok()) << placed.error();
  // Paced by the interval: only the report after the last entry, which always comes.
  EXPECT_EQ(reported, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 3}}));
  EXPECT_EQ(list_tree(dest), with(kBefore, {{"pkg", "<dir>"}, {"pkg/a.txt", "a"}, {"pkg/b.txt", "b"}}));
}

TEST_F(Unpack, CancelBeforeTheFirstEntryWritesNothing) {
  cancel = true;
  const fs::path archive = info_zip({{"pkg/a.txt", "a"}, {"pkg/b.txt", "b"}, {"pkg/c.txt", "c"}});
  for (const unsigned threads : {1u, 4u}) {
    UnpackOptions options;
    options.threads = threads;
    auto placed = unpack(archive, "product", options);
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error(), "cancelled");
    EXPECT_EQ(list_tree(dest), kBefore);
  }
}

TEST_F(Unpack, LogsWhatItPlaced) {
  manager::log::install_file_logger(work / "manager.log");
  ASSERT_TRUE(unpack(python_zip("folders-order")).ok());
  manager::log::shutdown();
  EXPECT_NE(read_file(work / "manager.log").find("unpacked 4 entries (4 bytes) into " + dest.string() + ": B, _, a, b"),
            std::string::npos);
}

// --- the two helpers --------------------------------------------------------------------------------

TEST(IsPlaceableName, FollowsTheRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Aerosoft Airport", true},
      {".hidden", true},
      {"...", true},
      {"a..b", true},
      {"-darodevev-staging-", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {".darodevev-staging-", false},
      {".darodevev-staging-x", false},
      {".darodevev-replaced-y", false},
      {"x.darodevev-replaced-", true},
  };
  for (const auto& [name, placeable] : cases) EXPECT_EQ(is_placeable_name(name), placeable) << name;
}

TEST(RemovePath, RemovesFoldersFilesAndLinksButNeverWhatLinksPointTo) {
  TempDir dir;
  make_tree(dir.path(), {{"outside/keep.txt", "keep"}, {"file.txt", "f"}});
  // A deep folder (deeper than the walk keeps open) with a link inside to a folder outside it.
  fs::path deep = dir / "tree";
  for (int i = 0; i < 40; ++i) deep /= "level";
  make_tree(deep, {{"leaf.txt", "leaf"}});
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "level" / "link");
  fs::create_directory_symlink(dir / "outside", dir / "folder-link");

  for (const char* name : {"tree", "folder-link", "file.txt", "missing"}) remove_path(dir / name);
  EXPECT_EQ(list_tree(dir.path()), (Tree{{"outside", "<dir>"}, {"outside/keep.txt", "keep"}}));
}

}  // namespace
