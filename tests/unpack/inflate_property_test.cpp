// The raw inflater against zlib on random data: random sizes (many of them at or next to a multiple
// of a buffer size), random shapes, compressed by zlib at random levels, strategies, window sizes and
// flush points, then fed to the inflater in the unpacker's own chunk sizes or in random ones. Every
// stream must decode to exactly what zlib's inflate makes of it; every stream cut short must be
// refused as cut short, after handing on only bytes of the original.
//
// The seed is printed; UNPACK_INFLATE_SEED=<seed> replays a run, UNPACK_INFLATE_CASES=<n> runs more.
#include "install/unpack/raw_inflate.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/unpack/zip_reader.h"
#include "support.h"

namespace {

using namespace unpack_test;
using manager::Result;
using manager::Status;
using manager::install::ChunkSource;
using manager::install::ChunkTarget;
using manager::install::describe_damage;
using manager::install::RawInflate;
using manager::install::ZipEntryData;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
constexpr std::size_t kLargest = 5 * MiB / 2;

using Rng = std::mt19937_64;

std::size_t uniform(Rng& rng, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}

// Small values as often as large ones: sizes from 1 byte to megabytes all get their turn.
std::size_t log_uniform(Rng& rng, std::size_t low, std::size_t high) {
  const double x = std::uniform_real_distribution<double>(std::log(double(low)), std::log(double(high) + 1))(rng);
  return std::clamp(static_cast<std::size_t>(std::exp(x)), low, high);
}

// A size next to a multiple of one of the buffer sizes the unpacker and ISA-L use, or any size.
std::size_t pick_size(Rng& rng) {
  constexpr std::size_t kBuffers[] = {32 * KiB, 64 * KiB, 128 * KiB, 256 * KiB, 512 * KiB, MiB};
  if (rng() % 2 == 0) return uniform(rng, 0, kLargest);
  const std::size_t buffer = kBuffers[rng() % std::size(kBuffers)];
  const std::size_t multiple = buffer * uniform(rng, 1, kLargest / buffer);
  const std::size_t near = rng() % 4 == 0 ? 4096 : 40;
  return multiple - std::min(multiple, near) + uniform(rng, 0, 2 * near);
}

// Random bytes and words to take slices of: making them afresh for every piece would cost more than
// all the rest.
struct Pools {
  std::string random = random_bytes(MiB, 1);
  std::string text = text_bytes(MiB, 2);
};

std::string_view slice(Rng& rng, const std::string& pool, std::size_t length) {
  length = std::min(length, pool.size());
  return std::string_view(pool).substr(uniform(rng, 0, pool.size() - length), length);
}

// Runs of one byte, random bytes, words, and repeats of earlier data near and far, mixed at random;
// half of them end in a long run, which compresses to a few bits.
std::string pick_data(Rng& rng, const Pools& pools, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    const std::size_t left = size - out.size();
    switch (rng() % 4) {
      case 0:
        out.append(std::min(left, log_uniform(rng, 1, 256 * KiB)), rng() % 2 ? '\0' : char('a' + rng() % 26));
        break;
      case 1: out += slice(rng, pools.random, std::min(left, log_uniform(rng, 1, 64 * KiB))); break;
      case 2: out += slice(rng, pools.text, std::min(left, log_uniform(rng, 1, 128 * KiB))); break;
      default: {
        if (out.empty()) break;
        const std::size_t distance = log_uniform(rng, 1, std::min<std::size_t>(out.size(), 64 * KiB));
        const std::size_t length = std::min(left, log_uniform(rng, 1, 64 * KiB));
        // Copied forwards, so that a distance shorter than the length repeats a pattern.
        out.resize(out.size() + length);
        char* const end = out.data() + out.size();
        for (char* p = end - length; p != end; ++p) *p = *(p - distance);
      }
    }
  }
  if (size > 0 && rng() % 2 == 0) {
    const std::size_t tail = log_uniform(rng, 1, std::min<std::size_t>(size, 128 * KiB));
    std::fill(out.end() - static_cast<std::ptrdiff_t>(tail), out.end(), rng() % 2 ? '\0' : 'x');
  }
  return out;
}

struct Compressed {
  std::string bytes;
  std::string how;
};

// Raw deflate by zlib with random settings, fed in random pieces with random flushes between them
// (which put empty stored blocks and block ends at odd places).
Compressed deflate_randomly(Rng& rng, const std::string& data) {
  constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  constexpr int kFlushes[] = {Z_NO_FLUSH, Z_NO_FLUSH, Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK};
  const int level = static_cast<int>(rng() % 10);
  const int window = 9 + static_cast<int>(rng() % 7);
  const int mem_level = 1 + static_cast<int>(rng() % 9);
  const int strategy = kStrategies[rng() % std::size(kStrategies)];
  const bool flushes = rng() % 3 == 0;
  Compressed out;
  out.how = fmt::format("level {} window {} memLevel {} strategy {}{}", level, window, mem_level, strategy,
                        flushes ? " with flushes" : "");
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -window, mem_level, strategy) != Z_OK)
    throw std::runtime_error("deflateInit2");
  out.bytes.reserve(deflateBound(&z, static_cast<uLong>(data.size())));
  std::string buffer(64 * KiB, '\0');
  std::size_t at = 0;
  for (;;) {
    const std::size_t piece = flushes ? std::min(data.size() - at, log_uniform(rng, 1, MiB)) : data.size() - at;
    const bool last = at + piece == data.size();
    const int flush = last ? Z_FINISH : kFlushes[rng() % std::size(kFlushes)];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    z.avail_in = static_cast<uInt>(piece);
    at += piece;
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      out.bytes.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    if (last) break;
  }
  deflateEnd(&z);
  return out;
}

// zlib's own reading of a raw deflate stream, the reference.
std::string zlib_inflate(const std::string& compressed, std::size_t expected, bool& complete) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  out.reserve(expected);
  std::string buffer(256 * KiB, '\0');
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - z.avail_out);
  } while (rc == Z_OK);
  complete = rc == Z_STREAM_END;
  inflateEnd(&z);
  return out;
}

// How the inflater is fed: in the unpacker's sizes (compressed chunks of 256 KiB on one thread,
// 512 KiB on several, 1 MiB of room), or in random sizes from one byte up, each call its own.
struct Feeding {
  std::size_t in = 0;   // 0: random
  std::size_t out = 0;  // 0: random
  std::string label() const {
    return fmt::format("in {} out {}", in ? std::to_string(in) : "random", out ? std::to_string(out) : "random");
  }
};

Feeding pick_feeding(Rng& rng) {
  switch (rng() % 4) {
    case 0: return {256 * KiB, MiB};
    case 1: return {512 * KiB, MiB};
    case 2: return {0, MiB};
    default: return {0, 0};
  }
}

class Chunks final : public ChunkSource {
 public:
  Chunks(const std::string& data, std::size_t fixed, Rng& rng) : data_(data), fixed_(fixed), rng_(rng) {}

  Result<std::span<const unsigned char>> next() override {
    // The threaded reader hands on the end once: asking again would wait for ever.
    if (ended_) ADD_FAILURE() << "the inflater asked for more input after the end";
    const std::size_t want = fixed_ ? fixed_ : log_uniform(rng_, 1, MiB);
    const std::size_t n = std::min(want, data_.size() - at_);
    const auto* chunk = reinterpret_cast<const unsigned char*>(data_.data()) + at_;
    at_ += n;
    ended_ = n == 0;
    return std::span<const unsigned char>(chunk, n);
  }

 private:
  const std::string& data_;
  std::size_t fixed_;
  Rng& rng_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

class Rooms final : public ChunkTarget {
 public:
  // `buffer` outlives the target and holds at least 2 MiB; `expected` is how much is likely to come.
  Rooms(std::span<unsigned char> buffer, std::size_t fixed, Rng& rng, std::size_t expected)
      : fixed_(fixed), rng_(rng), buffer_(buffer) {
    out.reserve(expected);
  }

  Result<std::span<unsigned char>> room() override {
    return buffer_.first(fixed_ ? fixed_ : log_uniform(rng_, 1, buffer_.size()));
  }
  Status filled(std::size_t size) override {
    out.append(reinterpret_cast<const char*>(buffer_.data()), size);
    return {};
  }
  std::string out;

 private:
  std::size_t fixed_;
  Rng& rng_;
  std::span<unsigned char> buffer_;
};

std::uint64_t seed_from_env() {
  if (const char* text = std::getenv("UNPACK_INFLATE_SEED"); text != nullptr && *text != '\0') {
    return std::strtoull(text, nullptr, 10);
  }
  return std::random_device{}() ^ (std::uint64_t{std::random_device{}()} << 32);
}

int cases_from_env() {
  if (const char* text = std::getenv("UNPACK_INFLATE_CASES"); text != nullptr && *text != '\0') {
    return std::atoi(text);
  }
  return 30;
}

// What the zip reader makes of a deflated entry it finds damaged: zlib's reading, the same file.
std::string zlib_verdict(const fs::path& file, const std::string& compressed, const std::string& data) {
  write_file(file, compressed);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + file.string();
  ZipEntryData entry;
  entry.compressed_size = compressed.size();
  entry.size = data.size();
  entry.crc32 = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  entry.method = manager::install::kMethodDeflate;
  std::string verdict = describe_damage(fd, entry);
  ::close(fd);
  return verdict;
}

TEST(InflateProperty, DecodesAsZlibDoesAndRefusesEveryCut) {
  const std::uint64_t seed = seed_from_env();
  const int cases = cases_from_env();
  std::printf("inflate property test: seed %llu, %d cases (UNPACK_INFLATE_SEED=%llu replays it)\n",
              static_cast<unsigned long long>(seed), cases, static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  Rng rng(seed);
  TempDir dir;
  const Pools pools;
  std::vector<unsigned char> rooms(2 * MiB);
  RawInflate inflater;  // one for every stream, as the reader keeps it
  for (int i = 0; i < cases; ++i) {
    const std::size_t size = pick_size(rng);
    const std::string data = pick_data(rng, pools, size);
    const Compressed compressed = deflate_randomly(rng, data);
    const Feeding feeding = pick_feeding(rng);
    SCOPED_TRACE(fmt::format("seed {} case {}: {} bytes, {} compressed ({}), {}", seed, i, size,
                             compressed.bytes.size(), compressed.how, feeding.label()));

    bool complete = false;
    ASSERT_TRUE(zlib_inflate(compressed.bytes, data.size(), complete) == data && complete)
        << "zlib disagrees with itself";

    Chunks source(compressed.bytes, feeding.in, rng);
    Rooms target(rooms, feeding.out, rng, data.size());
    auto outcome = inflater.run(source, target);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, RawInflate::Outcome::complete);
    EXPECT_EQ(target.out.size(), data.size());
    EXPECT_TRUE(target.out == data) << "the decoded bytes differ from zlib's";
    // zlib's second reading, which names the fault of a damaged entry, reads the whole stream too
    // (it answers this text only when it found nothing wrong).
    EXPECT_EQ(zlib_verdict(dir.path() / "whole", compressed.bytes, data), "invalid deflate data (damaged stream)");

    // Cut: often within the last bytes, where the last symbols lie; else anywhere.
    const std::size_t length = compressed.bytes.size();
    const std::size_t cut = rng() % 2 ? length - std::min(length, uniform(rng, 1, 16)) : uniform(rng, 0, length - 1);
    const std::string shorter = compressed.bytes.substr(0, cut);
    SCOPED_TRACE(fmt::format("cut to {} bytes", cut));
    Chunks cut_source(shorter, feeding.in, rng);
    Rooms cut_target(rooms, feeding.out, rng, data.size());
    auto cut_outcome = inflater.run(cut_source, cut_target);
    // ISA-L may read the missing bits as zeros and call them damaged; the reader then lets zlib
    // name the fault, and zlib finds the stream cut short.
    if (cut_outcome.ok()) {
      EXPECT_EQ(*cut_outcome, RawInflate::Outcome::damaged);
      EXPECT_EQ(zlib_verdict(dir.path() / "cut", shorter, data), "the entry's compressed data ends early");
    } else {
      EXPECT_EQ(cut_outcome.error(), "the entry's compressed data ends early");
    }
    // Cut within the end-of-block code, the stream may still give every byte of the data.
    EXPECT_LE(cut_target.out.size(), data.size());
    EXPECT_TRUE(data.compare(0, cut_target.out.size(), cut_target.out) == 0)
        << "a cut stream handed on bytes that are not the start of the original";
    if (HasFatalFailure()) return;
  }
}

}  // namespace
