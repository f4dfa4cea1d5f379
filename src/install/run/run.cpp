#include "install/run/run.h"

#include <fmt/format.h>

namespace manager::install {

// An app name is only ever looked for when it passes is_app_name; either way nothing here runs a
// Windows program, so the answer is no.
bool app_is_running(std::string_view /*app*/) {
  return false;
}

std::filesystem::path app_program_path(const std::filesystem::path& install_dir, std::string_view app) {
  return install_dir / fmt::format("{}.exe", app);
}

Status start_program(const std::filesystem::path& /*program*/) {
  return fail(std::string(kNoWindowsPrograms));
}

Result<InstalledProduct> install_from_feed(const InstallRequest& /*request*/, const shop::LibraryItem& /*item*/) {
  return fail(std::string(kWindowsInstallerOnly));
}

}  // namespace manager::install
