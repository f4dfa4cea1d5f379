#pragma once

#include <vector>

#include "commands/command.h"

namespace manager::install {

// `install_plan`, `install_locations`, `clear_install_location`.
std::vector<commands::Command> location_commands();

}  // namespace manager::install
