// The application folder and the names of the files in it. Pure functions of HOME: nothing here
// creates a folder; whoever writes into a folder first creates it.
#pragma once

#include <filesystem>
#include <stdexcept>

namespace manager::paths {

// HOME is required: without it there is no application folder at all, so the process ends. The
// text is the one the user sees.
inline constexpr const char* kHomeRequired = "macOS user home is required";

// `Library/Application Support` under HOME.
std::filesystem::path support_dir();
// `DarodeVev/Manager` inside the support folder.
std::filesystem::path app_dir();
std::filesystem::path support_path(const std::filesystem::path& relative);
std::filesystem::path log_file_path();
// The older Manager's folder, moved to app_dir at start-up.
std::filesystem::path legacy_app_dir();

}  // namespace manager::paths
