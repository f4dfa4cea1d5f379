// Reading and replacing the Manager's state files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/result.h"

namespace manager::files {

// The most the Manager reads of any one state or record file. Far above anything it writes (its
// largest file, installed.json, holds well under a MiB even for thousands of products), so a file
// past it is none the Manager wrote: it reads as that file's unreadable case and is never loaded
// whole, which keeps a huge or endless file from costing start-up its memory or its time.
inline constexpr std::uint64_t kMostStateFileBytes = std::uint64_t{64} << 20;

// The failure text of a file past kMostStateFileBytes.
std::string past_bound_text();

// The whole file as bytes; the failure is the system's error text, or past_bound_text() for a file
// larger than kMostStateFileBytes (told by its size before anything is read, and by what was read
// when it grows meanwhile: at most one byte past the bound is ever read). Only a regular file is
// read: anything else at `path` (a FIFO, which would wait for a writer) fails at once, never waited on.
Result<std::string> read_file(const std::filesystem::path& path);

// The whole file as bytes, or none when nothing stands at `path`; any other failure is the
// system's error text (a file that exists but cannot be read is not a missing one; nor is anything
// that is not a regular file, which read_file refuses too).
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

// Replaces `path` atomically, the one way the Manager writes a file of its own: creates the folders
// leading to it, writes `text` to `temp` (beside it, created afresh and exclusively after whatever
// stood at that name is removed), syncs it, renames `temp` over `path` and flushes the folder, so
// that once it answers the new file is on the disk under its name. Whatever stood at `path`
// is replaced, never opened: a link is never written through, a FIFO never waited on, a file with
// a second name keeps its content there. A reader sees the old file or the new one, never part of
// one. On any failure the old file stays as it was, the temporary file is removed and the answer is
// the system's error text.
Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view text);

// Before the Manager writes over a state file, keeps the file at `path` when it cannot be read as the
// file's record: a regular file (not a link, FIFO or folder, which the write loses nothing of)
// unreadable by read_file_if_present or refused by `readable`. It is
// renamed (never copied, however large) beside `path` to the first free name of the form
// "<name>.unreadable-<unix seconds>", then "-2", "-3" and so on, and that name is the answer; none
// when no such file stands there. The failure says that it could not be kept.
Result<std::optional<std::filesystem::path>> keep_if_unreadable(const std::filesystem::path& path,
                                                                const std::function<bool(std::string_view)>& readable);

// replace_file for a state file that is read back as a record: whatever stands at `path` that cannot
// be read as one is first kept aside (keep_if_unreadable) and where it went is logged under
// `log_target`, so that a file the Manager could not read is never lost to the write that follows.
// When it cannot be kept, nothing is written and the failure says so.
Status replace_state_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view text,
                          const std::function<bool(std::string_view)>& readable, std::string_view log_target);

// The temporary name beside a state file: its extension replaced by `extension` ("json.tmp").
std::filesystem::path temp_path(const std::filesystem::path& path, std::string_view extension);

// Durability. What the Manager tells the user (an install done, a sign-out held) must already be on
// the disk, so that a power cut right after the answer never leaves a record saying more than the
// disk holds. These are the steps that put it there; each one is also told to the step recorder.
//
// Flushes the data of the open file `fd` (fdatasync); `path` only names it for the recorder and
// for nothing else.
Status flush_file(int fd, const std::filesystem::path& path);
// Flushes the names inside `folder` (an fsync of the folder itself): a rename into it, a new file
// in it or a removal from it reaches the disk.
Status flush_folder(const std::filesystem::path& folder);
// Flushes everything written on the file system that holds `path` (syncfs): one call in place of a
// flush per file, for a whole tree written a moment ago whose write-back was already started.
Status flush_file_system(const std::filesystem::path& path);
// Renames `from` to `to` (rename(2): a name replaced atomically) and tells the recorder; the
// failure is the system's error text. Callers that need the rename on the disk flush the folders.
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// A seam for tests that check the order of durable steps: `recorder` is called with the step
// ("flush-file", "flush-folder", "flush-fs", "rename", "remove", or a caller's own word) and its
// path, on the thread that took the step, after the step succeeded. The program never sets it.
using StepRecorder = std::function<void(std::string_view step, const std::filesystem::path& path)>;
void set_step_recorder_for_tests(StepRecorder recorder);
// Tells the recorder, when one is set, of a step taken outside this file (a removal, say).
void record_step(std::string_view step, const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, going on after interrupted or partial writes; the failure is the
// system's error text.
Status write_all(int fd, std::span<const unsigned char> bytes);
inline Status write_all(int fd, std::string_view text) {
  return write_all(fd, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// The system's error text for an errno value, without a prefix.
std::string errno_text(int error);

}  // namespace manager::files
