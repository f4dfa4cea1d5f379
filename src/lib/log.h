// The process's one log sink, manager.log in the application folder.
//
// Every module logs through these functions with its own target. Only the program's own targets
// (the root target below and its "::" modules) at Info or above reach the file; records of any
// other component, and Debug and Trace of our own, are dropped. Safe to call from any thread: a
// line is formatted first and then written whole under the logger's mutex.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace manager::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// The program's log targets.
namespace target {
inline constexpr std::string_view root = "dozedavir_uvidedo_zur";
inline constexpr std::string_view commands = "dozedavir_uvidedo_zur::commands";
inline constexpr std::string_view desktop = "dozedavir_uvidedo_zur::desktop";
inline constexpr std::string_view update = "dozedavir_uvidedo_zur::update";
inline constexpr std::string_view report = "dozedavir_uvidedo_zur::report";
inline constexpr std::string_view session = "dozedavir_uvidedo_zur::session";
inline constexpr std::string_view install = "dozedavir_uvidedo_zur::install";
inline constexpr std::string_view download = "dozedavir_uvidedo_zur::install::download";
inline constexpr std::string_view unpack = "dozedavir_uvidedo_zur::install::unpack";
inline constexpr std::string_view locations = "dozedavir_uvidedo_zur::install::locations";
inline constexpr std::string_view feed = "dozedavir_uvidedo_zur::install::feed";
inline constexpr std::string_view background = "dozedavir_uvidedo_zur::install::background";
}  // namespace target

// Whether a record of this level and target is written at all.
bool enabled(Level level, std::string_view target);

// The line as it stands in the file: seconds, level padded to five, message, newline.
std::string format_line(std::uint64_t seconds, Level level, std::string_view message);

// Opens (appending, creating folders and file) the log at `path` and installs it as the process's
// logger. When the folder or file cannot be created the logger stays installed without a file and
// every line is dropped. Calling it again replaces the file (used by tests).
void install_file_logger(const std::filesystem::path& path);

// Closes the file; later records are dropped.
void shutdown();

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view tgt, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error, tgt)) write(Level::Error, tgt, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view tgt, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn, tgt)) write(Level::Warn, tgt, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view tgt, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info, tgt)) write(Level::Info, tgt, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view tgt, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug, tgt)) write(Level::Debug, tgt, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace manager::log
