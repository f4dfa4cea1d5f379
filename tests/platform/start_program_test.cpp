#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/start_program.h"
#include "platform/system_programs.h"

namespace manager::platform {
namespace {

// A program that prints the descriptors it holds open, in order: the one it lists them through is
// closed again by the time each is looked at.
const std::vector<std::string> kDescriptors = {
    PLATFORM_PYTHON, "-c",
    "import os\n"
    "names = os.listdir('/proc/self/fd')\n"
    "print(' '.join(sorted((n for n in names if os.path.lexists('/proc/self/fd/' + n)), key=int)))\n"};

// A program that prints which signals it blocks and ignores as the system shows them (Python would
// not do: it ignores SIGPIPE of its own accord).
const std::vector<std::string> kSignals = {"/bin/sh", "-c", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status"};

// The standard signals (1 to 31) blocked and ignored in what kSignals printed. glibc's start
// leaves its own two real-time signals ignored, which the program's first use of them sets again.
std::string standard_signals(const std::string& status) {
  std::istringstream lines(status);
  std::string name;
  std::string mask;
  std::string out;
  while (lines >> name >> mask) {
    const auto bits = std::stoull(mask, nullptr, 16) & 0x7fffffffULL;
    out += name + " " + std::to_string(bits) + "\n";
  }
  return out;
}

std::vector<std::string> arguments_of(const std::vector<std::string>& argv) {
  return {argv.begin() + 1, argv.end()};
}

// What `argv` prints when this process is replaced by it: run in a child of the test.
std::string printed_when_replaced_by(const std::vector<std::string>& argv) {
  int out[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no child";
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    (void)replace_process(argv.front(), argv);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) printed += "ended with " + std::to_string(status);
  return printed;
}

// The test process holds what a Manager does: descriptors of the kinds it holds (a file, a
// connected socket) opened without close-on-exec as a library might, SIGPIPE ignored as GLib sets
// it, and the calling thread blocking SIGTERM as some of the Manager's threads do.
class Inheritable : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file_, 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    pipe_action_ = ::signal(SIGPIPE, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &mask_), 0);
  }
  void TearDown() override {
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    (void)::signal(SIGPIPE, pipe_action_);
    for (const int fd : {file_, pair_[0], pair_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool still_open() const {
    for (const int fd : {file_, pair_[0], pair_[1]}) {
      if (::fcntl(fd, F_GETFD) < 0) return false;
    }
    return true;
  }

  int file_ = -1;
  int pair_[2] = {-1, -1};
  sighandler_t pipe_action_ = SIG_DFL;
  sigset_t mask_{};
};

TEST_F(Inheritable, AStartedProgramHoldsOnlyItsStandardStreamsAndDefaultSignals) {
  auto descriptors = run_for_output(kDescriptors.front(), arguments_of(kDescriptors));
  ASSERT_TRUE(descriptors) << descriptors.failure().message;
  EXPECT_EQ(*descriptors, "0 1 2\n");

  auto signals = run_for_output(kSignals.front(), arguments_of(kSignals));
  ASSERT_TRUE(signals) << signals.failure().message;
  EXPECT_EQ(standard_signals(*signals), "SigBlk: 0\nSigIgn: 0\n") << *signals;
  EXPECT_TRUE(still_open());
}

TEST_F(Inheritable, AProcessReplacedHoldsOnlyItsStandardStreamsAndBlocksNoSignal) {
  EXPECT_EQ(printed_when_replaced_by(kDescriptors), "0 1 2\n");
  // SIGPIPE stays ignored: the Manager started again sets it so itself.
  const std::string sigpipe = std::to_string(1ULL << (SIGPIPE - 1));
  EXPECT_EQ(standard_signals(printed_when_replaced_by(kSignals)), "SigBlk: 0\nSigIgn: " + sigpipe + "\n");
}

TEST_F(Inheritable, AReplacementThatCannotRunLeavesTheProcessAsItWas) {
  auto replaced = replace_process("/nonexistent/program", {"program"});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.failure().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(still_open());
  sigset_t now;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
  EXPECT_EQ(sigismember(&now, SIGTERM), 1);
}

}  // namespace
}  // namespace manager::platform
