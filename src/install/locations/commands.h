#pragma once

#include <vector>

#include "commands/command.h"

namespace manager::install {

// `install_plan`, `install_locations`, `pick_install_location`, `clear_install_location`,
// `pick_app_install_location`.
std::vector<commands::Command> location_commands();

}  // namespace manager::install
