/*
 * Small shared helpers for Unix seconds, hex text, trimming, UTF-8-aware truncation and the
 * app-name check.
 */
#include "lib/util.h"

namespace manager {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point at) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // A time before the epoch gives a negative count, which is clamped to 0 instead of wrapping to a
  // huge unsigned value.
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

std::uint64_t unix_now() {
  return unix_seconds(std::chrono::system_clock::now());
}

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // Byte 0xa7 gives 'a' and then '7'.
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0f]);
  }
  return text;
}

std::string_view trim(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  // The last non-trimmed character must exist once the first was found; for "  ab " first is 2 and
  // last is 3, so the length is 2.
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      // The start of character count+1 cuts just before it, so count 0 answers empty. Text with
      // count or fewer characters is returned whole.
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

bool is_app_name(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length is counted in bytes, which matches the character count only because just ASCII
  // passes the loop.
  if (name.size() < 2 || name.size() > 32 || !letter(name.front())) return false;
  for (const char c : name) {
    if (!letter(c) && !digit(c)) return false;
  }
  return true;
}

}  // namespace manager
