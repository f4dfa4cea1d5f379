/*
 * Decodes UTF-8 one code point at a time and classifies code points, so that trimming works on
 * characters rather than bytes. next_code_point reads the sequence at a byte offset and advances
 * the offset past it. A malformed start becomes U+FFFD and moves the offset by a single byte.
 * trim_white_space walks the whole text with it, tests each character with is_white_space, and
 * answers a view into the same buffer.
 */
#include "shop/text.h"

#include <algorithm>
#include <array>

namespace manager::shop {

bool is_white_space(char32_t c) {
  // Linear search over the 25 listed code points. U+FFFD, which a bad byte decodes to, is not
  // among them, so trimming keeps it as a non-space.
  static constexpr std::array<char32_t, 25> spaces = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
      0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return std::find(spaces.begin(), spaces.end(), c) != spaces.end();
}

bool is_control(char32_t c) {
  // Both ranges are inclusive: 31, 127 and 159 are controls, while 32 and 160 are not.
  return c < 32 || (c >= 127 && c <= 159);
}

char32_t next_code_point(std::string_view text, std::size_t& at) {
  constexpr char32_t kReplacement = 0xFFFD;
  // The caller must keep at below text.size(). The lead byte is read without a bound check, and
  // continuation bytes are read only after the length check below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
  } else {
    ++at;
    return kReplacement;
  }
  // For a sequence cut off by the end of the text, only the lead is consumed. Each remaining
  // continuation byte then decodes to U+FFFD on a later call.
  if (at + length > text.size()) {
    ++at;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0u) != 0x80u) {
      // Only the lead is skipped, so the offending byte is decoded afresh as the next character.
      ++at;
      return kReplacement;
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not characters.
  const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  // Example: ED A0 80 builds 0xD800, a surrogate, and F4 90 80 80 builds 0x110000. Both answer
  // U+FFFD with one byte consumed.
  if (overlong || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    ++at;
    return kReplacement;
  }
  at += length;
  return value;
}

std::string_view trim_white_space(std::string_view text) {
  // Find the first character that is not white space, then the end of the last one.
  std::size_t at = 0;
  // begin starts at size() as the mark for "none found yet" and end starts at 0. Empty or
  // all-white-space text therefore leaves begin >= end.
  std::size_t begin = text.size();
  std::size_t end = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    const char32_t c = next_code_point(text, at);
    if (!is_white_space(c)) {
      if (begin == text.size()) begin = start;
      // end moves past every non-space character, so trailing white space never moves it.
      end = at;
    }
  }
  if (begin >= end) return {};
  // Example: "  ab " gives begin 2 and end 4, so the answer is "ab".
  return text.substr(begin, end - begin);
}

}  // namespace manager::shop
