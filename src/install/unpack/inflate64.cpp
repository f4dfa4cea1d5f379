#include "install/unpack/inflate64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace manager::install {
namespace {

// Output buffer: the 64 KiB of history that matches may reach back into, then room for a chunk
// that is handed to the sink in one piece, then room for the longest match (3 + 65535) so that a
// match never needs a bounds check of its own, then a little slack for the literals written
// between two checks and the 16-byte match copy.
constexpr std::size_t kWindow = 64 * 1024;
constexpr std::size_t kChunk = 1024 * 1024;
constexpr std::size_t kFlushAt = kWindow + kChunk;
constexpr std::size_t kMaxMatch = 3 + 65535;
constexpr std::size_t kSlack = 64;
constexpr std::size_t kOutSize = kFlushAt + kMaxMatch + kSlack;
constexpr std::size_t kInSize = 256 * 1024;

// A decoding table entry. `kind` 0..16 is a length or distance symbol: `value` is its base and
// `kind` the number of extra bits that follow. Codes longer than the table's primary bits go
// through a second-level table: the primary entry then has kind kSub, `value` is where that table
// starts and `bits` how many more bits index it. `bits` of every other entry is the whole length of
// its code. A primary literal/length entry may also stand for two literals whose codes together
// fit in the primary bits (kind kLiteralPair, the first in the low byte of `value`): text is
// mostly literals with short codes, and two per lookup nearly halves the lookups.
struct Entry {
  std::uint16_t value;
  std::uint8_t kind;
  std::uint8_t bits;
};
static_assert(sizeof(Entry) == 4);

constexpr std::uint8_t kMaxExtra = 16;
constexpr std::uint8_t kLiteral = 32;
constexpr std::uint8_t kEndOfBlock = 33;
constexpr std::uint8_t kInvalid = 34;
constexpr std::uint8_t kLiteralPair = 35;
constexpr std::uint8_t kSub = 64;

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kLitBits = 12;
constexpr unsigned kDistBits = 8;
constexpr unsigned kPreBits = 7;
constexpr std::size_t kLitSymbols = 288;
constexpr std::size_t kDistSymbols = 32;
constexpr std::size_t kPreSymbols = 19;
// Each second-level table has 2^(15 - primary bits) slots, and there are never more of them than
// symbols whose code is longer than the primary bits.
constexpr std::size_t kLitTableSize =
    (std::size_t{1} << kLitBits) + kLitSymbols * (std::size_t{1} << (kMaxCodeBits - kLitBits));
constexpr std::size_t kDistTableSize =
    (std::size_t{1} << kDistBits) + kDistSymbols * (std::size_t{1} << (kMaxCodeBits - kDistBits));
constexpr std::size_t kPreTableSize = std::size_t{1} << kPreBits;

constexpr Entry kInvalidEntry{0, kInvalid, 1};

// Length symbols 257..285: base and extra bits. Symbol 285 is where Deflate64 differs from
// deflate: 3 + 16 extra bits.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance symbols 0..31; 30 and 31 exist only in Deflate64 and reach the whole 64 KiB window.
constexpr std::array<std::uint16_t, 32> kDistBase = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block sends the code lengths of the code-length alphabet.
constexpr std::array<std::uint8_t, kPreSymbols> kPreOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                             11, 4,  12, 3, 13, 2, 14, 1, 15};

// What each symbol decodes to, before the code lengths are known.
constexpr std::array<Entry, kLitSymbols> make_lit_symbols() {
  std::array<Entry, kLitSymbols> symbols{};
  for (std::size_t s = 0; s < 256; ++s) symbols[s] = Entry{static_cast<std::uint16_t>(s), kLiteral, 0};
  symbols[256] = Entry{0, kEndOfBlock, 0};
  for (std::size_t s = 257; s <= 285; ++s) symbols[s] = Entry{kLengthBase[s - 257], kLengthExtra[s - 257], 0};
  // 286 and 287 take part in the fixed code but never stand for anything.
  symbols[286] = kInvalidEntry;
  symbols[287] = kInvalidEntry;
  return symbols;
}
constexpr std::array<Entry, kDistSymbols> make_dist_symbols() {
  std::array<Entry, kDistSymbols> symbols{};
  for (std::size_t s = 0; s < kDistSymbols; ++s) symbols[s] = Entry{kDistBase[s], kDistExtra[s], 0};
  return symbols;
}
constexpr std::array<Entry, kPreSymbols> make_pre_symbols() {
  std::array<Entry, kPreSymbols> symbols{};
  for (std::size_t s = 0; s < kPreSymbols; ++s) symbols[s] = Entry{static_cast<std::uint16_t>(s), 0, 0};
  return symbols;
}
constexpr auto kLitSymbolEntries = make_lit_symbols();
constexpr auto kDistSymbolEntries = make_dist_symbols();
constexpr auto kPreSymbolEntries = make_pre_symbols();

unsigned reverse_bits(unsigned code, unsigned length) {
  unsigned reversed = 0;
  for (unsigned i = 0; i < length; ++i) {
    reversed = (reversed << 1) | (code & 1);
    code >>= 1;
  }
  return reversed;
}

// Fills `table` for the canonical code given by `lengths`. Deflate sends codes least significant
// bit first, so each code is entered bit-reversed and repeated over every slot whose low bits match
// it. Refuses an over-subscribed code, and an incomplete one unless it is a single one-bit code
// (what an encoder writes for a distance alphabet with one symbol, and what zlib accepts).
// `allow_incomplete` is false for the code-length alphabet, which must be complete.
bool build_table(std::span<const std::uint8_t> lengths, std::span<const Entry> symbols, unsigned primary_bits,
                 std::span<Entry> table, bool allow_incomplete) {
  std::array<unsigned, kMaxCodeBits + 1> count{};
  for (const std::uint8_t length : lengths) ++count[length];
  count[0] = 0;

  int left = 1;
  unsigned max_length = 0;
  for (unsigned length = 1; length <= kMaxCodeBits; ++length) {
    left = left * 2 - static_cast<int>(count[length]);
    if (left < 0) return false;
    if (count[length] != 0) max_length = length;
  }
  if (left > 0 && max_length != 0 && !(allow_incomplete && max_length == 1)) return false;

  const std::size_t primary_size = std::size_t{1} << primary_bits;
  std::fill_n(table.begin(), primary_size, kInvalidEntry);
  if (max_length == 0) return true;

  std::array<unsigned, kMaxCodeBits + 2> next_code{};
  for (unsigned length = 1, code = 0; length <= kMaxCodeBits; ++length) {
    code = (code + count[length - 1]) << 1;
    next_code[length] = code;
  }

  const unsigned sub_bits = max_length > primary_bits ? max_length - primary_bits : 0;
  const std::size_t sub_size = std::size_t{1} << sub_bits;
  std::size_t next_sub = primary_size;
  for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    const unsigned length = lengths[symbol];
    if (length == 0) continue;
    const unsigned reversed = reverse_bits(next_code[length]++, length);
    Entry entry = symbols[symbol];
    entry.bits = static_cast<std::uint8_t>(length);
    if (length <= primary_bits) {
      for (std::size_t slot = reversed; slot < primary_size; slot += std::size_t{1} << length) table[slot] = entry;
      continue;
    }
    Entry& link = table[reversed & (primary_size - 1)];
    if (link.kind != kSub) {
      if (next_sub + sub_size > table.size()) return false;
      link = Entry{static_cast<std::uint16_t>(next_sub), kSub, static_cast<std::uint8_t>(sub_bits)};
      std::fill_n(table.begin() + static_cast<std::ptrdiff_t>(next_sub), sub_size, kInvalidEntry);
      next_sub += sub_size;
    }
    const std::size_t step = std::size_t{1} << (length - primary_bits);
    for (std::size_t slot = reversed >> primary_bits; slot < sub_size; slot += step) table[link.value + slot] = entry;
  }
  return true;
}

// Turns primary entries of a literal/length table into literal pairs where the bits of the index
// after the first literal's code hold a whole second literal code. Runs from the top index down:
// the second literal's entry lies at a lower index (the index shifted right), which is therefore
// still a single-symbol entry when it is read.
void pair_literals(std::span<Entry> table, unsigned primary_bits) {
  for (std::size_t i = std::size_t{1} << primary_bits; i-- > 0;) {
    const Entry first = table[i];
    if (first.kind != kLiteral || first.bits >= primary_bits) continue;
    const Entry second = table[i >> first.bits];
    if (second.kind != kLiteral || second.bits > primary_bits - first.bits) continue;
    table[i] = Entry{static_cast<std::uint16_t>(first.value | (second.value << 8)), kLiteralPair,
                     static_cast<std::uint8_t>(first.bits + second.bits)};
  }
}

Failure damaged(const char* what) {
  return fail(std::string("invalid Deflate64 data (") + what + ")");
}

}  // namespace

class Inflate64::Decoder {
 public:
  Decoder() : in_(new unsigned char[kInSize]), out_(new unsigned char[kOutSize]) {
    std::array<std::uint8_t, kLitSymbols> lit_lengths{};
    std::fill_n(lit_lengths.begin(), 144, std::uint8_t{8});
    std::fill(lit_lengths.begin() + 144, lit_lengths.begin() + 256, std::uint8_t{9});
    std::fill(lit_lengths.begin() + 256, lit_lengths.begin() + 280, std::uint8_t{7});
    std::fill(lit_lengths.begin() + 280, lit_lengths.end(), std::uint8_t{8});
    std::array<std::uint8_t, kDistSymbols> dist_lengths{};
    dist_lengths.fill(5);
    // Both fixed codes are complete, so building them cannot fail.
    build_table(lit_lengths, kLitSymbolEntries, kLitBits, fixed_lit_, false);
    pair_literals(fixed_lit_, kLitBits);
    build_table(dist_lengths, kDistSymbolEntries, kDistBits, fixed_dist_, false);
  }

  Status run(ByteSource& source, ByteSink& sink) {
    source_ = &source;
    sink_ = &sink;
    source_error_.reset();
    source_done_ = false;
    in_next_ = in_end_ = in_.get();
    bit_buffer_ = 0;
    bit_count_ = 0;
    overrun_ = 0;
    pos_ = flushed_ = 0;

    bool last = false;
    while (!last) {
      refill();
      last = take(1) != 0;
      Status block;
      switch (take(2)) {
        case 0: block = stored_block(); break;
        case 1: block = huffman_block(fixed_lit_.data(), fixed_dist_.data()); break;
        case 2: block = dynamic_block(); break;
        default: block = damaged("bad block type");
      }
      if (Status input = input_status(); !input) return input;
      if (!block) return block;
    }
    return flush();
  }

 private:
  // --- input bits -------------------------------------------------------------------------------
  //
  // The bit buffer holds `bit_count_` valid bits, least significant first. A refill leaves at least
  // 56 valid bits, enough for a length code with its 16 extra bits or a distance code with its 14.
  // The fast refill loads 8 bytes at once and counts only the whole bytes that fit; the bits above
  // the count are copies of the next input bytes, so loading those bytes again later is harmless.
  // Past the end of the input the buffer is fed zero bytes and `overrun_` counts them; consuming
  // any of them means the stream was cut short (checked after every block and every chunk).

  void refill() {
    if (in_end_ - in_next_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, in_next_, sizeof word);
      if constexpr (std::endian::native == std::endian::big) word = byteswap64(word);
      bit_buffer_ |= word << bit_count_;
      in_next_ += (63 - bit_count_) >> 3;
      bit_count_ |= 56;
      return;
    }
    refill_slowly();
  }

  void refill_slowly() {
    while (bit_count_ <= 56) {
      if (in_next_ == in_end_ && !fill_input()) {
        ++overrun_;
        bit_count_ += 8;
        continue;
      }
      bit_buffer_ |= std::uint64_t{*in_next_++} << bit_count_;
      bit_count_ += 8;
    }
  }

  bool fill_input() {
    if (source_done_) return false;
    auto got = source_->read({in_.get(), kInSize});
    if (!got || *got == 0) {
      if (!got) source_error_ = got.failure();
      source_done_ = true;
      return false;
    }
    in_next_ = in_.get();
    in_end_ = in_.get() + *got;
    return true;
  }

  static std::uint64_t byteswap64(std::uint64_t v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 8; ++i, v >>= 8) r = (r << 8) | (v & 0xff);
    return r;
  }

  unsigned take(unsigned n) {
    const auto v = static_cast<unsigned>(bit_buffer_ & ((std::uint64_t{1} << n) - 1));
    bit_buffer_ >>= n;
    bit_count_ -= n;
    return v;
  }
  void drop(unsigned n) {
    bit_buffer_ >>= n;
    bit_count_ -= n;
  }

  Status input_status() const {
    if (source_error_) return *source_error_;
    if (bit_count_ < overrun_ * 8) return fail("the entry's compressed data ends early");
    return {};
  }

  // --- output -----------------------------------------------------------------------------------

  // Hands everything not yet written to the sink, then keeps only the last 64 KiB as history.
  Status flush() {
    if (Status input = input_status(); !input) return input;
    if (pos_ > flushed_) {
      if (Status written = sink_->write({out_.get() + flushed_, pos_ - flushed_}); !written) return written;
    }
    if (pos_ > kWindow) {
      std::memmove(out_.get(), out_.get() + pos_ - kWindow, kWindow);
      pos_ = kWindow;
    }
    flushed_ = pos_;
    return {};
  }

  // Copies a match that may overlap its own output (distance < length repeats a pattern).
  static void copy_match(unsigned char* dst, std::size_t distance, std::size_t length) {
    const unsigned char* src = dst - distance;
    if (distance >= 16) {
      // Sixteen bytes at a time, possibly writing up to 15 bytes past the match into the slack;
      // each read lies at least 16 bytes behind the write, so it sees finished output.
      unsigned char* const end = dst + length;
      do {
        std::memcpy(dst, src, 16);
        dst += 16;
        src += 16;
      } while (dst < end);
    } else if (distance >= 8) {
      unsigned char* const end = dst + length;
      do {
        std::memcpy(dst, src, 8);
        dst += 8;
        src += 8;
      } while (dst < end);
    } else if (distance == 1) {
      std::memset(dst, *src, length);
    } else {
      // The pattern doubles with each copy, so a long run of a short pattern costs few calls.
      std::size_t step = distance;
      while (length > 0) {
        const std::size_t n = std::min(step, length);
        std::memcpy(dst, dst - step, n);
        dst += n;
        length -= n;
        step += n;
      }
    }
  }

  // --- blocks -----------------------------------------------------------------------------------

  Status stored_block() {
    drop(bit_count_ & 7);
    refill();
    const unsigned length = take(16);
    const unsigned complement = take(16);
    if (length != (~complement & 0xffffu)) return damaged("bad stored block length");

    std::size_t left = length;
    // Whole bytes still in the bit buffer come first.
    while (left > 0 && bit_count_ >= 8) {
      if (pos_ >= kFlushAt) {
        if (Status s = flush(); !s) return s;
      }
      out_[pos_++] = static_cast<unsigned char>(take(8));
      --left;
    }
    if (left == 0) return {};
    // The buffer is empty now: clear the copies of later bytes so the next refill starts clean.
    bit_buffer_ = 0;
    bit_count_ = 0;
    if (overrun_ != 0) return fail("the entry's compressed data ends early");
    while (left > 0) {
      if (pos_ >= kFlushAt) {
        if (Status s = flush(); !s) return s;
      }
      if (in_next_ == in_end_ && !fill_input()) {
        if (source_error_) return *source_error_;
        return fail("the entry's compressed data ends early");
      }
      const std::size_t n = std::min({left, static_cast<std::size_t>(in_end_ - in_next_), kFlushAt + kMaxMatch - pos_});
      std::memcpy(out_.get() + pos_, in_next_, n);
      in_next_ += n;
      pos_ += n;
      left -= n;
    }
    return {};
  }

  Status dynamic_block() {
    refill();
    const unsigned lit_count = take(5) + 257;
    const unsigned dist_count = take(5) + 1;
    const unsigned pre_count = take(4) + 4;
    if (lit_count > 286) return damaged("too many length codes");

    std::array<std::uint8_t, kPreSymbols> pre_lengths{};
    for (unsigned i = 0; i < pre_count; ++i) {
      refill();
      pre_lengths[kPreOrder[i]] = static_cast<std::uint8_t>(take(3));
    }
    if (!build_table(pre_lengths, kPreSymbolEntries, kPreBits, pre_, false)) return damaged("bad code lengths");

    std::array<std::uint8_t, kLitSymbols + kDistSymbols> lengths{};
    const std::size_t total = lit_count + dist_count;
    std::size_t n = 0;
    while (n < total) {
      refill();
      const Entry e = pre_[bit_buffer_ & ((1u << kPreBits) - 1)];
      if (e.kind == kInvalid) return damaged("bad code lengths");
      drop(e.bits);
      if (e.value < 16) {
        lengths[n++] = static_cast<std::uint8_t>(e.value);
        continue;
      }
      std::uint8_t repeated = 0;
      std::size_t times = 0;
      if (e.value == 16) {
        if (n == 0) return damaged("bad code lengths");
        repeated = lengths[n - 1];
        times = 3 + take(2);
      } else if (e.value == 17) {
        times = 3 + take(3);
      } else {
        times = 11 + take(7);
      }
      if (times > total - n) return damaged("bad code lengths");
      std::fill_n(lengths.begin() + static_cast<std::ptrdiff_t>(n), times, repeated);
      n += times;
    }
    if (lengths[256] == 0) return damaged("no end-of-block code");

    const std::span<const std::uint8_t> all(lengths);
    if (!build_table(all.first(lit_count), kLitSymbolEntries, kLitBits, dynamic_lit_, true) ||
        !build_table(all.subspan(lit_count, dist_count), kDistSymbolEntries, kDistBits, dynamic_dist_, true)) {
      return damaged("bad code lengths");
    }
    pair_literals(dynamic_lit_, kLitBits);
    return huffman_block(dynamic_lit_.data(), dynamic_dist_.data());
  }

  // The hot loop. The bit reader's state and the output position live in locals while it runs:
  // stores through `out` (unsigned char) may alias any member, so working on the members directly
  // would force the compiler to reload and store them around every byte. `sync` hands the state
  // back to the members before any member function runs, `resume` takes it again.
  Status huffman_block(const Entry* lit, const Entry* dist) {
    unsigned char* const out = out_.get();
    std::size_t pos = pos_;
    std::uint64_t bits = bit_buffer_;
    unsigned count = bit_count_;
    const unsigned char* next = in_next_;
    const unsigned char* end = in_end_;
    const auto sync = [&] {
      pos_ = pos;
      bit_buffer_ = bits;
      bit_count_ = count;
      in_next_ = next;
    };
    const auto resume = [&] {
      pos = pos_;
      bits = bit_buffer_;
      count = bit_count_;
      next = in_next_;
      end = in_end_;
    };
    const auto refill = [&] {
      if (end - next >= 8) {
        std::uint64_t word;
        std::memcpy(&word, next, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = byteswap64(word);
        bits |= word << count;
        next += (63 - count) >> 3;
        count |= 56;
      } else {
        sync();
        refill_slowly();
        resume();
      }
    };
    const auto consume = [&](unsigned n) {
      bits >>= n;
      count -= n;
    };
    const auto take_bits = [&](unsigned n) {
      const auto v = static_cast<std::size_t>(bits & ((std::uint64_t{1} << n) - 1));
      consume(n);
      return v;
    };
    // One literal or a pair: both bytes are stored (the second of a single literal is garbage that
    // the next byte overwrites, within the slack), which saves a branch on the kind.
    const auto put_literals = [&](Entry e) {
      consume(e.bits);
      out[pos] = static_cast<unsigned char>(e.value & 0xff);
      out[pos + 1] = static_cast<unsigned char>(e.value >> 8);
      pos += e.kind == kLiteralPair ? 2 : 1;
    };
    const auto lookup = [&](const Entry* table, unsigned primary) {
      Entry e = table[bits & ((1u << primary) - 1)];
      if (e.kind == kSub) e = table[e.value + ((bits >> primary) & ((1u << e.bits) - 1))];
      return e;
    };

    for (;;) {
      if (pos >= kFlushAt) {
        sync();
        if (Status s = flush(); !s) return s;
        resume();
      }
      refill();
      // 56 bits hold three literal codes (15 bits each at most, a pair 12), so the second and
      // third lookups need no refill of their own; anything else refills before its extra bits.
      // Up to six literals go out between two checks of `pos`, which the slack allows for.
      Entry e = lookup(lit, kLitBits);
      if (e.kind == kLiteral || e.kind == kLiteralPair) {
        put_literals(e);
        e = lookup(lit, kLitBits);
        if (e.kind == kLiteral || e.kind == kLiteralPair) {
          put_literals(e);
          e = lookup(lit, kLitBits);
          if (e.kind == kLiteral || e.kind == kLiteralPair) {
            put_literals(e);
            continue;
          }
        }
        refill();
      }
      consume(e.bits);
      if (e.kind > kMaxExtra) {
        sync();
        if (e.kind == kEndOfBlock) return {};
        return damaged("bad literal/length code");
      }
      const std::size_t length = e.value + take_bits(e.kind);

      refill();
      const Entry d = lookup(dist, kDistBits);
      consume(d.bits);
      if (d.kind > kMaxExtra) {
        sync();
        return damaged("bad distance code");
      }
      const std::size_t distance = d.value + take_bits(d.kind);
      if (distance > pos) {
        sync();
        return damaged("distance too far back");
      }
      copy_match(out + pos, distance, length);
      pos += length;
    }
  }

  std::unique_ptr<unsigned char[]> in_;
  std::unique_ptr<unsigned char[]> out_;
  std::array<Entry, kLitTableSize> fixed_lit_{};
  std::array<Entry, kDistTableSize> fixed_dist_{};
  std::array<Entry, kLitTableSize> dynamic_lit_{};
  std::array<Entry, kDistTableSize> dynamic_dist_{};
  std::array<Entry, kPreTableSize> pre_{};

  ByteSource* source_ = nullptr;
  ByteSink* sink_ = nullptr;
  std::optional<Failure> source_error_;
  bool source_done_ = false;
  const unsigned char* in_next_ = nullptr;
  const unsigned char* in_end_ = nullptr;
  std::uint64_t bit_buffer_ = 0;
  unsigned bit_count_ = 0;
  std::size_t overrun_ = 0;
  // Output: bytes [0, flushed_) went to the sink already, [flushed_, pos_) are waiting.
  std::size_t pos_ = 0;
  std::size_t flushed_ = 0;
};

Inflate64::Inflate64() : decoder_(std::make_unique<Decoder>()) {}
Inflate64::~Inflate64() = default;

Status Inflate64::run(ByteSource& source, ByteSink& sink) {
  return decoder_->run(source, sink);
}

}  // namespace manager::install
