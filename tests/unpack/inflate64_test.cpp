// The Deflate64 inflater on streams written bit by bit, so that the parts where Deflate64 differs
// from deflate are certainly in them (7-Zip's encoder never writes length code 285, for one).
// Streams made by 7-Zip itself are read in zip_reader_test.cpp.
#include "install/unpack/inflate64.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using manager::Result;
using manager::Status;
using manager::install::ByteSink;
using manager::install::ByteSource;
using manager::install::Inflate64;

// Writes a deflate bit stream: values least significant bit first, Huffman codes most significant
// bit first, as the format wants.
class BitWriter {
 public:
  void bits(std::uint32_t value, unsigned count) {
    acc_ |= std::uint64_t{value} << used_;
    used_ += count;
    while (used_ >= 8) {
      out_ += static_cast<char>(acc_ & 0xff);
      acc_ >>= 8;
      used_ -= 8;
    }
  }
  void code(std::uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) bits((code >> i) & 1, 1);
  }
  void align() {
    if (used_ % 8 != 0) bits(0, 8 - used_ % 8);
  }
  std::string finish() {
    align();
    return out_;
  }

  // The fixed literal/length code.
  void symbol(unsigned s) {
    if (s < 144) {
      code(0x30 + s, 8);
    } else if (s < 256) {
      code(0x190 + s - 144, 9);
    } else if (s < 280) {
      code(s - 256, 7);
    } else {
      code(0xc0 + s - 280, 8);
    }
  }

 private:
  std::string out_;
  std::uint64_t acc_ = 0;
  unsigned used_ = 0;
};

// One stream, and the bytes it must decode to, built side by side.
struct Stream {
  BitWriter writer;
  std::string expected;

  void stored_block(std::string_view bytes, bool last) {
    writer.bits(last ? 1 : 0, 1);
    writer.bits(0, 2);
    writer.align();
    writer.bits(static_cast<std::uint32_t>(bytes.size()), 16);
    writer.bits(static_cast<std::uint32_t>(~bytes.size() & 0xffff), 16);
    for (const char c : bytes) writer.bits(static_cast<unsigned char>(c), 8);
    expected += bytes;
  }
  void begin_fixed_block(bool last) {
    writer.bits(last ? 1 : 0, 1);
    writer.bits(1, 2);
  }
  void literal(unsigned char c) {
    writer.symbol(c);
    expected += static_cast<char>(c);
  }
  // A match given by its symbols and extra bits; `length` and `distance` are what they mean.
  void match(unsigned length_symbol, std::uint32_t length_extra, unsigned length_extra_bits, std::size_t length,
             unsigned distance_code, std::uint32_t distance_extra, unsigned distance_extra_bits, std::size_t distance) {
    writer.symbol(length_symbol);
    writer.bits(length_extra, length_extra_bits);
    writer.code(distance_code, 5);
    writer.bits(distance_extra, distance_extra_bits);
    for (std::size_t i = 0; i < length; ++i) expected += expected[expected.size() - distance];
  }
  void end_block() { writer.symbol(256); }
};

// Gives the stream in pieces of `piece` bytes, to cross every refill path of the bit reader.
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<std::size_t> read(std::span<unsigned char> room) override {
    const std::size_t n = std::min({room.size(), piece_, data_.size() - at_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, room.begin());
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

class StringSink final : public ByteSink {
 public:
  Status write(std::span<const unsigned char> bytes) override {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ++writes;
    return {};
  }
  std::string out;
  int writes = 0;
};

// A stored block, then a fixed block that uses length code 285 at both ends of its range, distance
// codes 30 and 31 (31 at the full 64 KiB), and enough output to slide the window several times.
Stream deflate64_features() {
  Stream s;
  s.stored_block("stored bytes come first", false);
  s.begin_fixed_block(true);
  std::uint32_t x = 12345;
  for (int i = 0; i < 40000; ++i) {
    x = x * 1103515245 + 12345;
    s.literal(static_cast<unsigned char>(x >> 16));
  }
  s.match(285, 65535, 16, 65538, 30, 40000 - 32769, 14, 40000);
  s.literal('Z');
  s.match(285, 0, 16, 3, 31, 65536 - 49153, 14, 65536);
  s.match(284, 31, 5, 258, 0, 0, 0, 1);
  for (int i = 0; i < 24; ++i) {
    s.literal(static_cast<unsigned char>('a' + i));
    s.match(285, 60000 + static_cast<std::uint32_t>(i), 16, 60003 + static_cast<std::size_t>(i), 31, 16383, 14, 65536);
  }
  s.end_block();
  return s;
}

TEST(Inflate64, DecodesWhatOnlyDeflate64Has) {
  Stream s = deflate64_features();
  const std::string stream = s.writer.finish();
  ASSERT_GT(s.expected.size(), 1'500'000u);  // more than one output chunk
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    Inflate64 inflater;
    MemorySource source(stream, piece);
    StringSink sink;
    const Status status = inflater.run(source, sink);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_TRUE(sink.out == s.expected) << "pieces of " << piece;
    EXPECT_GT(sink.writes, 1);
  }
}

TEST(Inflate64, IsReusedForTheNextStream) {
  Inflate64 inflater;
  for (int round = 0; round < 2; ++round) {
    Stream s;
    s.begin_fixed_block(true);
    for (const char c : std::string_view("again and again")) s.literal(static_cast<unsigned char>(c));
    s.match(257, 0, 0, 3, 4, 1, 1, 6);
    s.end_block();
    MemorySource source(s.writer.finish(), 4096);
    StringSink sink;
    ASSERT_TRUE(inflater.run(source, sink).ok());
    EXPECT_EQ(sink.out, s.expected);
  }
}

TEST(Inflate64, RefusesDamagedOrShortStreams) {
  struct Case {
    const char* what;
    std::string stream;
    const char* error;
  };
  std::vector<Case> cases;
  {
    Stream s = deflate64_features();
    std::string full = s.writer.finish();
    cases.push_back({"cut short", full.substr(0, full.size() / 2), "the entry's compressed data ends early"});
  }
  {
    BitWriter w;
    w.bits(1, 1);
    w.bits(3, 2);
    cases.push_back({"block type 3", w.finish(), "invalid Deflate64 data (bad block type)"});
  }
  {
    Stream s;
    s.begin_fixed_block(true);
    s.writer.symbol('a');
    s.writer.symbol(257);
    s.writer.code(1, 5);  // distance 2 with one byte of history
    s.writer.symbol(256);
    cases.push_back({"distance before the start", s.writer.finish(), "invalid Deflate64 data (distance too far back)"});
  }
  {
    Stream s;
    s.begin_fixed_block(true);
    s.writer.symbol(286);
    cases.push_back({"length symbol 286", s.writer.finish(), "invalid Deflate64 data (bad literal/length code)"});
  }
  {
    BitWriter w;
    w.bits(1, 1);
    w.bits(0, 2);
    w.align();
    w.bits(5, 16);
    w.bits(5, 16);  // not the complement
    cases.push_back({"stored length check", w.finish(), "invalid Deflate64 data (bad stored block length)"});
  }
  {
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5);
    w.bits(0, 5);
    w.bits(15, 4);
    for (int i = 0; i < 19; ++i) w.bits(1, 3);  // nineteen 1-bit codes: over-subscribed
    cases.push_back({"over-subscribed code", w.finish(), "invalid Deflate64 data (bad code lengths)"});
  }
  { cases.push_back({"nothing at all", std::string(), "the entry's compressed data ends early"}); }

  for (const Case& c : cases) {
    Inflate64 inflater;
    MemorySource source(c.stream, 1 << 16);
    StringSink sink;
    const Status status = inflater.run(source, sink);
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_EQ(status.error(), c.error) << c.what;
  }
}

TEST(Inflate64, StopsAtTheFirstFailureOfItsSink) {
  class FullSink final : public ByteSink {
   public:
    Status write(std::span<const unsigned char>) override {
      ++calls;
      return manager::fail("disk full");
    }
    int calls = 0;
  };
  Stream s = deflate64_features();
  MemorySource source(s.writer.finish(), 1 << 20);
  FullSink sink;
  Inflate64 inflater;
  const Status status = inflater.run(source, sink);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "disk full");
  EXPECT_EQ(sink.calls, 1);
}

}  // namespace
