#include "paths/paths.h"

#include <cstdio>
#include <cstdlib>

namespace manager::paths {

std::filesystem::path support_dir() {
  // Read as raw bytes; the folder name is not required to be UTF-8.
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    std::fputs(kHomeRequired, stderr);
    std::fputc('\n', stderr);
    std::exit(1);
  }
  return std::filesystem::path(home) / "Library" / "Application Support";
}

std::filesystem::path app_dir() {
  return support_dir() / "DarodeVev" / "Manager";
}

std::filesystem::path support_path(const std::filesystem::path& relative) {
  return support_dir() / relative;
}

std::filesystem::path log_file_path() {
  return app_dir() / "manager.log";
}

std::filesystem::path legacy_app_dir() {
  return support_dir() / "DarodeVev" / "RuzuDuzured";
}

}  // namespace manager::paths
