/*
 * Puts the $RemoveLegacy switch in front of the carried retirement script and runs the whole text
 * through the platform's PowerShell, passing back its status unchanged.
 */
#include "migration/retire.h"

#include "platform/migration.h"

namespace manager::migration {

std::string legacy_script_command(bool remove) {
  std::string command = "$RemoveLegacy=$";
  command += remove ? "true" : "false";
  command += ";\n";
  command += kRetirementScript;
  return command;
}

Status run_legacy_script(platform::MigrationPlatform& system, bool remove) {
  return system.run_powershell(legacy_script_command(remove));
}

}  // namespace manager::migration
