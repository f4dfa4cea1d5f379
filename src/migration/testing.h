// The move's test seam: opens the gate and sets what the program never sets (the library the move
// reads, the hand-off nonce and flag). Only tests link it (target manager_migration_testing); the
// program has no way to open the gate.
#pragma once

#include <optional>
#include <string>

#include "migration/seam.h"

namespace manager::migration::testing {

// Opens the gate for its lifetime and puts every seam back as the program has it afterwards.
class OpenGate {
 public:
  OpenGate();
  ~OpenGate();
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;
};

// The library the move reads in place of the shop's filtered one; empty: the shop's again.
void set_library_source(detail::LibrarySource source);
void set_handoff_nonce(std::optional<std::string> nonce);
// Puts the hand-off flag back to how a new process has it.
void reset_handoff();

}  // namespace manager::migration::testing
