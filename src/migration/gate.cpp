/*
 * Holds the migration seam's process-wide values as function-local statics, created on first use,
 * and answers the gate check from the open flag.
 */
#include "migration/gate.h"

#include "migration/seam.h"

namespace manager::migration {

namespace detail {

std::atomic<bool>& gate_open() {
  static std::atomic<bool> open{false};
  return open;
}

Guarded<LibrarySource>& library_source() {
  static Guarded<LibrarySource> source;
  return source;
}

Guarded<std::optional<std::string>>& handoff_nonce() {
  static Guarded<std::optional<std::string>> nonce;
  return nonce;
}

std::atomic<bool>& handoff_ready() {
  static std::atomic<bool> ready{false};
  return ready;
}

}  // namespace detail

Status ensure_enabled() {
  // The flag starts false, so every call fails with kNotEnabled unless true has been stored.
  if (detail::gate_open().load()) return {};
  return fail(kNotEnabled);
}

}  // namespace manager::migration
