/*
 * Runs a program to completion and collects what it prints. run_for_output sends the program's
 * standard output into a pipe, reads the pipe until it ends, then reaps the child and turns an
 * abnormal end into a failure. The version and computer-name helpers build on it: both reject
 * output that is not UTF-8, and computer_name replaces any failure with the fallback name.
 */
#include "platform/system_programs.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "json/record.h"
#include "lib/files.h"
#include "lib/util.h"
#include "platform/start_program.h"

namespace manager::platform {
namespace {

// Owns the two ends of a pipe.
struct Pipe {
  int ends[2] = {-1, -1};
  ~Pipe() {
    for (const int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

Result<std::string> run_for_output(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  Pipe out;
  // O_CLOEXEC keeps the pipe out of other programs started meanwhile; start_program's dup2 still
  // copies the write end onto the child's stdout, and its close_from drops the original.
  if (::pipe2(out.ends, O_CLOEXEC) != 0) return fail(files::errno_text(errno));
  auto started = start_program({std::move(argv), out.ends[1]});
  if (!started) return started.failure();
  const pid_t pid = *started;
  ::close(out.ends[1]);
  out.ends[1] = -1;

  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out.ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, once the child and everything it passed stdout to have closed it; any
    // other read error also ends the loop and keeps what was read.
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(files::errno_text(errno));
  }
  // A child killed by a signal fails with its number, even if it printed something first.
  if (!WIFEXITED(status)) return fail(fmt::format("signal: {}", WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) return fail(fmt::format("exit status: {}", WEXITSTATUS(status)));
  return output;
}

// The default implementation runs sw_vers directly; a subclass may override it.
Result<std::string> SystemPrograms::os_version_output(std::string_view flag) {
  auto output = run_for_output("/usr/bin/sw_vers", {std::string(flag)});
  if (output && !json::is_utf8(*output)) return fail("the version program printed text that is not UTF-8");
  return output;
}

std::string computer_name(SystemPrograms& programs) {
  auto output = programs.computer_name_output();
  // Failing to run, non-UTF-8 output and output that is only whitespace all give kUnnamedComputer.
  if (!output || !json::is_utf8(*output)) return std::string(kUnnamedComputer);
  std::string_view name = *output;
  name = trim(name);
  if (name.empty()) return std::string(kUnnamedComputer);
  return std::string(name);
}

}  // namespace manager::platform
