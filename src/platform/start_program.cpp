#include "platform/start_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>

#include "lib/files.h"

extern char** environ;

namespace manager::platform {
namespace {

// The first descriptor past the standard streams.
constexpr int kFirstInherited = STDERR_FILENO + 1;

// The arguments as execve takes them, pointing into `argv`.
std::vector<char*> raw_arguments(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  return raw;
}

// Owns the list of what the new process does to its descriptors before the program runs; the
// first failure to add a step is kept, so that a start never goes ahead with a step missing.
class FileActions {
 public:
  FileActions() : error_(posix_spawn_file_actions_init(&actions_)), initialised_(error_ == 0) {}
  ~FileActions() {
    if (initialised_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void open(int fd, const char* path, int flags) {
    if (error_ == 0) error_ = posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0);
  }
  void dup2(int from, int to) {
    if (error_ == 0) error_ = posix_spawn_file_actions_adddup2(&actions_, from, to);
  }
  // Closes every descriptor from `first` on in the new process (glibc 2.34 and later), whichever
  // thread of the Manager opened it and however: the one guard that needs nothing of the rest of
  // the Manager or of the libraries it uses.
  void close_from(int first) {
    if (error_ == 0) error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, first);
  }

  int error() const { return error_; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int error_;
  bool initialised_;
};

// Owns the new process's attributes: every signal at its default action and none blocked, as a
// program started from the desktop has them. It would otherwise keep what the Manager set up for
// itself: SIGPIPE ignored (GLib's sockets want that), and all but a few signals blocked when it is
// started from one of the threads that block them (a browser that the end of the session could
// not end).
class SpawnAttributes {
 public:
  SpawnAttributes() : error_(posix_spawnattr_init(&attributes_)), initialised_(error_ == 0) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (error_ == 0) error_ = posix_spawnattr_setsigmask(&attributes_, &none);
    if (error_ == 0) error_ = posix_spawnattr_setsigdefault(&attributes_, &all);
    if (error_ == 0) error_ = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() {
    if (initialised_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int error() const { return error_; }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  int error_;
  bool initialised_;
};

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Marks every descriptor from `first` on close-on-exec, so that an exec hands over only those
// below it while this process keeps all of them open should the exec fail. close_range does it in
// one call (Linux 5.11 and later); older kernels go through the list in /proc.
void close_on_exec_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::unique_ptr<DIR, DirClose> dir(::opendir("/proc/self/fd"));
  if (!dir) return;
  const int own = ::dirfd(dir.get());
  // Not thread-safe only for a listing shared between threads; this one is ours alone.
  while (const dirent* entry = ::readdir(dir.get())) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name = entry->d_name;
    int fd = -1;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || end != name.data() + name.size() || fd < first || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

Result<pid_t> start_program(const ProgramStart& start) {
  if (start.argv.empty()) return fail("no program to start");
  const auto raw = raw_arguments(start.argv);

  FileActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  if (start.output) {
    actions.dup2(*start.output, STDOUT_FILENO);
  } else {
    actions.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
  }
  // Last, so that the descriptor given for the output has been copied onto it by then.
  actions.close_from(kFirstInherited);
  if (actions.error() != 0) return fail(files::errno_text(actions.error()));
  const SpawnAttributes attributes;
  if (attributes.error() != 0) return fail(files::errno_text(attributes.error()));

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, raw[0], actions.get(), attributes.get(), raw.data(), environ);
  if (rc != 0) return fail(files::errno_text(rc));
  return pid;
}

Status replace_process(const std::filesystem::path& program, const std::vector<std::string>& argv) {
  const auto raw = raw_arguments(argv);
  close_on_exec_from(kFirstInherited);
  // The signal mask is this thread's, so it is handed over unblocked and put back should the exec
  // fail. The actions stay: putting SIGPIPE back to its default here would let a write on a closed
  // socket end the whole process until then.
  sigset_t none;
  sigset_t kept;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &kept);
  ::execv(program.c_str(), raw.data());
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  return fail(files::errno_text(error));
}

}  // namespace manager::platform
