// A keyed hash (SipHash-1-3) for tables whose keys come from outside: a member's name in a shop
// answer, an entry's name in an archive. With a hash whose collisions can be worked out in advance,
// a text made of colliding names costs a table time in the square of its size; with a key drawn
// once per process at random, no one can choose names that collide.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>

namespace manager {

namespace detail {
// Drawn on first use, once for the process.
inline const std::array<std::uint64_t, 2>& keyed_hash_key() {
  static const std::array<std::uint64_t, 2> drawn = [] {
    std::random_device source;
    std::array<std::uint64_t, 2> words{};
    for (auto& word : words) word = (std::uint64_t{source()} << 32) | source();
    return words;
  }();
  return drawn;
}
}  // namespace detail

inline std::uint64_t keyed_hash(std::string_view text) noexcept {
  const auto& secret = detail::keyed_hash_key();
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ secret[0];
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ secret[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ secret[0];
  std::uint64_t v3 = 0x7465646279746573ULL ^ secret[1];
  const auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = text.size() - text.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < 8; ++k) word |= std::uint64_t{bytes[i + k]} << (8 * k);
    v3 ^= word;
    round();
    v0 ^= word;
  }
  std::uint64_t last = std::uint64_t{text.size() & 0xff} << 56;
  for (std::size_t k = 0; whole + k < text.size(); ++k) last |= std::uint64_t{bytes[whole + k]} << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// For std::unordered_map and std::unordered_set of text keys from outside.
struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return static_cast<std::size_t>(keyed_hash(text)); }
};

}  // namespace manager
