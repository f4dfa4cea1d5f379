// Entries of every size at and around the buffers the unpacker decodes through, written by the real
// archive tools: a decoder that meets the end of its input or of its output buffer must neither stop
// short nor lose what it still holds. The tails are the kind that compress to a few bits (runs of
// zeros or of one letter, random data that ends in zeros), so the last of the output is decoded
// from the last bytes of input, right where a buffer fills.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/unpack/file_handle.h"
#include "install/unpack/raw_inflate.h"
#include "install/unpack/zip_reader.h"
#include "support.h"

namespace {

using namespace unpack_test;
using manager::Result;
using manager::Status;
using manager::install::ByteSink;
using manager::install::describe_damage;
using manager::install::FileHandle;
using manager::install::kMethodDeflate;
using manager::install::kMethodDeflate64;
using manager::install::kMethodStored;
using manager::install::ZipArchive;
using manager::install::ZipEntry;
using manager::install::ZipEntryReader;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// The sizes the unpacker's buffers come in: 64 KiB (ISA-L decodes up to that far ahead of a full
// buffer; the Deflate64 window), 128 KiB (a stored entry's read), 1 MiB (every decoder's output
// buffer, on one thread or more). 2 MiB puts the end in a second output buffer.
struct Base {
  std::size_t size;
  const char* label;
};
constexpr Base kBases[] = {{64 * KiB, "64KiB"}, {128 * KiB, "128KiB"}, {MiB, "1MiB"}, {2 * MiB, "2MiB"}};
constexpr long kOffsets[] = {-1, 0, 1, 8, 34};

// Deflated entries from 32 MiB on are decoded on threads; its 1 MiB buffers end at every MiB.
constexpr std::size_t kThreadsFrom = 32 * MiB;

enum class Shape { zeros, letter, random_then_zeros };
constexpr std::pair<Shape, const char*> kShapes[] = {
    {Shape::zeros, "zeros"}, {Shape::letter, "letter"}, {Shape::random_then_zeros, "random_zeros"}};

struct File {
  std::string name;
  Shape shape;
  std::size_t size;
  bool threaded = false;  // large enough for the threads
};

// Bytes that do not compress, eight at a time from splitmix64: quick enough under ASan.
std::string incompressible(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  for (std::size_t at = 0; at < size; at += 8) {
    std::uint64_t z = (seed += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    std::memcpy(out.data() + at, &z, std::min<std::size_t>(8, size - at));
  }
  return out;
}

std::string content(const File& file) {
  switch (file.shape) {
    case Shape::zeros: return std::string(file.size, '\0');
    case Shape::letter: return std::string(file.size, 'a');
    case Shape::random_then_zeros: {
      const std::size_t zeros = std::min(file.size, 64 * KiB);
      return incompressible(file.size - zeros, file.size) + std::string(zeros, '\0');
    }
  }
  throw std::logic_error("unknown shape");
}

std::vector<File> small_files() {
  std::vector<File> files;
  for (const Base& base : kBases) {
    for (const long offset : kOffsets) {
      for (const auto& [shape, shape_name] : kShapes) {
        const std::string sign = offset < 0 ? "minus" : "plus";
        files.push_back({fmt::format("t/{}_{}_{}{}", shape_name, base.label, sign, offset < 0 ? -offset : offset),
                         shape, static_cast<std::size_t>(static_cast<long>(base.size) + offset)});
      }
    }
  }
  return files;
}

// Past the threads' threshold, one entry for each tool (writing more costs seconds): only tails that
// compress so well that writing them is quick, ending one byte and a few bytes past a buffer.
const File kZerosOnThreads{"big/zeros_32MiB_plus1", Shape::zeros, kThreadsFrom + 1, true};
const File kLetterOnThreads{"big/letter_32MiB_plus34", Shape::letter, kThreadsFrom + 34, true};

// An archive tool: the command (OUT stands for the archive's path, the folders to put in follow),
// the method it must have used for every entry, and the large entry it gets, if any.
struct Tool {
  std::string name;
  std::vector<std::string> command;
  std::uint16_t method;
  const File* threaded;
};

constexpr const char* kPythonZip = R"(import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for top in sys.argv[2:]:
        for root, dirs, files in os.walk(top):
            dirs.sort()
            for name in sorted(files):
                z.write(os.path.join(root, name))
)";

std::vector<Tool> tools() {
  return {
      {"zip_0", {"zip", "-q", "-r", "-0", "OUT"}, kMethodStored, nullptr},
      {"zip_1", {"zip", "-q", "-r", "-1", "OUT"}, kMethodDeflate, &kZerosOnThreads},
      {"zip_6", {"zip", "-q", "-r", "-6", "OUT"}, kMethodDeflate, &kLetterOnThreads},
      {"zip_9", {"zip", "-q", "-r", "-9", "OUT"}, kMethodDeflate, &kZerosOnThreads},
      {"bsdtar", {"bsdtar", "--format", "zip", "-cf", "OUT"}, kMethodDeflate, &kLetterOnThreads},
      {"sevenzip", {"7z", "a", "-tzip", "-mm=Deflate", "OUT"}, kMethodDeflate, &kZerosOnThreads},
      {"sevenzip_deflate64", {"7z", "a", "-tzip", "-mm=Deflate64", "OUT"}, kMethodDeflate64, &kLetterOnThreads},
      {"python", {UNPACK_PYTHON, "-c", kPythonZip, "OUT"}, kMethodDeflate, &kLetterOnThreads},
  };
}

// Compares what the reader hands on with the original as it comes, keeping none of it: the large
// entries would otherwise cost more in copies than in decoding.
class ComparingSink final : public ByteSink {
 public:
  explicit ComparingSink(const std::string& expected) : expected_(expected) {}
  Status write(std::span<const unsigned char> bytes) override {
    if (same_ && expected_.compare(std::min(at_, expected_.size()), bytes.size(),
                                   reinterpret_cast<const char*>(bytes.data()), bytes.size()) != 0) {
      same_ = false;
    }
    at_ += bytes.size();
    return {};
  }
  // Whether every byte matched and none is missing or extra.
  bool same() const { return same_ && at_ == expected_.size(); }
  std::size_t size() const { return at_; }

 private:
  const std::string& expected_;
  std::size_t at_ = 0;
  bool same_ = true;
};

// Whether the file at `path` holds exactly `expected`, read in large pieces.
bool file_holds(const fs::path& path, const std::string& expected) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return false;
  std::vector<char> buffer(4 * MiB);
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) return at == expected.size();
    const auto got = static_cast<std::size_t>(n);
    if (at + got > expected.size() || expected.compare(at, got, buffer.data(), got) != 0) return false;
    at += got;
  }
}

Result<ZipArchive> open_zip(const fs::path& path) {
  return ZipArchive::read(FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

// Names the tool when a case fails, rather than its bytes.
void PrintTo(const Tool& tool, std::ostream* out) {
  *out << tool.name;
}

class ToolSizes : public ::testing::TestWithParam<Tool> {};

TEST_P(ToolSizes, EveryEntryUnpacksWhole) {
  const Tool& tool = GetParam();
  TempDir dir;
  const fs::path src = dir.path() / "src";
  std::vector<File> files = small_files();
  if (tool.threaded != nullptr) files.push_back(*tool.threaded);
  // Each file's bytes, made once: written now, compared with what the reader gives later.
  std::map<std::string, std::pair<const File*, std::string>> by_name;
  for (const File& file : files) {
    std::string bytes = content(file);
    write_file(src / file.name, bytes);
    by_name[file.name] = {&file, std::move(bytes)};
  }
  const fs::path archive = dir.path() / "sizes.zip";
  std::vector<std::string> command = tool.command;
  for (std::string& arg : command) {
    if (arg == "OUT") arg = archive.string();
  }
  command.emplace_back("t");
  if (tool.threaded != nullptr) command.emplace_back("big");
  ASSERT_EQ(run_tool(src, command), 0);

  auto zip = open_zip(archive);
  ASSERT_TRUE(zip.ok()) << zip.error();
  ZipEntryReader reader(*zip);
  std::size_t seen = 0;
  for (const ZipEntry& entry : zip->entries()) {
    if (entry.is_dir()) continue;
    const auto it = by_name.find(entry.name);
    if (it == by_name.end()) {
      ADD_FAILURE() << "the archive holds an entry the test did not write: " << entry.name;
      continue;
    }
    ++seen;
    const File& file = *it->second.first;
    const std::string& expected = it->second.second;
    SCOPED_TRACE(fmt::format("{} ({} bytes, method {})", file.name, file.size, entry.method));
    // Otherwise the entry would not test the decoder it is meant for.
    EXPECT_EQ(entry.method, tool.method);
    auto data = zip->open_entry(entry);
    ASSERT_TRUE(data.ok()) << data.error();

    ComparingSink sink(expected);
    const Status copied = reader.copy(*data, sink);
    EXPECT_TRUE(copied.ok()) << copied.error();
    EXPECT_TRUE(sink.same()) << "the decoded bytes (" << sink.size() << ") differ from the file";

    // zlib's second reading, which names the fault when ISA-L finds an entry damaged, must read
    // every valid entry to its end too (it answers this text only when it found nothing wrong).
    if (entry.method == kMethodDeflate) {
      EXPECT_EQ(describe_damage(zip->fd(), *data), "invalid deflate data (damaged stream)");
    }

    if (file.threaded) {
      const fs::path out = dir.path() / "out.bin";
      FileHandle target(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      ASSERT_TRUE(target.valid());
      const Status written = reader.write_file(*data, target.get(), /*helpers=*/true);
      target.close();
      EXPECT_TRUE(written.ok()) << "on threads: " << written.error();
      EXPECT_TRUE(file_holds(out, expected)) << "on threads: the file differs from the original";
    }
  }
  EXPECT_EQ(seen, files.size());
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolSizes, ::testing::ValuesIn(tools()),
                         [](const ::testing::TestParamInfo<Tool>& param) { return param.param.name; });

}  // namespace
