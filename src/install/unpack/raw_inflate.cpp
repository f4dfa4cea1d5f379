#include "install/unpack/raw_inflate.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "install/unpack/entry_io.h"

namespace manager::install {

RawInflate::RawInflate() : state_(std::make_unique<inflate_state>()) {}
RawInflate::~RawInflate() = default;

Result<RawInflate::Outcome> RawInflate::run(ChunkSource& source, ChunkTarget& target) {
  inflate_state& s = *state_;
  isal_inflate_init(&s);  // raw deflate, no checksum of its own, the full 32 KiB window
  // ISA-L keeps the window of earlier output itself, so every buffer may be a fresh one. When a
  // buffer fills, ISA-L may still hold decoded bytes and bits of input that it already took: the
  // rest of a match, up to 64 KiB decoded ahead, the last symbols of the stream. So input is fetched
  // only once a call has left room unfilled (it has then decoded all it can); until then, and
  // above all when the source has nothing left, the next buffer starts with a call of its own.
  bool starved = true;
  for (;;) {
    auto room = target.room();
    if (!room) return room.failure();
    // Both sizes are 32-bit in ISA-L; the buffers here are a few MiB at most.
    s.next_out = room->data();
    s.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(room->size(), UINT32_MAX));
    const std::uint32_t room_size = s.avail_out;
    while (s.avail_out > 0 && s.block_state != ISAL_BLOCK_FINISH) {
      if (s.avail_in == 0 && starved) {
        auto chunk = source.next();
        if (!chunk || chunk->empty()) {
          if (Status handed = target.filled(room_size - s.avail_out); !handed) return handed.failure();
          if (!chunk) return chunk.failure();
          return fail("the entry's compressed data ends early");
        }
        s.next_in = const_cast<unsigned char*>(chunk->data());  // ISA-L only reads through it
        s.avail_in = static_cast<std::uint32_t>(std::min<std::size_t>(chunk->size(), UINT32_MAX));
      }
      const std::uint32_t in_before = s.avail_in;
      const std::uint32_t out_before = s.avail_out;
      if (isal_inflate(&s) != ISAL_DECOMP_OK) return Outcome::damaged;
      // A call that neither takes nor gives a byte while it has both would never end.
      if (in_before > 0 && s.avail_in == in_before && s.avail_out == out_before && s.block_state != ISAL_BLOCK_FINISH) {
        return Outcome::damaged;
      }
      starved = s.avail_out > 0;
    }
    if (Status handed = target.filled(room_size - s.avail_out); !handed) return handed.failure();
    if (s.block_state == ISAL_BLOCK_FINISH) return Outcome::complete;
  }
}

namespace {

// Takes what zlib decodes and keeps nothing.
class NullSink final : public ByteSink {
 public:
  Status write(std::span<const unsigned char>) override { return {}; }
};

// zlib's raw inflate state, freed on every path.
class ZlibStream {
 public:
  ZlibStream() { live_ = ::inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
  ~ZlibStream() {
    if (live_) ::inflateEnd(&stream_);
  }
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;

  z_stream* get() { return live_ ? &stream_ : nullptr; }

 private:
  z_stream stream_{};
  bool live_ = false;
};

// Decodes the whole stream with zlib, in the steps that extraction with zlib took: a read of up to
// 256 KiB whenever zlib has no input left, each call's output handed on at once. A call that fills
// the output may leave zlib holding more (the rest of a match, the last symbols), so the next read
// waits until a call has left room unfilled.
Status zlib_inflate(ByteSource& source, ByteSink& sink) {
  constexpr std::size_t kIn = 256 * 1024;
  constexpr std::size_t kOut = 1024 * 1024;
  ZlibStream stream;
  z_stream* z = stream.get();
  if (z == nullptr) return fail("zlib could not start (out of memory)");
  const auto in = std::make_unique<unsigned char[]>(kIn);
  const auto out = std::make_unique<unsigned char[]>(kOut);
  bool starved = true;
  for (;;) {
    if (z->avail_in == 0 && starved) {
      auto got = source.read({in.get(), kIn});
      if (!got) return got.failure();
      if (*got == 0) return fail("the entry's compressed data ends early");
      z->next_in = in.get();
      z->avail_in = static_cast<uInt>(*got);
    }
    z->next_out = out.get();
    z->avail_out = static_cast<uInt>(kOut);
    const int rc = ::inflate(z, Z_NO_FLUSH);
    const std::size_t produced = kOut - z->avail_out;
    starved = z->avail_out > 0;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return fail(fmt::format("invalid deflate data ({})", z->msg != nullptr ? z->msg : "damaged stream"));
    }
    if (produced > 0) {
      if (Status s = sink.write({out.get(), produced}); !s) return s;
    }
    if (rc == Z_STREAM_END) return {};
    if (rc == Z_BUF_ERROR && z->avail_in != 0 && produced == 0) return fail("invalid deflate data (damaged stream)");
  }
}

}  // namespace

std::string describe_damage(int archive_fd, const ZipEntryData& entry) {
  DataSource source(archive_fd, entry.offset, entry.compressed_size);
  NullSink nothing;
  CheckedSink checked(nothing, entry.size);
  if (Status decoded = zlib_inflate(source, checked); !decoded) return decoded.error();
  if (Status checked_all = checked.finish(entry.crc32); !checked_all) return checked_all.error();
  // zlib reads the stream as valid where ISA-L did not: the entry is still refused.
  return "invalid deflate data (damaged stream)";
}

}  // namespace manager::install
