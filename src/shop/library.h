// The library of the signed-in account, trimmed to what this Manager can install, and its cache
// in AppState.
#pragma once

#include <string>
#include <vector>

#include "commands/command.h"
#include "shop/client.h"
#include "shop/records.h"

namespace manager {
struct AppState;
}

namespace manager::shop {

// The platform word the library is asked for; only downloads chosen for it are kept.
inline constexpr std::string_view kLibraryPlatform = "mac";

// Two sign-ins finished while the library was asked for twice, each refusing the token of the one
// before: nothing is known of the one now held, and a new try asks with it.
inline constexpr std::string_view kSignInChanged = "the sign-in changed while the library was asked for; try again";

// Asks the shop for the library with the token and applies the platform filter: no item keeps an
// install source, and a download stays only when the shop chose it for "mac" and it is a "zip".
ShopResult<Library> fetch_library(AppState& state, std::string token);

// The answer of `library`: items (product, entitlement_id, purchased_at, download, install),
// source, fetched_at.
json::Json library_view_json(const Library& library);

// `library`.
std::vector<commands::Command> library_commands();

}  // namespace manager::shop
