// The pieces that every way of decoding an entry shares: where its compressed bytes come from, the
// check of what comes out (never more than the declared size, then the exact size and the CRC-32),
// and where decoded bytes go when they go to a file. Internal to the zip reader.
#pragma once

#include <cstdint>
#include <span>

#include "install/unpack/byte_stream.h"
#include "json/result.h"

namespace manager::install {

// CRC-32 as zip (and zlib's crc32) defines it, carried across calls: start from 0 and pass each
// answer into the next call. Uses ISA-L's carry-less multiply, about three times zlib's speed.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const unsigned char> bytes);

// The entry's compressed bytes, read straight from the archive file.
class DataSource final : public ByteSource {
 public:
  DataSource(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), left_(size) {}

  Result<std::size_t> read(std::span<unsigned char> room) override;

  std::uint64_t offset() const { return offset_; }
  std::uint64_t left() const { return left_; }
  // Counts `n` bytes as read without reading them (another way took them from the file).
  void skip(std::uint64_t n) {
    offset_ += n;
    left_ -= n;
  }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

// Checks decoded bytes against the entry's directory record: refuses a chunk that would go past the
// declared size (so not one byte beyond it is passed on), and at the end wants the exact size and
// the CRC-32.
class EntryCheck {
 public:
  explicit EntryCheck(std::uint64_t declared) : declared_(declared) {}

  // Whether `size` more bytes still fit; counts them when they do. The CRC is added separately (by
  // add_crc), so that a caller may compute it elsewhere or later.
  Status count(std::size_t size) {
    if (size > declared_ - count_) return fail("the entry's data is longer than its declared size");
    count_ += size;
    return {};
  }
  void add_crc(std::span<const unsigned char> bytes) { crc_ = crc32_update(crc_, bytes); }
  // For a caller that computed the CRC-32 of every counted byte elsewhere, instead of add_crc.
  void set_crc(std::uint32_t crc) { crc_ = crc; }

  // count() and add_crc() in one.
  Status take(std::span<const unsigned char> bytes) {
    if (Status s = count(bytes.size()); !s) return s;
    add_crc(bytes);
    return {};
  }

  Status finish(std::uint32_t expected_crc) const {
    if (count_ != declared_) return fail("the entry's data is shorter than its declared size");
    if (crc_ != expected_crc) return fail("Invalid checksum");
    return {};
  }

 private:
  std::uint64_t declared_;
  std::uint64_t count_ = 0;
  std::uint32_t crc_ = 0;
};

// Sits between a decoder and the caller's sink: passes on only what the check lets through.
class CheckedSink final : public ByteSink {
 public:
  CheckedSink(ByteSink& inner, std::uint64_t declared) : inner_(inner), check_(declared) {}

  Status write(std::span<const unsigned char> bytes) override {
    if (Status s = check_.take(bytes); !s) return s;
    return inner_.write(bytes);
  }
  Status finish(std::uint32_t expected_crc) const { return check_.finish(expected_crc); }

 private:
  ByteSink& inner_;
  EntryCheck check_;
};

// Writes decoded data to an open file at its current position.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  Status write(std::span<const unsigned char> bytes) override;

 private:
  int fd_;
};

}  // namespace manager::install
