// What the page's migration view renders: MigrationView (the answer of migration_view,
// migration_guide, migration_start and migration_finish) and AdvanceReply (migration_advance's).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "json/result.h"
#include "migration/journal.h"

namespace manager::platform {
class MigrationPlatform;
}

namespace manager::migration {

struct MigrationView {
  bool enabled = false;
  // The move may start now; when not, `reason` says why.
  bool eligible = false;
  std::string reason;
  Journal journal;
  // The move was asked for, so the page opens the view by itself.
  bool requested = false;
  // The e-mail address the page offers in its account step.
  std::optional<std::string> email_hint;
};

struct AdvanceReply {
  MigrationView view;
  std::string phase;  // "setting-up" or "complete"
  std::string message;
  // The view's journal products whose installation can be proved, in journal order.
  std::vector<std::string> ready;
};

inline constexpr const char* kNoLegacyApps = "No apps from the old Manager were found on this PC.";
inline constexpr const char* kMoveComplete = "Your move is complete.";
inline constexpr const char* kProductsChanged = "Your installed products changed. Your old Manager has been kept.";

// The view of a closed gate: nothing enabled, the default journal (never the file's).
MigrationView disabled_view();

// The view as the gate decides: the disabled view while it is closed (the journal is not read);
// otherwise built from the journal, whose errors are answered.
Result<MigrationView> build_view(platform::MigrationPlatform& system);

// The reply with the current view, the phase, the message and the ready products.
Result<AdvanceReply> advance_reply(platform::MigrationPlatform& system, std::string phase, std::string message);

}  // namespace manager::migration

template <>
struct manager::json::Record<manager::migration::MigrationView> {
  using V = manager::migration::MigrationView;
  static constexpr auto fields = std::tuple{
      field("enabled", &V::enabled), field("eligible", &V::eligible),   field("reason", &V::reason),
      field("journal", &V::journal), field("requested", &V::requested), field("email_hint", &V::email_hint),
  };
};

template <>
struct manager::json::Record<manager::migration::AdvanceReply> {
  using A = manager::migration::AdvanceReply;
  static constexpr auto fields = std::tuple{
      field("view", &A::view),
      field("phase", &A::phase),
      field("message", &A::message),
      field("ready", &A::ready),
  };
};
