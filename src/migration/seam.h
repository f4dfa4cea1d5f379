// The move's state that only tests change (through migration/testing.h): whether the gate is open,
// where the move reads the library from, and the hand-off nonce. The program never writes any of
// it, so in the program the gate stays closed and no nonce is ever held.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "lib/guarded.h"
#include "shop/client.h"
#include "shop/records.h"

namespace manager {
struct AppState;
}

namespace manager::migration::detail {

// The library the move checks and installs from. Empty: the shop's, through fetch_library.
using LibrarySource = std::function<shop::ShopResult<shop::Library>(AppState& state, std::string token)>;

std::atomic<bool>& gate_open();
Guarded<LibrarySource>& library_source();
// HANDOFF_NONCE: what the older Manager hands over; read only under its mutex.
Guarded<std::optional<std::string>>& handoff_nonce();
// HANDOFF_READY: set by migration_handoff_ready, read by the finish step.
std::atomic<bool>& handoff_ready();

}  // namespace manager::migration::detail
