#include "lib/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "lib/files.h"
#include "lib/util.h"

namespace manager::log {
namespace {

// The logger's state: the mutex that serialises writes and the open file, -1 when none.
struct FileLogger {
  std::mutex mutex;
  int fd = -1;

  ~FileLogger() {
    if (fd >= 0) ::close(fd);
  }
};

FileLogger& logger() {
  static FileLogger instance;
  return instance;
}

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  if (level > Level::Info) return false;
  // Our own targets are the root and its modules; a target that merely starts with the same
  // letters belongs to someone else.
  if (!target.starts_with(target::root)) return false;
  const std::string_view rest = target.substr(target::root.size());
  return rest.empty() || rest.starts_with("::");
}

std::string format_line(std::uint64_t seconds, Level level, std::string_view message) {
  return fmt::format("{} {:<5} {}\n", seconds, level_name(level), message);
}

void install_file_logger(const std::filesystem::path& path) {
  int fd = -1;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (!ec) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  FileLogger& l = logger();
  std::lock_guard lock(l.mutex);
  if (l.fd >= 0) ::close(l.fd);
  l.fd = fd;
}

void shutdown() {
  FileLogger& l = logger();
  std::lock_guard lock(l.mutex);
  if (l.fd >= 0) ::close(l.fd);
  l.fd = -1;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  // Built before the lock so the lock covers the write alone.
  const std::string line = format_line(unix_now(), level, message);
  FileLogger& l = logger();
  std::lock_guard lock(l.mutex);
  // A failed write is ignored: logging never stops the Manager.
  if (l.fd >= 0) (void)files::write_all(l.fd, line);
}

}  // namespace manager::log
