#include "install/background/attempts.h"

#include <limits>

#include "lib/files.h"
#include "lib/log.h"
#include "paths/paths.h"

namespace manager::install {
namespace {

// Seconds from `last` to `now`, negative when `last` lies ahead.
std::int64_t seconds_since(std::uint64_t last, std::uint64_t now) {
  return static_cast<std::int64_t>(now) - static_cast<std::int64_t>(last);
}

}  // namespace

std::filesystem::path attempts_path() {
  return paths::app_dir() / "update-attempts.json";
}

Ledger load_attempts() {
  auto text = files::read_file(attempts_path());
  if (!text) return {};
  auto ledger = json::read_text<Ledger>(*text);
  if (!ledger) return {};
  return std::move(ledger).value();
}

void save_attempts(const Ledger& ledger) {
  // Replaced whole, so a ledger the user cannot write (left by root, say) still counts, and a write
  // cut short leaves the old count. A failure only costs a few more tries of a failing version, so
  // the pass goes on; the log says which file could not be written.
  const std::filesystem::path path = attempts_path();
  // A ledger that read as empty for being unreadable is kept beside the new one, not lost.
  const auto readable = [](std::string_view text) { return json::read_text<Ledger>(text).ok(); };
  if (auto saved = files::replace_state_file(path, files::temp_path(path, "json.tmp"),
                                             json::pretty(json::to_json(ledger)), readable, log::target::background);
      !saved) {
    log::warn(log::target::background, "could not write {}: {}", path.string(), saved.error());
  }
}

void record_attempt(const std::string& slug, const std::string& version, std::uint64_t now) {
  Ledger ledger = load_attempts();
  auto [it, added] = ledger.attempts.try_emplace(slug, Attempt{version, 0, now});
  Attempt& attempt = it->second;
  if (attempt.version != version || seconds_since(attempt.last, now) > kDaySeconds - 1) {
    attempt.version = version;
    attempt.count = 1;
  } else if (attempt.count < std::numeric_limits<std::uint32_t>::max()) {
    ++attempt.count;
  }
  attempt.last = now;
  save_attempts(ledger);
}

bool is_held_back(const Ledger& ledger, std::string_view slug, std::string_view version, std::uint64_t now) {
  const auto it = ledger.attempts.find(std::string(slug));
  if (it == ledger.attempts.end()) return false;
  const Attempt& attempt = it->second;
  return attempt.version == version && attempt.count >= kHoldBackAfter &&
         seconds_since(attempt.last, now) < kDaySeconds;
}

void clear_attempts(const std::string& slug) {
  Ledger ledger = load_attempts();
  if (ledger.attempts.erase(slug) > 0) save_attempts(ledger);
}

}  // namespace manager::install
