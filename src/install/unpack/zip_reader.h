// Our own zip reader: the end of central directory record (ZIP64 included), the central directory
// and the local headers; entry data stored, deflated (ISA-L's raw inflate) or Deflate64 (our own
// inflater). Only what a product archive needs: no writing, no encryption, no split archives.
//
// Every size and offset in an archive is untrusted. The directory is read with bounds checks
// against the file, nothing is reserved from a count the archive declares without first checking
// it against the bytes that would hold it, and an entry's data can never produce more bytes than
// its declared uncompressed size (the caller's size limits sum declared sizes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "install/unpack/byte_stream.h"
#include "install/unpack/file_handle.h"
#include "json/result.h"

namespace manager::install {

// Compression methods that ZipEntryReader decodes.
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodDeflate64 = 9;

// One record of the central directory.
struct ZipEntry {
  // The path as the archive stores it, as UTF-8 where the archive says how to read it (see
  // zip_reader.cpp); it may hold anything, including "..", a leading "/" or a NUL.
  std::string name;
  std::uint64_t size = 0;             // declared uncompressed size
  std::uint64_t compressed_size = 0;  // bytes of entry data after the local header
  std::uint64_t header_offset = 0;    // of the local header, from the start of the file
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  // The entry's permission bits by the rules of the system that made the archive: the stored Unix
  // mode for Unix; 0o775 for a DOS folder and 0o664 for any other DOS entry; none for other makers
  // or when the external attributes are 0.
  std::optional<std::uint32_t> mode;

  bool is_dir() const { return !name.empty() && name.back() == '/'; }
  // Traditional PKWARE encryption and AES both set bit 0; strong encryption sets bit 6 as well.
  bool encrypted() const { return (flags & 0x0001) != 0; }
};

// Where an entry's data lies, from its local header. Made by ZipArchive::open_entry.
struct ZipEntryData {
  std::uint64_t offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  // Where the entry's bytes begin in the file (its local header), and whether a data descriptor
  // follows its data (flag bit 3 of the local header).
  std::uint64_t header = 0;
  bool descriptor = false;
};

class ZipArchive {
 public:
  // Reads the directory of the archive open on `file`. The failure text says what is wrong with
  // the archive (or the system's error text when reading fails). When the end record declares more
  // than `most_entries` entries, their records are not read at all: entries() stays empty and
  // declared_entries() says how many there are, so that a caller with a limit can refuse an
  // archive of millions of entries without holding their names in memory first.
  static Result<ZipArchive> read(FileHandle file, std::uint64_t most_entries = UINT64_MAX);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  std::uint64_t declared_entries() const { return declared_entries_; }

  // Reads the entry's local header and answers where its data lies. Refuses a local header that
  // differs from the directory record in what decides which bytes are the entry's and how they are
  // read: the name (as each record's flags and Unicode Path field say to read it), the compression
  // method, the encryption flags and, unless the local header leaves them to a data descriptor, the
  // sizes. Tools that read the local headers (a streaming reader, or unzip with its own checks)
  // would otherwise show another archive than ours.
  Result<ZipEntryData> locate(const ZipEntry& entry) const;

  // Refuses entries whose bytes overlap, from the local header to the end of the data and its data
  // descriptor: one local header behind several records, or a local header inside another entry's
  // data, would have the same compressed bytes written out more than once (a few kilobytes of
  // archive could fill a disk within the declared-size limit). `located[i]` is what locate()
  // answered for entries()[i]. The failure names the two entries. Sorts the entries by offset:
  // n log n time, a few bytes per entry of memory.
  Status check_no_overlap(std::span<const ZipEntryData> located) const;

  // locate() plus the checks that the data can be decoded: refuses an encrypted entry and any
  // compression method other than stored, deflate and Deflate64.
  Result<ZipEntryData> open_entry(const ZipEntry& entry) const;

  int fd() const { return file_.get(); }

 private:
  ZipArchive(FileHandle file, std::uint64_t shift, std::uint64_t directory_start, std::uint64_t declared_entries,
             std::vector<ZipEntry> entries)
      : file_(std::move(file)),
        shift_(shift),
        directory_start_(directory_start),
        declared_entries_(declared_entries),
        entries_(std::move(entries)) {}

  FileHandle file_;
  std::uint64_t shift_;            // bytes in front of the archive proper (a self-extractor's stub)
  std::uint64_t directory_start_;  // entry data must end before the central directory
  std::uint64_t declared_entries_;
  std::vector<ZipEntry> entries_;
};

// Decodes entry data, one entry after another, reusing its buffers and decoders (together about
// 3.5 MiB, whatever the archive's size, plus about 10 MiB while write_file decodes on threads).
// The archive is only ever read (pread), never mapped.
// Not safe to share between threads.
class ZipEntryReader {
 public:
  explicit ZipEntryReader(const ZipArchive& archive);
  ~ZipEntryReader();
  ZipEntryReader(const ZipEntryReader&) = delete;
  ZipEntryReader& operator=(const ZipEntryReader&) = delete;

  // Hands the entry's decompressed data to `sink` in large chunks. Fails, without handing over a
  // single byte beyond it, when the data would exceed the declared size; fails when it ends short of
  // it; and, after the last byte, fails with "Invalid checksum" when the CRC-32 does not match.
  Status copy(const ZipEntryData& entry, ByteSink& sink);

  // Writes the entry's decompressed data to the file open on `fd`, from its position on, with the
  // same checks and failures as copy() into a sink that writes to the file. With `helpers`, a large
  // deflated entry is decoded on four threads (reading, inflating, checking, writing), so that one
  // core's inflate no longer waits for the others.
  Status write_file(const ZipEntryData& entry, int fd, bool helpers);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace manager::install
