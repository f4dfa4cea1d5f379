// The start-up steps that come before the shell: the older folder's move, the log, the HTTP
// clients, the saved session and the application state. The shell (or the test harness) calls them
// in this order and then takes over the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/app_state.h"
#include "platform/keychain.h"

namespace manager::startup {

// The shop's address, fixed at build time.
inline constexpr const char* kShopBaseUrl = "https://www.darodevevstore.com";

// Outcome of moving the older Manager's folder: whether a rename was tried and its error text.
struct LegacyMove {
  bool tried = false;
  std::optional<std::string> error;
};

// Renames DarodeVev/RuzuDuzured to DarodeVev/Manager when the first is a folder (links followed)
// and nothing at all stands at the second. Runs before logging exists.
LegacyMove move_legacy_folder();

// Opens manager.log, installs it as the process's logger and writes the starting lines.
void open_log(const LegacyMove& move);

struct Options {
  std::string base_url = kShopBaseUrl;
  // A certificate trusted besides the system's, for both HTTP clients.
  std::optional<std::filesystem::path> ca_file;
  // The sample build: the shop is the fictional sample shop, which the page says (`fixtures`).
  bool fixtures = false;
};

// The shop's address with every trailing "/" removed.
std::string normalise_base_url(std::string base);

// Builds the HTTP clients, reads the saved session (which a sign-out under way ends; its record is
// kept in the state for session::finish_sign_out_at_start) and the three settings, and answers the
// state.
std::unique_ptr<AppState> build_app_state(const Options& options, platform::Keychain& keychain);

}  // namespace manager::startup
