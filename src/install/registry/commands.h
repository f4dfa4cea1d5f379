#pragma once

#include <vector>

#include "commands/command.h"

namespace manager::install {

// `installed_products`.
std::vector<commands::Command> registry_commands();

}  // namespace manager::install
