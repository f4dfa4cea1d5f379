// The attempt ledger, update-attempts.json: how often the background updater tried to install a
// product's current version lately, so that a version that keeps failing is held back for a day
// instead of being tried on every pass.
//
// Only the background pass changes the ledger, and only one pass runs at a time, so the file has no
// lock. Every problem reading it reads as an empty ledger and a problem writing it is only logged:
// a lost count only means another try.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"

namespace manager::install {

struct Attempt {
  std::string version;
  // Attempts at `version` in the current run of attempts.
  std::uint32_t count = 0;
  // Unix seconds of the last attempt.
  std::uint64_t last = 0;
};

struct Ledger {
  // Product slug to its attempt record.
  std::map<std::string, Attempt> attempts;
};

// A version is held back after this many attempts, each within a day of the one before.
inline constexpr std::uint32_t kHoldBackAfter = 3;
inline constexpr std::int64_t kDaySeconds = 86'400;

std::filesystem::path attempts_path();

Ledger load_attempts();
// Creates the application folder when needed and replaces the ledger whole; a failure is logged at
// Warn with the file's path and goes no further.
void save_attempts(const Ledger& ledger);

// Counts one attempt at `version` and saves.
void record_attempt(const std::string& slug, const std::string& version, std::uint64_t now);
// The slug's record names `version`, counts at least three attempts and the last was less than a
// day before `now` (a last attempt in the future counts as within the day).
bool is_held_back(const Ledger& ledger, std::string_view slug, std::string_view version, std::uint64_t now);
// Forgets the slug's attempts; saves only when there were any.
void clear_attempts(const std::string& slug);

}  // namespace manager::install

template <>
struct manager::json::Record<manager::install::Attempt> {
  using A = manager::install::Attempt;
  static constexpr auto fields = std::tuple{
      field("version", &A::version),
      field("count", &A::count),
      field("last", &A::last),
  };
};

template <>
struct manager::json::Record<manager::install::Ledger> {
  using L = manager::install::Ledger;
  static constexpr auto fields = std::tuple{field("attempts", &L::attempts, Rule::Default)};
};
