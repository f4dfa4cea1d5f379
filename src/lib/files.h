// Reading and replacing the Manager's state files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "json/result.h"

namespace manager::files {

// The whole file as bytes; the failure is the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` atomically: creates the folders leading to it, writes `text` to `temp` (beside
// it, created or truncated) and renames `temp` over `path`. On any failure the old file stays as it
// was and the answer is the system's error text (a partly written temporary file may stay behind).
Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view text);

// The temporary name beside a state file: its extension replaced by `extension` ("json.tmp").
std::filesystem::path temp_path(const std::filesystem::path& path, std::string_view extension);

// The system's error text for an errno value, without a prefix.
std::string errno_text(int error);

}  // namespace manager::files
