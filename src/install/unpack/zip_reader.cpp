#include "install/unpack/zip_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "install/unpack/entry_file.h"
#include "install/unpack/entry_io.h"
#include "install/unpack/inflate64.h"
#include "install/unpack/raw_inflate.h"
#include "lib/files.h"

namespace manager::install {
namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;

constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kMaxComment = 0xffff;

constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint16_t kExtraUnicodePath = 0x7075;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
// Encryption (bit 0) and strong encryption (bit 6): whether the data can be read as it stands.
constexpr std::uint16_t kFlagsEncrypted = 0x0041;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
// A data descriptor at its shortest: CRC-32 and two 32-bit sizes, without the optional signature.
constexpr std::uint64_t kDescriptorSize = 12;

constexpr std::uint8_t kMadeByDos = 0;
constexpr std::uint8_t kMadeByUnix = 3;
constexpr std::uint32_t kDosDirectoryAttribute = 0x10;

// Chunk sizes: large reads and writes keep the system calls per byte low; a directory chunk only
// needs to be larger than one record's fixed part.
constexpr std::size_t kDirectoryChunk = 64 * 1024;
constexpr std::size_t kInChunk = 256 * 1024;
constexpr std::size_t kOutChunk = 1024 * 1024;
// Stored data goes through part of the input buffer: a chunk that stays in a core's cache (1 MiB
// of L2 here) between reading it, taking its CRC-32 and writing it measured fastest.
constexpr std::size_t kStoredChunk = 128 * 1024;
static_assert(kStoredChunk <= kInChunk);
// Bytes of extra fields read together with a local header's fixed part and name: Info-ZIP's
// timestamps and owners take 28, 7-Zip's NTFS times 36, a ZIP64 field 20.
constexpr std::size_t kLocalExtraGuess = 128;

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return std::uint64_t{le32(p)} | (std::uint64_t{le32(p + 4)} << 32);
}

// Reads exactly `room.size()` bytes at `offset`; a file that ends first is a damaged archive.
Status read_at(int fd, std::span<unsigned char> room, std::uint64_t offset) {
  while (!room.empty()) {
    const ssize_t n = ::pread(fd, room.data(), room.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::errno_text(errno));
    }
    if (n == 0) return fail("the archive ends early");
    room = room.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Sequential reads through one region of the file, in large chunks.
class RegionReader {
 public:
  RegionReader(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), left_(size) {}

  // The next `n` bytes, valid until the next call; fails when the region holds fewer.
  Result<const unsigned char*> next(std::size_t n) {
    if (end_ - pos_ < n) {
      if (n > left_ + (end_ - pos_)) return fail("the central directory is damaged");
      const std::size_t kept = end_ - pos_;
      const std::size_t want = std::max(n, kDirectoryChunk);
      if (buffer_.size() < want) buffer_.resize(want);
      std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
      const std::size_t fetch = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size() - kept));
      if (Status s = read_at(fd_, {buffer_.data() + kept, fetch}, offset_); !s) return s.failure();
      offset_ += fetch;
      left_ -= fetch;
      pos_ = 0;
      end_ = kept + fetch;
    }
    const unsigned char* p = buffer_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
  std::vector<unsigned char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// --- names --------------------------------------------------------------------------------------

// Code page 437, bytes 0x80..0xFF: what DOS-era and Windows tools meant when they wrote a
// non-ASCII name without saying it was UTF-8.
constexpr std::array<std::uint16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (extra > s.size() - i - 1) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::array<std::uint32_t, 4> kMin = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The Info-ZIP Unicode Path extra field: the UTF-8 name, valid only while the CRC-32 it carries
// still matches the raw name (a tool that renamed the entry without knowing the field leaves a
// stale one behind).
std::optional<std::string> unicode_path(std::span<const unsigned char> data, std::string_view raw) {
  if (data.size() < 5 || data[0] != 1) return std::nullopt;
  const std::uint32_t crc = crc32_update(0, {reinterpret_cast<const unsigned char*>(raw.data()), raw.size()});
  if (le32(data.data() + 1) != crc) return std::nullopt;
  std::string name(reinterpret_cast<const char*>(data.data() + 5), data.size() - 5);
  if (!is_utf8(name)) return std::nullopt;
  return name;
}

// Zip names carry no encoding of their own. A current Info-ZIP Unicode Path field wins (as Python's
// zipfile and libarchive take it, whatever the flags say); otherwise flag bit 11 says UTF-8;
// otherwise a name that is valid UTF-8 is taken as UTF-8 (what Info-ZIP and macOS write on systems
// with UTF-8 names), and anything else is read as code page 437, the format's original code page.
// Both the directory record and the local header are read by this one rule, so that the names
// they mean can be compared.
std::string decode_name(std::string_view raw, std::uint16_t flags, std::optional<std::string> unicode) {
  if (unicode) return std::move(*unicode);
  if ((flags & kFlagUtf8) != 0) return std::string(raw);
  if (is_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    append_utf8(out, c < 0x80 ? c : kCp437High[c - 0x80]);
  }
  return out;
}

// The extra fields of a record that the reader uses: the first ZIP64 field, and the name that the
// first current Unicode Path field gives for `raw`. A field that claims more bytes than are left
// ends the walk, as it ends every other reader's.
struct Extras {
  std::optional<std::span<const unsigned char>> zip64;
  std::optional<std::string> unicode;
};

Extras find_extras(std::span<const unsigned char> extra, std::string_view raw) {
  Extras found;
  for (std::size_t at = 0; extra.size() - at >= 4;) {
    const std::uint16_t tag = le16(extra.data() + at);
    const std::size_t size = le16(extra.data() + at + 2);
    if (extra.size() - at - 4 < size) break;
    const auto data = extra.subspan(at + 4, size);
    if (tag == kExtraZip64 && !found.zip64) {
      found.zip64 = data;
    } else if (tag == kExtraUnicodePath && !found.unicode) {
      found.unicode = unicode_path(data, raw);
    }
    at += 4 + size;
  }
  return found;
}

std::optional<std::uint32_t> mode_by_maker(std::uint8_t made_by, std::uint32_t external) {
  if (external == 0) return std::nullopt;
  switch (made_by) {
    case kMadeByUnix: return external >> 16;
    case kMadeByDos: return (external & kDosDirectoryAttribute) != 0 ? 0775u : 0664u;
    default: return std::nullopt;
  }
}

// --- the end of the archive ----------------------------------------------------------------------

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // as declared
  std::uint64_t end = 0;     // where the record that follows the directory actually lies
};

// Finds the end of central directory record: the last signature in the final 64 KiB + 22 bytes
// with room for a whole record, as unzip and Python's zipfile take it, even when it lies inside
// what an earlier record calls its comment. A record whose comment runs past the end of the file is
// refused, never passed over for an earlier one: the earlier record may end another archive joined
// in front, whose content no other tool would show. Bytes after the comment are allowed, as some
// tools append them.
Result<std::uint64_t> find_end_record(int fd, std::uint64_t file_size) {
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kEndSize + kMaxComment);
  std::vector<unsigned char> tail(static_cast<std::size_t>(tail_size));
  const std::uint64_t tail_start = file_size - tail_size;
  if (Status s = read_at(fd, tail, tail_start); !s) return s.failure();
  for (std::size_t i = tail.size() >= kEndSize ? tail.size() - kEndSize + 1 : 0; i-- > 0;) {
    if (le32(tail.data() + i) != kEndSig) continue;
    if (tail.size() - i - kEndSize < le16(tail.data() + i + 20)) {
      return fail("the comment of the end of central directory record runs past the end of the file");
    }
    return tail_start + i;
  }
  return fail("no end of central directory record was found");
}

Result<Directory> read_end(int fd, std::uint64_t file_size) {
  auto found = find_end_record(fd, file_size);
  if (!found) return found.failure();
  const std::uint64_t end_pos = *found;
  std::array<unsigned char, kEndSize> end{};
  if (Status s = read_at(fd, end, end_pos); !s) return s.failure();

  Directory dir;
  dir.entries = le16(end.data() + 10);
  dir.size = le32(end.data() + 12);
  dir.offset = le32(end.data() + 16);
  dir.end = end_pos;
  const bool one_disk = le16(end.data() + 4) == 0 && le16(end.data() + 6) == 0 && le16(end.data() + 8) == dir.entries;

  // A ZIP64 locator right in front of the record points at the ZIP64 record, whose values then
  // replace the 16- and 32-bit ones (which a ZIP64 writer fills with all ones).
  if (end_pos < kZip64LocatorSize) {
    if (!one_disk) return fail("archives split over several disks are not supported");
    return dir;
  }
  std::array<unsigned char, kZip64LocatorSize> locator{};
  const std::uint64_t locator_pos = end_pos - kZip64LocatorSize;
  if (Status s = read_at(fd, locator, locator_pos); !s) return s.failure();
  if (le32(locator.data()) != kZip64LocatorSig) {
    if (!one_disk) return fail("archives split over several disks are not supported");
    return dir;
  }

  // The record normally sits right in front of the locator, where Python's zipfile reads it; unzip
  // and libarchive read it where the locator says. The two differ when bytes were put in front of
  // the archive (the declared offset is then short by their number), and only one of them holds a
  // record. Where both do, the tools would show two different archives: it is refused.
  std::array<unsigned char, kZip64EndSize> record{};
  const std::uint64_t declared = le64(locator.data() + 8);
  std::optional<std::uint64_t> record_pos;
  std::array<unsigned char, kZip64EndSize> candidate_record{};
  for (const std::uint64_t candidate :
       {locator_pos >= kZip64EndSize ? locator_pos - kZip64EndSize : declared, declared}) {
    if (candidate > locator_pos || locator_pos - candidate < kZip64EndSize || candidate == record_pos) continue;
    if (Status s = read_at(fd, candidate_record, candidate); !s) return s.failure();
    if (le32(candidate_record.data()) != kZip64EndSig) continue;
    if (record_pos)
      return fail("the ZIP64 end of central directory locator points at another record than the one in front of it");
    record_pos = candidate;
    record = candidate_record;
  }
  if (!record_pos) return fail("the ZIP64 end of central directory record is missing");
  if (le32(record.data() + 16) != 0 || le32(record.data() + 20) != 0 ||
      le64(record.data() + 24) != le64(record.data() + 32)) {
    return fail("archives split over several disks are not supported");
  }
  // A writer puts all ones in each classic field whose value does not fit, and the value itself in
  // the others (Info-ZIP, 7-Zip, libarchive and Python all do). A real value that differs from the
  // ZIP64 record's names another directory, the one unzip reads: the archive would be two archives.
  struct Field {
    std::uint64_t classic;
    std::uint64_t all_ones;
    std::uint64_t zip64;
    std::string_view what;
  };
  const std::array<Field, 4> fields = {{
      {le16(end.data() + 8), 0xffff, le64(record.data() + 24), "entry count"},
      {le16(end.data() + 10), 0xffff, le64(record.data() + 32), "entry count"},
      {le32(end.data() + 12), 0xffffffff, le64(record.data() + 40), "central directory size"},
      {le32(end.data() + 16), 0xffffffff, le64(record.data() + 48), "central directory offset"},
  }};
  for (const Field& f : fields) {
    if (f.classic != f.all_ones && f.classic != f.zip64) {
      return fail(fmt::format(
          "the ZIP64 end of central directory record differs from the end of central directory record ({})", f.what));
    }
  }
  dir.entries = le64(record.data() + 32);
  dir.size = le64(record.data() + 40);
  dir.offset = le64(record.data() + 48);
  dir.end = *record_pos;
  return dir;
}

// --- the central directory ------------------------------------------------------------------------

bool central_header_at(int fd, std::uint64_t offset) {
  std::array<unsigned char, 4> sig{};
  return read_at(fd, sig, offset).ok() && le32(sig.data()) == kCentralHeaderSig;
}

Status read_zip64_extra(std::span<const unsigned char> data, ZipEntry& entry, bool need_size, bool need_compressed,
                        bool need_offset) {
  std::size_t at = 0;
  const auto take = [&](std::uint64_t& field) {
    if (data.size() - at < 8) return false;
    field = le64(data.data() + at);
    at += 8;
    return true;
  };
  if ((need_size && !take(entry.size)) || (need_compressed && !take(entry.compressed_size)) ||
      (need_offset && !take(entry.header_offset))) {
    return fail(fmt::format("the ZIP64 sizes of {} are missing", entry.name));
  }
  return {};
}

Result<ZipEntry> read_central_record(RegionReader& reader) {
  auto fixed = reader.next(kCentralHeaderSize);
  if (!fixed) return fixed.failure();
  const unsigned char* h = *fixed;
  if (le32(h) != kCentralHeaderSig) return fail("the central directory is damaged");

  ZipEntry entry;
  const auto made_by = static_cast<std::uint8_t>(le16(h + 4) >> 8);
  entry.flags = le16(h + 8);
  entry.method = le16(h + 10);
  entry.crc32 = le32(h + 16);
  entry.compressed_size = le32(h + 20);
  entry.size = le32(h + 24);
  const std::size_t name_length = le16(h + 28);
  const std::size_t extra_length = le16(h + 30);
  const std::size_t comment_length = le16(h + 32);
  const std::uint32_t external = le32(h + 38);
  entry.header_offset = le32(h + 42);
  entry.mode = mode_by_maker(made_by, external);
  const bool need_size = entry.size == 0xffffffffu;
  const bool need_compressed = entry.compressed_size == 0xffffffffu;
  const bool need_offset = entry.header_offset == 0xffffffffu;

  auto rest = reader.next(name_length + extra_length + comment_length);
  if (!rest) return rest.failure();
  const std::string_view raw(reinterpret_cast<const char*>(*rest), name_length);
  const std::span<const unsigned char> extra(*rest + name_length, extra_length);

  Extras extras = find_extras(extra, raw);
  entry.name = decode_name(raw, entry.flags, std::move(extras.unicode));
  // All ones in a 32-bit field sends the reader to the ZIP64 field. Without that field the value is
  // what it says: Info-ZIP zip and libarchive write a stored file of exactly 4 GiB - 1 bytes, or a
  // local header that starts at that offset, so, and every other reader takes it as it stands.
  if (extras.zip64 && (need_size || need_compressed || need_offset)) {
    if (Status s = read_zip64_extra(*extras.zip64, entry, need_size, need_compressed, need_offset); !s)
      return s.failure();
  }
  return entry;
}

// The sizes that a local header gives (for one without a data descriptor).
struct LocalSizes {
  std::optional<std::uint64_t> compressed;
  std::optional<std::uint64_t> size;
};

LocalSizes local_sizes(const unsigned char* h, std::optional<std::span<const unsigned char>> zip64) {
  LocalSizes sizes{le32(h + 18), le32(h + 22)};
  const bool need_compressed = *sizes.compressed == 0xffffffffu;
  const bool need_size = *sizes.size == 0xffffffffu;
  // All ones: the value is in the local ZIP64 field. Where that field is missing or too short to
  // hold it, the value counts as not given rather than refusing the entry: writers differ in which
  // records get the field (a size of exactly 4 GiB - 1 written without any, a field in the
  // directory record only), and the directory's value is the one read either way.
  if (need_size) sizes.size.reset();
  if (need_compressed) sizes.compressed.reset();
  if (!zip64) return sizes;
  std::span<const unsigned char> field = *zip64;
  const auto take = [&](std::optional<std::uint64_t>& value) {
    if (field.size() < 8) return;
    value = le64(field.data());
    field = field.subspan(8);
  };
  if (need_size) take(sizes.size);
  if (need_compressed) take(sizes.compressed);
  return sizes;
}

std::string method_label(std::uint16_t method) {
  struct Known {
    std::uint16_t method;
    std::string_view name;
  };
  static constexpr std::array<Known, 12> kKnown = {{{1, "Shrink"},
                                                    {6, "Implode"},
                                                    {10, "TERSE"},
                                                    {12, "bzip2"},
                                                    {14, "LZMA"},
                                                    {18, "IBM TERSE"},
                                                    {19, "LZ77"},
                                                    {93, "Zstandard"},
                                                    {95, "XZ"},
                                                    {96, "JPEG"},
                                                    {98, "PPMd"},
                                                    {99, "AES"}}};
  for (const Known& k : kKnown) {
    if (k.method == method) return fmt::format("{}, method {}", k.name, method);
  }
  return fmt::format("method {}", method);
}

}  // namespace

// --- ZipArchive -----------------------------------------------------------------------------------

Result<ZipArchive> ZipArchive::read(FileHandle file, std::uint64_t most_entries) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(files::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("it is not a file");
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < kEndSize) return fail("no end of central directory record was found");

  auto found = read_end(file.get(), file_size);
  if (!found) return found.failure();
  const Directory dir = *found;

  // The directory sits right in front of the record that ends it, where unzip, libarchive and
  // Python's zipfile look for it. Where it declares itself to start somewhere else, bytes were put
  // in front of the archive (a self-extractor's stub, or another archive) and every offset in the
  // archive is short by their number. Where no directory lies in front of the record, the archive
  // is refused rather than read from the offset it declares: that offset may lie in the archive
  // joined in front, which no other tool would show.
  if (dir.size > dir.end) return fail("the central directory lies outside the file");
  const std::uint64_t start = dir.end - dir.size;
  if (dir.offset > start) return fail("the central directory lies outside the file");
  const std::uint64_t shift = start - dir.offset;
  if (dir.entries != 0 && !central_header_at(file.get(), start)) {
    return fail("the central directory is not where its end record says");
  }
  // Each record has a 46-byte fixed part, so the count cannot exceed what the bytes can hold;
  // checking this first keeps a forged count from reserving memory.
  if (dir.entries > dir.size / kCentralHeaderSize)
    return fail("the central directory is shorter than its entry count says");

  std::vector<ZipEntry> entries;
  if (dir.entries > most_entries) return ZipArchive(std::move(file), shift, start, dir.entries, std::move(entries));
  // Reserved only up to a modest count: the records may still turn out to be garbage.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(dir.entries, 1 << 16)));
  RegionReader reader(file.get(), start, dir.size);
  for (std::uint64_t i = 0; i < dir.entries; ++i) {
    auto entry = read_central_record(reader);
    if (!entry) return entry.failure();
    entries.push_back(std::move(*entry));
  }
  return ZipArchive(std::move(file), shift, start, dir.entries, std::move(entries));
}

Result<ZipEntryData> ZipArchive::locate(const ZipEntry& entry) const {
  if (entry.header_offset > directory_start_ - shift_ ||
      directory_start_ - shift_ - entry.header_offset < kLocalHeaderSize) {
    return fail(fmt::format("the local header of {} lies outside the archive", entry.name));
  }
  const std::uint64_t header = entry.header_offset + shift_;
  // The fixed part and, in the same read, the name and extra fields as most local headers hold
  // them (a name as long as the directory's, a few timestamps and owners); a longer rest is read
  // on its own.
  const auto want = static_cast<std::size_t>(
      std::min<std::uint64_t>(kLocalHeaderSize + entry.name.size() + kLocalExtraGuess, directory_start_ - header));
  std::vector<unsigned char> h(want);
  if (Status s = read_at(file_.get(), h, header); !s) return s.failure();
  if (le32(h.data()) != kLocalHeaderSig) return fail(fmt::format("the local header of {} is damaged", entry.name));
  const std::size_t name_length = le16(h.data() + 26);
  const std::size_t extra_length = le16(h.data() + 28);
  const std::uint64_t data = header + kLocalHeaderSize + name_length + extra_length;
  if (data > directory_start_ || directory_start_ - data < entry.compressed_size) {
    return fail(fmt::format("the data of {} lies outside the archive", entry.name));
  }
  if (const std::size_t whole = kLocalHeaderSize + name_length + extra_length; h.size() < whole) {
    const std::size_t had = h.size();
    h.resize(whole);
    if (Status s = read_at(file_.get(), std::span(h).subspan(had), header + had); !s) return s.failure();
  }
  const std::string_view raw(reinterpret_cast<const char*>(h.data() + kLocalHeaderSize), name_length);
  const auto extra = std::span<const unsigned char>(h).subspan(kLocalHeaderSize + name_length, extra_length);
  const std::uint16_t flags = le16(h.data() + 6);
  Extras extras = find_extras(extra, raw);
  const auto differs = [&](std::string_view what) {
    return fail(fmt::format("the local header of {} differs from its directory record ({})", entry.name, what));
  };
  // The names the two records mean, each read by the same rule: a streaming reader goes by the
  // local header's, and the entry is placed under the directory's. The bytes alone would miss a
  // Unicode Path field in one record that names another file, and would refuse a code page name
  // whose Unicode Path (saying the same) only the directory record holds.
  if (decode_name(raw, flags, std::move(extras.unicode)) != entry.name) return differs("name");
  if ((flags & kFlagsEncrypted) != (entry.flags & kFlagsEncrypted)) return differs("encryption");
  if (le16(h.data() + 8) != entry.method) return differs("compression method");
  const bool descriptor = (flags & kFlagDescriptor) != 0;
  // With a data descriptor the local sizes may be zeros, or only some of them given (libarchive and
  // zip -fd write the size but not the compressed size): the directory's are the ones that count.
  if (!descriptor) {
    const LocalSizes sizes = local_sizes(h.data(), extras.zip64);
    if (sizes.compressed && *sizes.compressed != entry.compressed_size) return differs("compressed size");
    if (sizes.size && *sizes.size != entry.size) return differs("size");
  }
  return ZipEntryData{data, entry.compressed_size, entry.size, entry.crc32, entry.method, header, descriptor};
}

Status ZipArchive::check_no_overlap(std::span<const ZipEntryData> located) const {
  if (located.size() != entries_.size()) return fail("the entries were not all located");
  // Entry indices by where their bytes begin; entries that begin at the same offset in archive
  // order, so that the failure names the same two entries every time.
  std::vector<std::size_t> order(located.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return located[a].header != located[b].header ? located[a].header < located[b].header : a < b;
  });
  // Each entry must end where the next one begins, or before: then none overlaps any later one.
  for (std::size_t k = 1; k < order.size(); ++k) {
    const ZipEntryData& entry = located[order[k - 1]];
    const std::uint64_t next = located[order[k]].header;
    const std::uint64_t data_end = entry.offset + entry.compressed_size;  // within the file: locate() saw to it
    bool overlaps = next < data_end;
    // A data descriptor is counted at its shortest, 12 bytes, and with the 4 bytes of its optional
    // signature only where it has one: an archive is never refused for a longer form that it does
    // not use. Its signature is looked for only where the next entry begins too early for it, so
    // an archive whose entries lie apart costs no read. A descriptor whose CRC-32 is the signature's
    // value counts as unsigned, its shorter reading. The 8 more bytes of a ZIP64 descriptor are
    // not counted: writers disagree on when they use them, and this reader never reads the sizes
    // in a descriptor, so a next entry that begins among them shares no byte that is read twice.
    if (!overlaps && entry.descriptor) {
      const std::uint64_t room = next - data_end;
      overlaps = room < kDescriptorSize;
      if (!overlaps && room < kDescriptorSize + 4) {
        std::array<unsigned char, 4> sig{};
        if (Status s = read_at(file_.get(), sig, data_end); !s) return s;
        overlaps = le32(sig.data()) == kDescriptorSig && entry.crc32 != kDescriptorSig;
      }
    }
    if (overlaps) {
      return fail(fmt::format("the entries {} and {} overlap", entries_[order[k - 1]].name, entries_[order[k]].name));
    }
  }
  return {};
}

Result<ZipEntryData> ZipArchive::open_entry(const ZipEntry& entry) const {
  if (entry.encrypted()) return fail(fmt::format("{} is encrypted", entry.name));
  if (entry.method != kMethodStored && entry.method != kMethodDeflate && entry.method != kMethodDeflate64) {
    return fail(fmt::format("{} uses a compression method the Manager cannot read ({})", entry.name,
                            method_label(entry.method)));
  }
  return locate(entry);
}

// --- ZipEntryReader -------------------------------------------------------------------------------

class ZipEntryReader::Impl {
 public:
  explicit Impl(int fd) : fd_(fd), in_(new unsigned char[kInChunk]), out_(new unsigned char[kOutChunk]) {}

  Status copy(const ZipEntryData& entry, ByteSink& sink) {
    CheckedSink checked(sink, entry.size);
    DataSource source(fd_, entry.offset, entry.compressed_size);
    Status decoded;
    switch (entry.method) {
      case kMethodStored: decoded = copy_stored(source, checked); break;
      case kMethodDeflate: decoded = inflate(entry, source, checked); break;
      case kMethodDeflate64: decoded = inflate64(source, checked); break;
      default: decoded = fail(fmt::format("unsupported compression ({})", method_label(entry.method)));
    }
    if (!decoded) return decoded;
    return checked.finish(entry.crc32);
  }

  Status write_file(const ZipEntryData& entry, int fd, bool helpers) {
    if (entry.method == kMethodDeflate && helpers && entry.size >= kThreadsFrom) {
      if (auto done = inflate_to_file_on_threads(fd_, entry, fd, raw_)) return *done;
    }
    FileSink file(fd);
    return copy(entry, file);
  }

 private:
  // Deflated entries from this size on are decoded with the help of more threads when the caller
  // allows it (below it, starting them costs more than they save).
  static constexpr std::uint64_t kThreadsFrom = 32 << 20;

  // Reads the source in large chunks into our buffer.
  class BufferedChunks final : public ChunkSource {
   public:
    BufferedChunks(DataSource& source, std::span<unsigned char> buffer) : source_(source), buffer_(buffer) {}
    Result<std::span<const unsigned char>> next() override {
      auto got = source_.read(buffer_);
      if (!got) return got.failure();
      return std::span<const unsigned char>(buffer_.first(*got));
    }

   private:
    DataSource& source_;
    std::span<unsigned char> buffer_;
  };

  // Hands each filled buffer to the sink.
  class SinkBuffer final : public ChunkTarget {
   public:
    SinkBuffer(ByteSink& sink, std::span<unsigned char> buffer) : sink_(sink), buffer_(buffer) {}
    Result<std::span<unsigned char>> room() override { return buffer_; }
    Status filled(std::size_t size) override {
      if (size == 0) return {};
      return sink_.write(buffer_.first(size));
    }

   private:
    ByteSink& sink_;
    std::span<unsigned char> buffer_;
  };

  // Each chunk is read once, into a buffer small enough to stay in the core's cache while the
  // CRC-32 and the write go over it. (Mapping the archive instead costs a page fault per few pages
  // and ends the process if the file shrinks; copying in the kernel still needs the bytes read
  // once more for the CRC-32, and measured no faster.)
  Status copy_stored(DataSource& source, ByteSink& sink) {
    const std::span<unsigned char> buffer(in_.get(), kStoredChunk);
    for (;;) {
      auto got = source.read(buffer);
      if (!got) return got.failure();
      if (*got == 0) return {};
      if (Status s = sink.write(buffer.first(*got)); !s) return s;
    }
  }

  Status inflate(const ZipEntryData& entry, DataSource& source, ByteSink& sink) {
    BufferedChunks chunks(source, {in_.get(), kInChunk});
    SinkBuffer target(sink, {out_.get(), kOutChunk});
    auto outcome = raw_.run(chunks, target);
    if (!outcome) return outcome.failure();
    if (*outcome == RawInflate::Outcome::damaged) return fail(describe_damage(fd_, entry));
    return {};
  }

  Status inflate64(DataSource& source, ByteSink& sink) {
    if (!inflate64_) inflate64_ = std::make_unique<Inflate64>();
    return inflate64_->run(source, sink);
  }

  int fd_;
  std::unique_ptr<unsigned char[]> in_;
  std::unique_ptr<unsigned char[]> out_;
  RawInflate raw_;
  std::unique_ptr<Inflate64> inflate64_;  // made on the first Deflate64 entry
};

ZipEntryReader::ZipEntryReader(const ZipArchive& archive) : impl_(std::make_unique<Impl>(archive.fd())) {}
ZipEntryReader::~ZipEntryReader() = default;

Status ZipEntryReader::copy(const ZipEntryData& entry, ByteSink& sink) {
  return impl_->copy(entry, sink);
}

Status ZipEntryReader::write_file(const ZipEntryData& entry, int fd, bool helpers) {
  return impl_->write_file(entry, fd, helpers);
}

}  // namespace manager::install
