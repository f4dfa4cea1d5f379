// The Linux implementations of the desktop services that need no GTK: the opener and the
// computer's name, and the start-at-login service. The GTK shell and the harness both use them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/migration.h"
#include "platform/shell.h"
#include "platform/system_programs.h"

namespace manager::platform {

// Opens with `opener` (xdg-open unless a test gives its own program); the computer's name is the
// host name the kernel holds.
std::unique_ptr<SystemPrograms> make_system_programs(std::string opener = "xdg-open");

// What the launch agent starts.
struct LaunchAgent {
  std::string label;  // the application identifier; also the agent's file name
  std::string name;   // the product name, for the desktop entry
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

// The per-user launch agent property list under HOME's Library/LaunchAgents, plus an XDG
// autostart entry (under XDG_CONFIG_HOME, else HOME/.config) so that the choice also takes effect
// on a Linux desktop. The property list is the record of the choice.
std::unique_ptr<LoginItems> make_login_items(LaunchAgent agent);

// The move's Windows-only steps as this system answers them: PowerShell and the proof of an
// install refuse, no app is listed as installed.
std::unique_ptr<MigrationPlatform> make_migration_platform();

// The running program's own file.
std::filesystem::path current_executable();

}  // namespace manager::platform
