// Unicode-aware checks on UTF-8 text from the page: white space by the Unicode White_Space
// property, and control characters.
#pragma once

#include <cstdint>
#include <string_view>

namespace manager::shop {

// True for the code points that Unicode gives the White_Space property.
bool is_white_space(char32_t code_point);

// True for C0 and C1 controls: below 32, and 127 to 159.
bool is_control(char32_t code_point);

// `text` without White_Space characters at either end; inner ones stay.
std::string_view trim_white_space(std::string_view text);

// Calls `fn(code_point)` for each character of `text`, until it answers false; a byte that does
// not start a well-formed sequence counts as U+FFFD. Answers false when `fn` stopped early.
template <class F>
bool each_code_point(std::string_view text, F&& fn);

// Decodes the character at `at`, moving `at` past it; a byte that does not start a well-formed
// sequence counts as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& at);

template <class F>
bool each_code_point(std::string_view text, F&& fn) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!fn(next_code_point(text, at))) return false;
  }
  return true;
}

}  // namespace manager::shop
