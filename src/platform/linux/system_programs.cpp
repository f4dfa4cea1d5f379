#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/files.h"
#include "platform/linux/services.h"

extern char** environ;

namespace manager::platform {
namespace {

// Runs a program with its standard input and output on /dev/null and waits for it. The failure
// is the system's text for a program that could not start, or how it ended.
Status run_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(files::errno_text(rc));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(files::errno_text(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail(fmt::format("exit status: {}", WEXITSTATUS(status)));
  return fail(fmt::format("signal: {}", WTERMSIG(status)));
}

class LinuxPrograms final : public SystemPrograms {
 public:
  explicit LinuxPrograms(std::string opener) : opener_(std::move(opener)) {}

  Status open(std::string_view address) override {
    // xdg-open takes no "--"; an address that begins with "-" can only be a relative path, and
    // "./" keeps it from being read as an option while naming the same file.
    std::string target(address);
    if (!target.empty() && target.front() == '-') target = "./" + target;
    return run_and_wait({opener_, target});
  }

  Result<std::string> computer_name_output() override {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return fail(files::errno_text(errno));
    return std::string(name);
  }

 private:
  std::string opener_;
};

}  // namespace

std::unique_ptr<SystemPrograms> make_system_programs(std::string opener) {
  return std::make_unique<LinuxPrograms>(std::move(opener));
}

std::filesystem::path current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace manager::platform
