// legacy-migration.json: the move's memory on disk. Every step that changes the move reads the
// journal, changes it in memory and writes it back whole; nothing caches it between steps. Only
// a step that holds the migration lock reads or writes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "json/result.h"

namespace manager::migration {

// A proof that one product's program is installed.
struct Proof {
  std::uint64_t at = 0;  // Unix seconds when it was taken
  std::string version;
  std::string exe_hash;
};

struct Journal {
  // Unix seconds when the move started; 0: not started.
  std::uint64_t started = 0;
  // The shop slugs of the older Manager's products, in the order the move works through them.
  std::vector<std::string> products;
  // Proofs by slug; the map keeps the keys in byte order, as the file wants them.
  std::map<std::string, Proof> verified;
  // The move has finished and the older Manager was retired.
  bool complete = false;
  // The shop account the user confirmed for the move; none while paused or not yet confirmed.
  std::optional<std::string> guided_account;
};

inline constexpr const char* kJournalNotRead = "Migration record could not be read; the old Manager has been kept.";
inline constexpr const char* kJournalUnreadable = "Migration record is unreadable; the old Manager has been kept.";

std::filesystem::path journal_path();

// The journal, the default one when there is no file, or one of the two fixed messages.
Result<Journal> read_journal();

// The journal's file text: two-space indented JSON, keys in field order.
std::string journal_text(const Journal& journal);

// Replaces the journal atomically through legacy-migration.tmp; the failure is the system's error
// text and leaves the previous journal as it was.
Status write_journal(const Journal& journal);

}  // namespace manager::migration

template <>
struct manager::json::Record<manager::migration::Proof> {
  using P = manager::migration::Proof;
  static constexpr auto fields = std::tuple{
      field("at", &P::at),
      field("version", &P::version),
      field("exe_hash", &P::exe_hash),
  };
};

template <>
struct manager::json::Record<manager::migration::Journal> {
  using J = manager::migration::Journal;
  static constexpr auto fields = std::tuple{
      field("started", &J::started),
      field("products", &J::products),
      field("verified", &J::verified),
      field("complete", &J::complete),
      field("guided_account", &J::guided_account, Rule::OptionalDefaultNone),
  };
};
