// What the move from the older Manager needs of the system it runs on: PowerShell for the
// retirement script and the signature query, the list of installed apps, the proof of one app's
// install and the path of the running program. Only the older Manager's system (Windows) has the
// first three; the Linux service is make_migration_platform() in src/platform/linux and answers
// their fixed refusals without starting anything. The running shell hands out its instance
// (`Shell::migration()`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"

namespace manager::platform {

// What the system can tell about one installed app's program.
struct AppProof {
  // The version of the installed program.
  std::string version;
  // The digest text identifying the installed program file.
  std::string exe_hash;
};

class MigrationPlatform {
 public:
  virtual ~MigrationPlatform() = default;

  // Runs a PowerShell command text and waits for it. The failure is the message the command threw.
  virtual Status run_powershell(const std::string& command) = 0;

  // The app names the system lists as installed.
  virtual std::vector<std::string> installed_apps() = 0;

  // Proves that the app is installed: its program's version and the program file's digest text.
  virtual Result<AppProof> prove_app(std::string_view app) = 0;

  // The path of the running Manager's own program file; the failure is the system's text.
  virtual Result<std::string> own_program() = 0;
};

// What this platform's PowerShell and signature steps answer.
inline constexpr std::string_view kWindowsOnly = "Migration is Windows only";
// What this platform's proof of an install answers.
inline constexpr std::string_view kInstallationMissing = "The product installation is missing";

}  // namespace manager::platform
