// Vendor programs on this computer: whether one runs, where an installed one lives, starting it,
// and the release-feed install road. This platform runs no Windows program, so each gives its
// fixed answer here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "install/mod/job.h"
#include "install/registry/registry.h"
#include "json/result.h"
#include "shop/records.h"

namespace manager::install {

// What starting a vendor program answers on this platform.
inline constexpr std::string_view kNoWindowsPrograms = "Windows setup programs cannot run on this operating system";
// The release-feed install road's answer on this platform.
inline constexpr std::string_view kWindowsInstallerOnly = "this product currently has a Windows installer only";

// Whether the app is open now. Vendor apps are Windows programs, so none is ever running here; an
// invalid app name is never looked for.
bool app_is_running(std::string_view app);

// The app's program inside its install folder: "{}.exe" of the app name.
std::filesystem::path app_program_path(const std::filesystem::path& install_dir, std::string_view app);

// Starts a vendor program with its own folder as working folder, without waiting for it.
Status start_program(const std::filesystem::path& program);

// The release-feed install road; refuses at its first step on this platform.
Result<InstalledProduct> install_from_feed(const InstallRequest& request, const shop::LibraryItem& item);

}  // namespace manager::install
