// The seven migration commands. The gate (gate.h) decides what they answer: in this build
// migration_view answers the disabled view and every other command its refusal.
//
// Locks: migration_guide, migration_start, migration_advance and migration_finish take
// `migration_lock` (waiting for it) after their gate and sign-in checks and hold it across their
// journal, network, install and script waits; the self-update's install takes it too. The other
// three take no lock.
#pragma once

#include <vector>

#include "commands/command.h"

namespace manager::migration {

inline constexpr const char* kConfirmAccount = "Confirm this account to resume your move.";
inline constexpr const char* kNotReadyForSetup =
    "This purchase is not ready for automatic setup. Its shop listing needs a compatible Manager build. Your old "
    "apps have been kept.";
inline constexpr const char* kSignInFirst = "Sign in first";
inline constexpr const char* kMoveCompleteSettingsKept = "Your move is complete. Your settings are preserved.";

// `migration_view`, `migration_guide`, `migration_start`, `migration_account`,
// `migration_advance`, `migration_handoff_ready`, `migration_finish`.
std::vector<commands::Command> migration_commands();

}  // namespace manager::migration
