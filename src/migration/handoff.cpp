/*
 * Writes the hand-off file and keeps the process-wide ready flag, reading the nonce from the
 * seam's shared slot.
 */
#include "migration/handoff.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/files.h"
#include "migration/seam.h"
#include "paths/paths.h"

namespace manager::migration {

std::filesystem::path handoff_path() {
  return paths::app_dir() / "legacy-handoff-ready.json";
}

Status mark_handoff_ready() {
  const Status written = detail::handoff_nonce().with([](const std::optional<std::string>& nonce) -> Status {
    // Without a nonce no file is written, yet the flag below is still set.
    if (!nonce) return {};
    json::Json file = json::Json::object();
    file["nonce"] = *nonce;
    file["ready"] = true;
    const std::filesystem::path path = handoff_path();
    // The JSON is written to a temporary file and then replaces the real one.
    if (auto replaced = files::replace_file(path, files::temp_path(path, "json.tmp"), json::compact(file)); !replaced) {
      return fail(fmt::format("could not write {}: {}", path.string(), replaced.error()));
    }
    return {};
  });
  if (!written) return written;
  // The flag is set only after a successful write or when no write was needed; finish refuses
  // until it is set.
  detail::handoff_ready().store(true, std::memory_order_seq_cst);
  return {};
}

bool handoff_is_ready() {
  return detail::handoff_ready().load(std::memory_order_acquire);
}

bool handoff_requested() {
  return detail::handoff_nonce().with([](const std::optional<std::string>& nonce) { return nonce.has_value(); });
}

}  // namespace manager::migration
