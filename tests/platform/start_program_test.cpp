#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/start_program.h"
#include "platform/system_programs.h"

namespace manager::platform {
namespace {

// A program that prints the descriptors it holds open, in order: the one it lists them through is
// closed again by the time each is looked at.
const std::vector<std::string> kLister = {
    PLATFORM_PYTHON, "-c",
    "import os\n"
    "names = os.listdir('/proc/self/fd')\n"
    "print(' '.join(sorted((n for n in names if os.path.lexists('/proc/self/fd/' + n)), key=int)))\n"};

// Descriptors of the kinds a process holds (a file, a connected socket), opened without
// close-on-exec as a library might, for as long as the test runs.
class Inheritable : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file_, 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
  }
  void TearDown() override {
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
};

TEST_F(Inheritable, AStartedProgramHoldsOnlyItsStandardStreams) {
  const std::vector<std::string> arguments(kLister.begin() + 1, kLister.end());
  auto listed = run_for_output(kLister.front(), arguments);
  ASSERT_TRUE(listed) << listed.failure().message;
  EXPECT_EQ(*listed, "0 1 2\n");
  EXPECT_TRUE(still_open());
}

TEST_F(Inheritable, AProcessReplacedHoldsOnlyItsStandardStreams) {
  int out[2] = {-1, -1};
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    (void)replace_process(kLister.front(), kLister);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string listed;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) listed.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(listed, "0 1 2\n");
}

TEST_F(Inheritable, AReplacementThatCannotRunLeavesTheProcessAsItWas) {
  auto replaced = replace_process("/nonexistent/program", {"program"});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.failure().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(still_open());
}

}  // namespace
}  // namespace manager::platform
