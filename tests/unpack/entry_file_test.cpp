// Writing entries straight into files: stored data read in chunks and written as it is checked, and a
// large deflated entry decoded on threads. Both must give the bytes and the failures that decoding into a sink gives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/placement/place.h"
#include "install/unpack/file_handle.h"
#include "install/unpack/unpack.h"
#include "install/unpack/zip_reader.h"
#include "support.h"

namespace {

using namespace unpack_test;
using manager::Result;
using manager::Status;
using manager::install::ByteSink;
using manager::install::FileHandle;
using manager::install::UnpackOptions;
using manager::install::ZipArchive;
using manager::install::ZipEntry;
using manager::install::ZipEntryReader;

constexpr std::size_t kCrcField = 16;
constexpr std::size_t kCompressedField = 20;
constexpr std::size_t kSizeField = 24;

class StringSink final : public ByteSink {
 public:
  Status write(std::span<const unsigned char> bytes) override {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string out;
};

Result<ZipArchive> open_zip(const fs::path& path) {
  return ZipArchive::read(FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

const ZipEntry& entry_named(const ZipArchive& zip, std::string_view name) {
  for (const ZipEntry& entry : zip.entries()) {
    if (entry.name == name) return entry;
  }
  throw std::runtime_error("no entry " + std::string(name));
}

// What each way of writing makes of one entry: the file's bytes and the failure, if any.
struct Written {
  std::string bytes;
  std::string error;  // empty when it worked
};

Written write_entry(const fs::path& zip_path, std::string_view name, const fs::path& out, bool helpers) {
  auto zip = open_zip(zip_path);
  if (!zip) return {"", "open: " + zip.error()};
  auto data = zip->open_entry(entry_named(*zip, name));
  if (!data) return {"", "open entry: " + data.error()};
  ZipEntryReader reader(*zip);
  FileHandle file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) return {"", "cannot create " + out.string()};
  const Status status = reader.write_file(*data, file.get(), helpers);
  file.close();
  return {out == "/dev/full" ? "" : read_file(out), status.ok() ? "" : status.error()};
}

Written copy_entry(const fs::path& zip_path, std::string_view name) {
  auto zip = open_zip(zip_path);
  if (!zip) return {"", "open: " + zip.error()};
  auto data = zip->open_entry(entry_named(*zip, name));
  if (!data) return {"", "open entry: " + data.error()};
  ZipEntryReader reader(*zip);
  StringSink sink;
  const Status status = reader.copy(*data, sink);
  return {sink.out, status.ok() ? "" : status.error()};
}

// One archive for every test here, made once by Info-ZIP: a deflated entry large enough to be
// decoded on threads, a stored one that spans many read chunks (and a bit), and a small stored one
// that fits in one.
class EntryFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    files_ = new std::map<std::string, std::string>{{"pkg/big.txt", text_bytes(40u << 20, 31)},
                                                    {"pkg/raw.bin", random_bytes((34u << 20) + 1234, 32)},
                                                    {"pkg/small.bin", random_bytes(70'000, 33)}};
    make_tree(dir_->path() / "src", *files_);
    ASSERT_EQ(run_tool(dir_->path() / "src", {"zip", "-qr", "-n", ".bin", "../good.zip", "pkg"}), 0);
  }
  static void TearDownTestSuite() {
    delete files_;
    delete dir_;
  }

  static fs::path good() { return dir_->path() / "good.zip"; }
  static const std::string& data(const std::string& name) { return files_->at(name); }

  // A copy of the good archive with the central record of `name` patched, or its data damaged.
  static fs::path variant(const std::string& what, const std::function<void(std::string&)>& change) {
    std::string bytes = read_file(good());
    change(bytes);
    const fs::path out = dir_->path() / (what + ".zip");
    write_file(out, bytes);
    return out;
  }

  inline static TempDir* dir_ = nullptr;
  inline static std::map<std::string, std::string>* files_ = nullptr;
};

TEST_F(EntryFile, WritesWhatTheArchiveHoldsOnEveryPath) {
  std::vector<fs::path> outputs = {dir_->path() / "out.bin"};
  // The same entries written to another kind of file system too, where the machine has one.
  struct stat here {
  }, shm{};
  if (::stat(dir_->path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
      ::access("/dev/shm", W_OK) == 0) {
    outputs.push_back(fs::path("/dev/shm") / ("entry-file-test-" + std::to_string(::getpid())));
  }
  for (const fs::path& out : outputs) {
    for (const std::string name : {"pkg/big.txt", "pkg/raw.bin", "pkg/small.bin"}) {
      for (const bool helpers : {false, true}) {
        SCOPED_TRACE(out.string() + " " + name + (helpers ? " with helpers" : " alone"));
        const Written written = write_entry(good(), name, out, helpers);
        EXPECT_EQ(written.error, "");
        EXPECT_TRUE(written.bytes == data(name)) << "the file differs from the entry's data";
      }
    }
    if (out.parent_path() == "/dev/shm") fs::remove(out);
  }
}

TEST_F(EntryFile, FailsAsDecodingIntoASinkFails) {
  struct Case {
    std::string what;
    std::string name;
    std::function<void(std::string&, const ZipEntry&, std::uint64_t data_offset)> change;
    std::string error;  // empty: any failure, as long as both ways give the same
  };
  const auto field = [](std::size_t at, std::function<std::uint32_t(const ZipEntry&)> value) {
    return [at, value](std::string& bytes, const ZipEntry& entry, std::uint64_t) {
      patch_entry_field(bytes, entry.name, at, value(entry));
    };
  };
  // The first byte all ones: for deflate a final block of the type that does not exist.
  const auto damage_start = [](std::string& bytes, const ZipEntry&, std::uint64_t offset) {
    bytes[static_cast<std::size_t>(offset)] = '\xff';
  };
  // A run of bytes in the middle, where the decoder is well into the stream and has handed on many
  // chunks: whatever the decoder makes of it, both ways must fail alike.
  const auto damage_middle = [](std::string& bytes, const ZipEntry& entry, std::uint64_t offset) {
    const std::size_t at = static_cast<std::size_t>(offset + entry.compressed_size / 2);
    for (std::size_t i = 0; i < 64; ++i) bytes[at + i] = static_cast<char>(~bytes[at + i]);
  };
  const std::vector<Case> cases = {
      {"declared smaller", "pkg/big.txt", field(kSizeField, [](auto&) { return 1000u; }),
       "the entry's data is longer than its declared size"},
      {"declared smaller", "pkg/raw.bin", field(kSizeField, [](auto&) { return 3u << 20; }),
       "the entry's data is longer than its declared size"},
      {"declared larger", "pkg/big.txt",
       field(kSizeField, [](const ZipEntry& e) { return static_cast<std::uint32_t>(e.size + 1); }),
       "the entry's data is shorter than its declared size"},
      {"declared larger", "pkg/raw.bin",
       field(kSizeField, [](const ZipEntry& e) { return static_cast<std::uint32_t>(e.size + 1); }),
       "the entry's data is shorter than its declared size"},
      {"wrong CRC-32", "pkg/big.txt", field(kCrcField, [](const ZipEntry& e) { return e.crc32 ^ 1u; }),
       "Invalid checksum"},
      {"wrong CRC-32", "pkg/raw.bin", field(kCrcField, [](const ZipEntry& e) { return e.crc32 ^ 1u; }),
       "Invalid checksum"},
      {"data cut short", "pkg/big.txt",
       field(kCompressedField, [](const ZipEntry& e) { return static_cast<std::uint32_t>(e.compressed_size / 2); }),
       "the entry's compressed data ends early"},
      {"data cut short", "pkg/raw.bin",
       field(kCompressedField, [](const ZipEntry& e) { return static_cast<std::uint32_t>(e.compressed_size / 2); }),
       "the entry's data is shorter than its declared size"},
      {"damaged start", "pkg/big.txt", damage_start, "invalid deflate data (invalid block type)"},
      {"damaged start", "pkg/raw.bin", damage_start, "Invalid checksum"},
      {"damaged middle", "pkg/big.txt", damage_middle, ""},
      {"damaged middle", "pkg/raw.bin", damage_middle, "Invalid checksum"},
  };
  auto zip = open_zip(good());
  ASSERT_TRUE(zip.ok()) << zip.error();
  for (const Case& c : cases) {
    const ZipEntry& entry = entry_named(*zip, c.name);
    auto located = zip->locate(entry);
    ASSERT_TRUE(located.ok()) << located.error();
    const fs::path archive = variant(c.what, [&](std::string& bytes) { c.change(bytes, entry, located->offset); });
    auto changed = open_zip(archive);
    ASSERT_TRUE(changed.ok()) << changed.error();
    const std::uint64_t declared = entry_named(*changed, c.name).size;
    const Written reference = copy_entry(archive, c.name);
    if (c.error.empty()) {
      EXPECT_NE(reference.error, "") << c.what << " " << c.name;
    } else {
      EXPECT_EQ(reference.error, c.error) << c.what << " " << c.name;
    }
    for (const bool helpers : {false, true}) {
      SCOPED_TRACE(c.what + " " + c.name + (helpers ? " with helpers" : " alone"));
      const Written written = write_entry(archive, c.name, dir_->path() / "out.bin", helpers);
      EXPECT_EQ(written.error, reference.error);
      // Never more than the declared size; and, where the data itself is whole, only the entry's
      // own bytes, in order.
      EXPECT_LE(written.bytes.size(), declared);
      if (!c.what.starts_with("damaged")) {
        EXPECT_TRUE(data(c.name).compare(0, written.bytes.size(), written.bytes) == 0)
            << "the file holds something other than the start of the entry's data";
      }
    }
  }
}

TEST_F(EntryFile, SaysWhyTheFileCouldNotBeWritten) {
  // /dev/full takes no byte: every way of writing must stop with the system's reason, and a
  // copy_file_range that the device refuses must fall back to writing and fail there.
  for (const std::string name : {"pkg/big.txt", "pkg/raw.bin", "pkg/small.bin"}) {
    for (const bool helpers : {false, true}) {
      SCOPED_TRACE(name + (helpers ? " with helpers" : " alone"));
      EXPECT_EQ(write_entry(good(), name, "/dev/full", helpers).error,
                fmt::format("{} (os error {})", std::strerror(ENOSPC), ENOSPC));
    }
  }
}

TEST_F(EntryFile, UnpacksLargeEntriesAlikeOnOneThreadOrMore) {
  for (const unsigned threads : {1u, 0u}) {
    SCOPED_TRACE(threads);
    const fs::path dest = dir_->path() / ("dest" + std::to_string(threads));
    std::atomic<bool> cancel{false};
    UnpackOptions options;
    options.threads = threads;
    auto placed = manager::install::unpack_product_archive(good(), dest, "product", cancel, options);
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_EQ(*placed, std::vector<std::string>{"pkg"});
    auto tree = list_tree(dest);
    EXPECT_EQ(tree.size(), 4u);
    for (const auto& [name, bytes] : *files_) EXPECT_TRUE(tree[name] == bytes) << name << " differs";
  }
}

}  // namespace
