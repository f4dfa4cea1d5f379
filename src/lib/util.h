// Small helpers shared by every module.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace manager {

// Whole seconds since 1970-01-01 UTC; 0 when the clock lies before that instant. Every time that
// is stored, sent to the shop or shown to the page comes from here.
std::uint64_t unix_now();
std::uint64_t unix_seconds(std::chrono::system_clock::time_point at);

// Lower-case hexadecimal text of bytes, high nibble first (digests).
std::string hex_lower(std::span<const unsigned char> bytes);

// ASCII white space: blank, tab, line feed, carriage return, form feed, vertical tab.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";

// `text` without any of `chars` at either end.
std::string_view trim(std::string_view text, std::string_view chars = kAsciiSpace);

// The first `count` characters of UTF-8 text, cut at a character boundary (so the result stays
// valid UTF-8).
std::string first_chars(std::string_view text, std::size_t count);

// An app name: 2 to 32 ASCII letters and digits, the first a letter.
bool is_app_name(std::string_view name);

}  // namespace manager
