// Retiring the older Manager: the retirement script (retire_legacy.ps1, carried in the program as
// plain text) and its runner. The move runs it twice, as a dry run of its checks when the move
// starts and for real at the end of the finish step; this platform's PowerShell refuses both.
#pragma once

#include <string>
#include <string_view>

#include "json/result.h"

namespace manager::platform {
class MigrationPlatform;
}

namespace manager::migration {

// The script's text, byte for byte as retire_legacy.ps1.
extern const std::string_view kRetirementScript;

// "$RemoveLegacy=$true;" or "$RemoveLegacy=$false;", a line feed, then the script.
std::string legacy_script_command(bool remove);

// Runs the script through the system's PowerShell: nothing, or the message the script threw.
Status run_legacy_script(platform::MigrationPlatform& system, bool remove);

}  // namespace manager::migration
