#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/log.h"
#include "platform/linux/services.h"
#include "platform/start_program.h"

namespace manager::platform {
namespace {

// How long an opener is waited for before it counts as opened. xdg-open normally hands the
// address over and ends at once; on a desktop it does not recognise it runs the browser itself and
// stays until the browser closes, which may be hours. A failure it reports (it cannot start, or it
// ends with a non-zero status) comes well within this.
constexpr std::chrono::milliseconds kAnswerWithin{1000};

// The wait status as the opener's failure text, or none when it ended well.
std::optional<std::string> ending_text(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  return fmt::format("signal: {}", WTERMSIG(status));
}

// What the opener's waiting thread learns, shared with the call that started it.
struct Ending {
  std::mutex mutex;
  std::condition_variable ended;
  bool known = false;
  std::optional<std::string> failure;  // once known: how it failed, or none
  bool answered = false;               // the call answered without it
};

// Reaps the opener whenever it ends, on a thread of its own: waitpid for one child is the only
// wait that neither needs an event loop (the harness has none) nor reaps children that belong to
// someone else. An ending that comes after the call answered is only logged.
void wait_for_opener(pid_t pid, const std::shared_ptr<Ending>& ending) {
  int status = 0;
  std::optional<std::string> failure;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    failure = files::errno_text(errno);
    break;
  }
  if (!failure) failure = ending_text(status);
  std::lock_guard lock(ending->mutex);
  ending->known = true;
  ending->failure = failure;
  if (ending->answered && failure) log::warn(log::target::desktop, "the opener ended later with {}", *failure);
  ending->ended.notify_all();
}

// Runs the opener with its standard input and output on /dev/null (start_program hands it nothing
// else of the Manager's but its standard error) and waits for it at most kAnswerWithin. The
// failure is the system's text for an opener that could not start, or how it ended within that
// time; one still running then counts as opened and is left to run: it is never ended by the
// Manager (nor when the Manager quits), and is reaped when it ends.
Status open_with(const std::vector<std::string>& argv) {
  auto started = start_program({argv, std::nullopt});
  if (!started) return started.failure();
  const pid_t pid = *started;

  auto ending = std::make_shared<Ending>();
  try {
    std::thread(wait_for_opener, pid, ending).detach();
  } catch (const std::system_error& e) {
    // No thread to reap it: it runs on and stays a zombie once it ends, which costs a slot in the
    // process table; waiting for it here could cost the window for as long as the browser is open.
    log::warn(log::target::desktop, "the opener cannot be waited for: {}", e.what());
    return {};
  }
  std::unique_lock lock(ending->mutex);
  if (!ending->ended.wait_for(lock, kAnswerWithin, [&] { return ending->known; })) {
    ending->answered = true;
    return {};
  }
  if (ending->failure) return fail(*ending->failure);
  return {};
}

class LinuxPrograms final : public SystemPrograms {
 public:
  explicit LinuxPrograms(std::string opener) : opener_(std::move(opener)) {}

  Status open(std::string_view address) override {
    // xdg-open takes no "--"; an address that begins with "-" can only be a relative path, and
    // "./" keeps it from being read as an option while naming the same file.
    std::string target(address);
    if (!target.empty() && target.front() == '-') target = "./" + target;
    return open_with({opener_, target});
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
