// The install job: the one road by which a product from the signed-in user's library gets onto
// this computer.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/command.h"
#include "install/download/download.h"
#include "install/registry/registry.h"

namespace manager::install {

struct InstallRequest {
  std::string slug;
  std::optional<std::string> sim;
  // A program folder the user chose for this product.
  std::optional<std::string> folder;
};

// How old the cached library may be for an install to use it.
inline constexpr std::int64_t kLibraryFreshSeconds = 1'500;

// Sign-in guard, library (cached or fetched again), lookup, busy check and registration, the road,
// the record, the report. Answers the new record or the command's error.
std::variant<InstalledProduct, commands::CommandError> install_from_library(commands::Context& context,
                                                                            const InstallRequest& request);

// What a road is given for one item: the shop's address and download client, the token and the
// way to the token of a sign-in that replaces it meanwhile, the cancel flag, the shell and the
// runtime; no simulator or folder, not in the background.
JobEnvironment job_environment(commands::Context& context, shop::LibraryItem item, std::string token,
                               CancelFlag cancel);

// Chooses the road for the environment, runs it, writes the record and emits the final event.
Result<InstalledProduct> dispatch_install(const JobEnvironment& env);

// `install_product`, `install_product_at_location`, `install_cancel`.
std::vector<commands::Command> install_commands();

}  // namespace manager::install
