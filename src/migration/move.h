// The move's steps behind the gate: starting it, confirming or pausing it, and finishing it. Each
// reads the journal, changes it and writes it back whole; the caller holds the migration lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/result.h"
#include "migration/journal.h"
#include "migration/view.h"
#include "shop/client.h"
#include "shop/records.h"

namespace manager {
struct AppState;
}

namespace manager::platform {
class MigrationPlatform;
}

namespace manager::migration {

inline constexpr const char* kOpenNewManager = "Open the new Manager before finishing setup.";
inline constexpr const char* kInstalledProductsChanged = "Installed products changed. The old Manager has been kept.";
inline constexpr const char* kAppChanged =
    "An app changed during setup. Resume setup before the old Manager is removed.";

// True when `email` is not empty and is byte for byte the account the journal's move was confirmed
// for.
bool is_guided_account(const Journal& journal, std::string_view email);

// Starts the move once: the older Manager's products, a dry run of the retirement script, then
// the started journal. A started journal is left as it is. Blocking (files, the script).
Result<MigrationView> start_move(platform::MigrationPlatform& system);

// With an address: starts the move if needed and confirms it for that account. Without one:
// pauses it (the account must be confirmed again).
Result<MigrationView> guide(platform::MigrationPlatform& system, const std::optional<std::string>& email);

// Proves every product twice, retires the older Manager and marks the journal complete. A complete
// journal ends at once; nothing is retired unless every check passed.
Status finish(platform::MigrationPlatform& system, const shop::Library& library);

// The library the move checks: the shop's (fetch_library), unless a test gave its own.
shop::ShopResult<shop::Library> fetch_move_library(AppState& state, std::string token);

}  // namespace manager::migration
