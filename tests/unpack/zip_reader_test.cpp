// The zip reader against archives written by Info-ZIP zip, 7-Zip and Python's zipfile.
#include "install/unpack/zip_reader.h"

#include <fcntl.h>

#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace unpack_test;
using manager::Result;
using manager::Status;
using manager::install::ByteSink;
using manager::install::FileHandle;
using manager::install::ZipArchive;
using manager::install::ZipEntryReader;

Result<ZipArchive> open_zip(const fs::path& path) {
  return ZipArchive::read(FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

class StringSink final : public ByteSink {
 public:
  Status write(std::span<const unsigned char> bytes) override {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string out;
};

// Every entry of the archive through the real reader: name -> data ("<dir>" for a folder), or the
// first failure.
Result<std::map<std::string, std::string>> read_all(const ZipArchive& zip) {
  std::map<std::string, std::string> out;
  ZipEntryReader reader(zip);
  for (const auto& entry : zip.entries()) {
    if (entry.is_dir()) {
      out[entry.name.substr(0, entry.name.size() - 1)] = "<dir>";
      continue;
    }
    auto data = zip.open_entry(entry);
    if (!data) return data.failure();
    StringSink sink;
    if (Status s = reader.copy(*data, sink); !s) return s.failure();
    out[entry.name] = sink.out;
  }
  return out;
}

// A product-like tree: text that compresses, data that does not, repeats far apart (up to the
// whole 64 KiB window), long runs, and an empty file.
std::map<std::string, std::string> sample_tree() {
  const std::string far = random_bytes(50'000, 1);
  const std::string near = random_bytes(33'000, 2);
  std::string repeats;
  for (int i = 0; i < 8; ++i) repeats += far + near + std::string(static_cast<std::size_t>(i) * 100, 'x');
  return {{"pkg/", ""},
          {"pkg/text.txt", text_bytes(3'000'000, 3)},
          {"pkg/random.bin", random_bytes(300'000, 4)},
          {"pkg/sub/", ""},
          {"pkg/sub/repeats.dat", repeats},
          {"pkg/sub/zeros.dat", std::string(2'500'000, '\0')},
          {"pkg/sub/mixed.dat", text_bytes(200'000, 5) + random_bytes(100'000, 6) + text_bytes(200'000, 7)},
          {"pkg/empty.txt", ""}};
}

std::map<std::string, std::string> expected_entries(const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::string> out;
  for (const auto& [name, data] : tree) {
    if (name.ends_with('/')) {
      out[name.substr(0, name.size() - 1)] = "<dir>";
    } else {
      out[name] = data;
    }
  }
  return out;
}

TEST(ZipReader, ReadsWhatRealToolsWrite) {
  struct Maker {
    const char* what;
    std::vector<std::string> command;
    std::uint16_t method;  // at least one entry must use it, so the case tests what it says
  };
  const std::vector<Maker> makers = {
      {"Info-ZIP deflate", {"zip", "-qr", "out.zip", "pkg"}, 8},
      {"Info-ZIP stored", {"zip", "-qr0", "out.zip", "pkg"}, 0},
      {"Info-ZIP forced ZIP64", {"zip", "-qr", "-fz", "out.zip", "pkg"}, 8},
      {"7-Zip Deflate64", {"7z", "a", "-tzip", "-mm=Deflate64", "out.zip", "pkg"}, 9},
      {"7-Zip Deflate64 ultra", {"7z", "a", "-tzip", "-mm=Deflate64", "-mx=9", "out.zip", "pkg"}, 9},
      {"7-Zip deflate", {"7z", "a", "-tzip", "-mm=Deflate", "out.zip", "pkg"}, 8},
  };
  TempDir dir;
  const auto tree = sample_tree();
  make_tree(dir.path(), tree);
  for (const Maker& maker : makers) {
    SCOPED_TRACE(maker.what);
    fs::remove(dir / "out.zip");
    ASSERT_EQ(run_tool(dir.path(), maker.command), 0);
    auto zip = open_zip(dir / "out.zip");
    ASSERT_TRUE(zip.ok()) << zip.error();
    EXPECT_TRUE(std::any_of(zip->entries().begin(), zip->entries().end(),
                            [&](const auto& e) { return e.method == maker.method && e.size > 0; }));
    auto entries = read_all(*zip);
    ASSERT_TRUE(entries.ok()) << entries.error();
    EXPECT_TRUE(*entries == expected_entries(tree));
  }
}

TEST(ZipReader, TakesSizesFromTheDirectoryWhenTheDataWasStreamed) {
  // Reading from a pipe and writing to one, zip can neither know the size ahead nor go back to
  // fill it in: it writes a data descriptor after the data and ZIP64 fields in the local header.
  TempDir dir;
  const std::string data = text_bytes(400'000, 8);
  write_file(dir / "input", data);
  ASSERT_EQ(run_tool(dir.path(), {"sh", "-c", "cat input | zip -q - - | cat >out.zip"}), 0);
  auto zip = open_zip(dir / "out.zip");
  ASSERT_TRUE(zip.ok()) << zip.error();
  ASSERT_EQ(zip->entries().size(), 1u);
  EXPECT_NE(read_file(dir / "out.zip").at(6) & 0x08, 0) << "no data descriptor; the case tests nothing";
  auto entries = read_all(*zip);
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_TRUE(entries->at("-") == data);
}

TEST(ZipReader, FindsTheArchiveBehindAStubAndBeforeAComment) {
  TempDir dir;
  make_tree(dir.path(), {{"pkg/a.txt", "alpha"}, {"pkg/b.txt", text_bytes(20'000, 9)}});
  write_file(dir / "comment", "made for a test\n");
  ASSERT_EQ(run_tool(dir.path(), {"zip", "-qrz", "plain.zip", "pkg"}, dir / "comment"), 0);
  ASSERT_EQ(run_tool(dir.path(), {"zip", "-qrz", "-fz", "plain64.zip", "pkg"}, dir / "comment"), 0);
  write_file(dir / "stubbed.zip", random_bytes(5000, 10) + read_file(dir / "plain.zip"));
  write_file(dir / "stubbed64.zip", random_bytes(5000, 10) + read_file(dir / "plain64.zip"));
  for (const char* name : {"plain.zip", "stubbed.zip", "plain64.zip", "stubbed64.zip"}) {
    SCOPED_TRACE(name);
    auto zip = open_zip(dir / name);
    ASSERT_TRUE(zip.ok()) << zip.error();
    auto entries = read_all(*zip);
    ASSERT_TRUE(entries.ok()) << entries.error();
    EXPECT_EQ(entries->at("pkg/a.txt"), "alpha");
    EXPECT_EQ(entries->size(), 3u);
  }
}

// The end record is the last one in the file, as unzip and Python's zipfile take it; one that does
// not fit refuses the archive, and no earlier one is tried. The joined cases put two archives alike
// (Info-ZIP, the same layout, other content) one behind the other, so that the offsets the last one
// declares also lead into the first.
TEST(ZipReader, ReadsTheLastEndRecordInTheFileOrNothing) {
  TempDir dir;
  make_tree(dir / "a", {{"one/first.txt", "alpha content\n"}});
  make_tree(dir / "b", {{"one/first.txt", "gamma content\n"}});
  for (const std::string side : {"a", "b"}) {
    ASSERT_EQ(run_tool(dir / side, {"zip", "-qr0", "../" + side + ".zip", "one"}), 0);
    ASSERT_EQ(run_tool(dir / side, {"zip", "-qr0", "-fz", "../" + side + "64.zip", "one"}), 0);
  }
  const std::string a = read_file(dir / "a.zip");
  const std::string b = read_file(dir / "b.zip");
  const std::string a64 = read_file(dir / "a64.zip");
  const std::string b64 = read_file(dir / "b64.zip");
  ASSERT_EQ(a.size(), b.size()) << "not laid out alike: the joined cases would test nothing";
  ASSERT_EQ(a64.size(), b64.size()) << "not laid out alike: the joined cases would test nothing";
  std::string b_damaged = b;
  b_damaged[b.find("PK\x01\x02") + 3] = 9;
  const std::string empty_end_record = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  const std::string false_signature = "made for a test PK\x05\x06 with a false signature\n";
  const std::string near_the_end = "xxPK\x05\x06xyz";

  const std::map<std::string, std::string> kA = {{"one", "<dir>"}, {"one/first.txt", "alpha content\n"}};
  const std::map<std::string, std::string> kB = {{"one", "<dir>"}, {"one/first.txt", "gamma content\n"}};
  const std::string kPastTheEnd = "the comment of the end of central directory record runs past the end of the file";
  struct Case {
    const char* what;
    std::string bytes;
    std::map<std::string, std::string> entries;
    std::string error;  // empty when the archive is read
  };
  const auto comment_length = [](const std::string& comment) { return static_cast<std::uint16_t>(comment.size()); };
  const std::vector<Case> cases = {
      {"an archive joined behind another", a + b, kB, ""},
      {"the same, its directory damaged", a + b_damaged, {}, "the central directory is not where its end record says"},
      {"the same, its record claiming a comment of a byte", a + with_comment_length(b, 1), {}, kPastTheEnd},
      {"one archive claiming a comment of a byte", with_comment_length(a, 1), {}, kPastTheEnd},
      {"ZIP64 archives joined",
       a64 + b64,
       {},
       "the ZIP64 end of central directory locator points at another record than the one in front of it"},
      {"a comment that fits", with_comment_length(a, 7) + "comment", kA, ""},
      {"bytes after the archive", a + "bytes after it", kA, ""},
      {"a signature too near the end for a record", with_comment_length(a, comment_length(near_the_end)) + near_the_end,
       kA, ""},
      {"a comment holding a signature",
       with_comment_length(a, comment_length(false_signature)) + false_signature,
       {},
       kPastTheEnd},
      {"a comment that is an end record of its own",
       with_comment_length(a, comment_length(empty_end_record)) + empty_end_record,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "case.zip", c.bytes);
    auto zip = open_zip(dir / "case.zip");
    auto entries = zip.ok() ? read_all(*zip) : Result<std::map<std::string, std::string>>(zip.failure());
    if (c.error.empty()) {
      EXPECT_TRUE(entries.ok() && *entries == c.entries) << (entries.ok() ? "other entries" : entries.error());
    } else {
      EXPECT_FALSE(zip.ok());
      EXPECT_EQ(entries.ok() ? "" : entries.error(), c.error);
    }
  }
}

// How many of the classic end record's directory fields (the two entry counts, the size and the
// offset) give a real value rather than all ones, in an archive that also has a ZIP64 end record;
// -1 without one.
int real_classic_fields(const std::string& zip) {
  const std::size_t end = zip.rfind("PK\x05\x06");
  if (end == std::string::npos || zip.rfind("PK\x06\x06", end) == std::string::npos) return -1;
  const auto field = [&](std::size_t at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(zip.at(end + at + i));
    return value;
  };
  return (field(8, 2) != 0xFFFF) + (field(10, 2) != 0xFFFF) + (field(12, 4) != 0xFFFFFFFF) +
         (field(16, 4) != 0xFFFFFFFF);
}

// Real tools fill the classic end record beside a ZIP64 one with all ones where a value does not
// fit and with the value itself elsewhere, in their own mixes: every such archive reads.
TEST(ZipReader, ReadsTheZip64EndRecordsThatRealToolsWrite) {
  TempDir dir;
  const std::map<std::string, std::string> tree = {{"pkg/a.txt", "alpha"}, {"pkg/b.txt", text_bytes(5000, 15)}};
  make_tree(dir.path(), tree);
  struct Maker {
    const char* what;
    std::vector<std::string> command;  // empty: the make_zips.py case of the same name
  };
  const std::vector<Maker> makers = {
      {"Info-ZIP forced ZIP64", {"zip", "-qr", "-fz", "out.zip", "pkg"}},
      {"bsdtar forced ZIP64", {"bsdtar", "--format", "zip", "--options", "zip:zip64", "-cf", "out.zip", "pkg"}},
      {"zip64-python", {}},
  };
  for (const Maker& maker : makers) {
    SCOPED_TRACE(maker.what);
    fs::remove(dir / "out.zip");
    if (maker.command.empty()) {
      ASSERT_TRUE(make_python_zip(maker.what, dir / "out.zip"));
    } else {
      ASSERT_EQ(run_tool(dir.path(), maker.command), 0);
    }
    EXPECT_GT(real_classic_fields(read_file(dir / "out.zip")), 0) << "nothing to compare: the case tests nothing";
    auto zip = open_zip(dir / "out.zip");
    ASSERT_TRUE(zip.ok()) << zip.error();
    auto entries = read_all(*zip);
    ASSERT_TRUE(entries.ok()) << entries.error();
    if (!maker.command.empty()) {
      EXPECT_EQ(entries->at("pkg/a.txt"), "alpha");
      EXPECT_EQ(entries->at("pkg/b.txt"), tree.at("pkg/b.txt"));
    }
  }
}

TEST(ZipReader, ReadsSevenZipZip64EndRecordsForManyEntries) {
  // More than 65,535 entries do not fit the classic end record; 7-Zip then writes ZIP64 ones.
  TempDir dir;
  fs::create_directories(dir / "many");
  constexpr int kFiles = 65'540;
  for (int i = 0; i < kFiles; ++i) write_file(dir / "many" / std::to_string(i), std::to_string(i));
  ASSERT_EQ(run_tool(dir.path(), {"7z", "a", "-tzip", "-mx=0", "out.zip", "many"}), 0);
  // The count is all ones; the directory's size and offset fit, and must agree with the ZIP64 record.
  EXPECT_EQ(real_classic_fields(read_file(dir / "out.zip")), 2);
  auto zip = open_zip(dir / "out.zip");
  ASSERT_TRUE(zip.ok()) << zip.error();
  EXPECT_EQ(zip->entries().size(), static_cast<std::size_t>(kFiles + 1));
  auto entries = read_all(*zip);
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_EQ(entries->at("many/65539"), "65539");
  EXPECT_EQ(entries->at("many/0"), "0");
}

TEST(ZipReader, ReadsUnusualArchivesFromPython) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> entries;
  };
  const std::vector<Case> cases = {
      {"zip64-python",
       {{"pkg/a.txt", std::string(1000, 'a')},
        {"pkg/b.txt",
         [] {
           std::string s;
           for (int i = 0; i < 500; ++i) s += "bcd";
           return s;
         }()}}},
      {"zip64-end", {{"pkg/a.txt", "abc"}}},
      // Without the UTF-8 flag: a current Unicode Path field wins, valid UTF-8 stays, anything
      // else is read as code page 437 (0x82 is "\u00e9" there).
      {"names",
       {{"pkg/caf\xc3\xa9.txt", "utf8"},
        {"pkg/caf\xc3\xa9-dos.txt", "dos"},
        {"pkg/x\xe2\x82\xac.txt", "field"},
        {"pkg/y\xc3\xa9.txt", "stale"}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".zip");
    ASSERT_TRUE(make_python_zip(c.name, path));
    auto zip = open_zip(path);
    ASSERT_TRUE(zip.ok()) << zip.error();
    auto entries = read_all(*zip);
    ASSERT_TRUE(entries.ok()) << entries.error();
    EXPECT_EQ(*entries, c.entries);
  }
}

// Keeps the first chunk it is handed and stops the copy there.
class FirstChunkSink final : public ByteSink {
 public:
  Status write(std::span<const unsigned char> bytes) override {
    first.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return manager::fail("enough");
  }
  std::string first;
};

// A size or offset of exactly 0xFFFFFFFF is a real one where the record has no ZIP64 field: Info-ZIP
// zip and libarchive write a stored file of 4 GiB - 1 bytes so. The archives hold their gigabytes
// as holes in the file; reading all of them is left to bench/unpack-compare.sh (--sets "max32-zip
// max32-bsdtar"), which unpacks the real tools' archives.
TEST(ZipReader, TakesAllOnesAsTheyStandWithoutAZip64Field) {
  TempDir dir;
  ASSERT_TRUE(make_python_zip("size-ffffffff", dir / "size.zip"));
  ASSERT_TRUE(make_python_zip("offset-ffffffff", dir / "offset.zip"));
  {
    auto zip = open_zip(dir / "size.zip");
    ASSERT_TRUE(zip.ok()) << zip.error();
    ASSERT_EQ(zip->entries().size(), 1u);
    const auto& big = zip->entries()[0];
    EXPECT_EQ(big.size, 0xFFFFFFFFu);
    EXPECT_EQ(big.compressed_size, 0xFFFFFFFFu);
    auto data = zip->open_entry(big);
    ASSERT_TRUE(data.ok()) << data.error();
    EXPECT_EQ(data->size, 0xFFFFFFFFu);
    EXPECT_EQ(data->compressed_size, 0xFFFFFFFFu);
    ZipEntryReader reader(*zip);
    FirstChunkSink sink;
    EXPECT_EQ(reader.copy(*data, sink).error(), "enough");
    EXPECT_FALSE(sink.first.empty());
    EXPECT_EQ(sink.first, std::string(sink.first.size(), '\0'));
  }
  {
    auto zip = open_zip(dir / "offset.zip");
    ASSERT_TRUE(zip.ok()) << zip.error();
    ASSERT_EQ(zip->entries().size(), 2u);
    const auto& last = zip->entries()[1];
    EXPECT_EQ(last.header_offset, 0xFFFFFFFFu);
    auto data = zip->open_entry(last);
    ASSERT_TRUE(data.ok()) << data.error();
    ZipEntryReader reader(*zip);
    StringSink sink;
    const Status copied = reader.copy(*data, sink);
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_EQ(sink.out, "at 0xFFFFFFFF");
  }
  // With the field present, the value in it is the one that counts.
  ASSERT_TRUE(make_python_zip("size-in-zip64-field", dir / "field.zip"));
  auto field = open_zip(dir / "field.zip");
  ASSERT_TRUE(field.ok()) << field.error();
  auto entries = read_all(*field);
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_EQ(*entries, (std::map<std::string, std::string>{{"pkg/a.txt", "hello"}}));
  ASSERT_TRUE(make_python_zip("size-missing-from-zip64-field", dir / "short.zip"));
  auto short_field = open_zip(dir / "short.zip");
  ASSERT_FALSE(short_field.ok());
  EXPECT_EQ(short_field.error(), "the ZIP64 sizes of pkg/a.txt are missing");
}

TEST(ZipReader, KeepsTheUtf8NamesThatInfoZipWritesWithoutTheFlag) {
  TempDir dir;
  make_tree(dir.path(), {{"pkg/caf\xc3\xa9.txt", "x"}});
  ASSERT_EQ(run_tool(dir.path(), {"zip", "-qr", "out.zip", "pkg"}), 0);
  auto zip = open_zip(dir / "out.zip");
  ASSERT_TRUE(zip.ok()) << zip.error();
  auto entries = read_all(*zip);
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_EQ(entries->count("pkg/caf\xc3\xa9.txt"), 1u);
}

// Non-ASCII names as the tools write them on systems with and without UTF-8 names (the C locale):
// with the UTF-8 flag or without, in both records alike. The local header must be found to mean
// the directory's name.
TEST(ZipReader, ReadsNonAsciiNamesThatRealToolsWriteInAnyLocale) {
  struct Maker {
    const char* what;
    std::string file;  // its bytes as the file system holds them
    std::vector<std::string> command;
    std::string name;  // as read
  };
  const std::string cafe = "pkg/caf\xc3\xa9.txt";
  const std::vector<Maker> makers = {
      {"Info-ZIP, C locale", cafe, {"env", "LC_ALL=C", "zip", "-qr", "out.zip", "pkg"}, cafe},
      {"Info-ZIP, UTF-8 locale", cafe, {"env", "LC_ALL=C.UTF-8", "zip", "-qr", "out.zip", "pkg"}, cafe},
      // A Latin-1 byte is no UTF-8: both records read it as code page 437 (0xE9 is U+0398 there).
      {"Info-ZIP, C locale, Latin-1 name",
       "pkg/caf\xe9.txt",
       {"env", "LC_ALL=C", "zip", "-qr", "out.zip", "pkg"},
       "pkg/caf\xce\x98.txt"},
      {"bsdtar, C locale", cafe, {"env", "LC_ALL=C", "bsdtar", "--format", "zip", "-cf", "out.zip", "pkg"}, cafe},
      {"bsdtar, UTF-8 locale",
       cafe,
       {"env", "LC_ALL=C.UTF-8", "bsdtar", "--format", "zip", "-cf", "out.zip", "pkg"},
       cafe},
      {"7-Zip, C locale", cafe, {"env", "LC_ALL=C", "7z", "a", "-tzip", "out.zip", "pkg"}, cafe},
  };
  for (const Maker& maker : makers) {
    SCOPED_TRACE(maker.what);
    TempDir dir;
    make_tree(dir.path(), {{maker.file, "x"}});
    ASSERT_EQ(run_tool(dir.path(), maker.command), 0);
    auto zip = open_zip(dir / "out.zip");
    ASSERT_TRUE(zip.ok()) << zip.error();
    auto entries = read_all(*zip);
    ASSERT_TRUE(entries.ok()) << entries.error();
    EXPECT_EQ(*entries, (std::map<std::string, std::string>{{"pkg", "<dir>"}, {maker.name, "x"}}));
  }
}

TEST(ZipReader, RefusesWhatIsNotAZip) {
  TempDir dir;
  make_tree(dir.path(), {{"pkg/a.txt", text_bytes(5000, 11)}});
  ASSERT_EQ(run_tool(dir.path(), {"zip", "-qr", "good.zip", "pkg"}), 0);
  const std::string good = read_file(dir / "good.zip");
  const std::size_t end_record = good.rfind("PK\x05\x06");
  ASSERT_NE(end_record, std::string::npos);

  std::string more_entries = good;
  more_entries[end_record + 8] = more_entries[end_record + 10] = 9;  // nine entries in a directory of one
  std::string offset_past = good;
  offset_past[end_record + 16] = static_cast<char>(offset_past[end_record + 16] + 3);
  std::string damaged = good;
  damaged[good.rfind("PK\x01\x02") + 3] = 9;

  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "no end of central directory record was found"},
      {"random bytes", random_bytes(70'000, 12), "no end of central directory record was found"},
      {"end cut off", good.substr(0, good.size() - 4), "no end of central directory record was found"},
      {"count larger than the directory", more_entries, "the central directory is shorter than its entry count says"},
      {"directory offset past its start", offset_past, "the central directory lies outside the file"},
      {"directory record damaged", damaged, "the central directory is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "bad.zip", c.bytes);
    auto zip = open_zip(dir / "bad.zip");
    ASSERT_FALSE(zip.ok());
    EXPECT_EQ(zip.error(), c.error);
  }
}

TEST(ZipReader, NeverGivesMoreThanTheDeclaredSizeAndChecksTheRest) {
  constexpr std::size_t kCrc = 16;
  constexpr std::size_t kSize = 24;
  TempDir dir;
  const std::string data = text_bytes(3'000'000, 13);
  make_tree(dir.path(), {{"pkg/a.txt", data}});
  struct Case {
    const char* what;
    std::size_t field;
    std::uint32_t value;
    const char* error;
    std::size_t most_bytes_passed;
  };
  const std::vector<Case> cases = {
      {"declared smaller", kSize, 1000, "the entry's data is longer than its declared size", 1000},
      {"declared larger", kSize, 3'000'001, "the entry's data is shorter than its declared size", 3'000'000},
      {"wrong CRC-32", kCrc, 0x12345678, "Invalid checksum", 3'000'000},
  };
  for (const std::string method : {"-mm=Deflate64", "-mm=Deflate", "-mx=0"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(method + " " + c.what);
      fs::remove(dir / "out.zip");
      ASSERT_EQ(run_tool(dir.path(), {"7z", "a", "-tzip", method, "out.zip", "pkg/a.txt"}), 0);
      std::string bytes = read_file(dir / "out.zip");
      patch_entry_field(bytes, "pkg/a.txt", c.field, c.value);
      write_file(dir / "out.zip", bytes);
      auto zip = open_zip(dir / "out.zip");
      ASSERT_TRUE(zip.ok()) << zip.error();
      auto entry = zip->open_entry(zip->entries().at(0));
      ASSERT_TRUE(entry.ok()) << entry.error();
      ZipEntryReader reader(*zip);
      StringSink sink;
      const Status status = reader.copy(*entry, sink);
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), c.error);
      EXPECT_LE(sink.out.size(), c.most_bytes_passed);
      EXPECT_EQ(sink.out, data.substr(0, sink.out.size()));
    }
  }
}

TEST(ZipReader, RefusesToOpenEncryptedEntriesAndUnknownMethods) {
  TempDir dir;
  make_tree(dir.path(), {{"pkg/a.txt", text_bytes(10'000, 14)}});
  struct Case {
    const char* what;
    std::vector<std::string> command;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"Info-ZIP password", {"zip", "-qr", "-P", "pw", "out.zip", "pkg"}, "pkg/a.txt is encrypted"},
      {"7-Zip AES", {"7z", "a", "-tzip", "-ppw", "-mem=AES256", "out.zip", "pkg/a.txt"}, "pkg/a.txt is encrypted"},
      {"7-Zip bzip2",
       {"7z", "a", "-tzip", "-mm=BZip2", "out.zip", "pkg/a.txt"},
       "pkg/a.txt uses a compression method the Manager cannot read (bzip2, method 12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "out.zip");
    ASSERT_EQ(run_tool(dir.path(), c.command), 0);
    auto zip = open_zip(dir / "out.zip");
    ASSERT_TRUE(zip.ok()) << zip.error();
    const auto& entries = zip->entries();
    const auto file = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return !e.is_dir(); });
    ASSERT_NE(file, entries.end());
    auto opened = zip->open_entry(*file);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.error);
  }
}

}  // namespace
