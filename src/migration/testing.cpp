/*
 * OpenGate opens the gate when built. When destroyed it closes the gate, drops any test library
 * source and clears the hand-off.
 */
#include "migration/testing.h"

namespace manager::migration::testing {

OpenGate::OpenGate() {
  detail::gate_open().store(true);
}

OpenGate::~OpenGate() {
  detail::gate_open().store(false);
  // A null std::function leaves the source empty, so the move reads the shop's library again.
  set_library_source(nullptr);
  reset_handoff();
}

void set_library_source(detail::LibrarySource source) {
  detail::library_source().set(std::move(source));
}

void set_handoff_nonce(std::optional<std::string> nonce) {
  detail::handoff_nonce().set(std::move(nonce));
}

void reset_handoff() {
  set_handoff_nonce(std::nullopt);
  detail::handoff_ready().store(false);
}

}  // namespace manager::migration::testing
