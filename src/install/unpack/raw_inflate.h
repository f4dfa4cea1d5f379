// Raw deflate decoding (zip compression method 8) with ISA-L's inflater, about twice zlib's speed on
// product archives. ISA-L only says that a stream is damaged, not how; zlib, which says how, names
// the fault afterwards (describe_damage). Internal to the zip reader.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "install/unpack/zip_reader.h"
#include "json/result.h"

struct inflate_state;  // ISA-L's, kept out of this header

namespace manager::install {

// Where the inflater takes compressed bytes from, a chunk at a time, without copying them.
class ChunkSource {
 public:
  // The next chunk, valid until the next call; empty at the end of the data.
  virtual Result<std::span<const unsigned char>> next() = 0;

 protected:
  ~ChunkSource() = default;
};

// Where the inflater puts decoded bytes: it asks for an empty buffer, fills it and hands it back,
// in stream order.
class ChunkTarget {
 public:
  virtual Result<std::span<unsigned char>> room() = 0;
  // The buffer of the last room() call now holds `size` bytes (possibly 0).
  virtual Status filled(std::size_t size) = 0;

 protected:
  ~ChunkTarget() = default;
};

// One ISA-L inflater (about 90 KiB of state), reused for every stream. Not safe to share between
// threads.
class RawInflate {
 public:
  RawInflate();
  ~RawInflate();
  RawInflate(const RawInflate&) = delete;
  RawInflate& operator=(const RawInflate&) = delete;

  enum class Outcome { complete, damaged };

  // Decodes one stream from `source` into `target` up to the end of its last block; bytes after it
  // are left unread. Answers `damaged` when the data is not valid deflate (nothing more is handed to
  // `target` then); fails with the first failure of `source` or `target`, and with "the entry's
  // compressed data ends early" when the source ends before the last block. Before failing on its
  // source it hands over what it decoded up to there, so a failure of `target` on those bytes comes
  // first, as it would with a decoder that hands over after every read.
  Result<Outcome> run(ChunkSource& source, ChunkTarget& target);

 private:
  std::unique_ptr<inflate_state> state_;
};

// What is wrong with a deflated entry that RawInflate found damaged, in zlib's words: decodes the
// entry's data again with zlib, writing nothing, and answers the first failure that extraction
// with zlib would have met ("invalid deflate data (invalid block type)", the declared-size and
// checksum failures, a read failure). Only for the failure path: it reads the entry once more.
std::string describe_damage(int archive_fd, const ZipEntryData& entry);

}  // namespace manager::install
