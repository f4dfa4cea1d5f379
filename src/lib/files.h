// Reading and replacing the Manager's state files.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/result.h"

namespace manager::files {

// The whole file as bytes; the failure is the system's error text. Only a regular file is read:
// anything else at `path` (a FIFO, which would wait for a writer) fails at once, never waited on.
Result<std::string> read_file(const std::filesystem::path& path);

// The whole file as bytes, or none when nothing stands at `path`; any other failure is the
// system's error text (a file that exists but cannot be read is not a missing one; nor is anything
// that is not a regular file, which read_file refuses too).
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

// Replaces `path` atomically, the one way the Manager writes a file of its own: creates the folders
// leading to it, writes `text` to `temp` (beside it, created afresh and exclusively after whatever
// stood at that name is removed), syncs it and renames `temp` over `path`. Whatever stood at `path`
// is replaced, never opened: a link is never written through, a FIFO never waited on, a file with
// a second name keeps its content there. A reader sees the old file or the new one, never part of
// one. On any failure the old file stays as it was, the temporary file is removed and the answer is
// the system's error text.
Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view text);

// The temporary name beside a state file: its extension replaced by `extension` ("json.tmp").
std::filesystem::path temp_path(const std::filesystem::path& path, std::string_view extension);

// Writes all of `bytes` to `fd`, going on after interrupted or partial writes; the failure is the
// system's error text.
Status write_all(int fd, std::span<const unsigned char> bytes);
inline Status write_all(int fd, std::string_view text) {
  return write_all(fd, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// The system's error text for an errno value, without a prefix.
std::string errno_text(int error);

}  // namespace manager::files
