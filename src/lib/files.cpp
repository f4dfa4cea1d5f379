#include "lib/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/util.h"

namespace manager::files {
namespace {

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close can be reported.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The recorder of durable steps; set only by tests, read on any thread.
std::mutex recorder_mutex;
StepRecorder step_recorder;

}  // namespace

void set_step_recorder_for_tests(StepRecorder recorder) {
  std::lock_guard guard(recorder_mutex);
  step_recorder = std::move(recorder);
}

void record_step(std::string_view step, const std::filesystem::path& path) {
  StepRecorder recorder;
  {
    std::lock_guard guard(recorder_mutex);
    if (!step_recorder) return;
    recorder = step_recorder;
  }
  recorder(step, path);
}

std::string errno_text(int error) {
  return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

Status write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::string past_bound_text() {
  return fmt::format("larger than the {} MiB the Manager reads of a file", kMostStateFileBytes >> 20);
}

std::filesystem::path temp_path(const std::filesystem::path& path, std::string_view extension) {
  std::filesystem::path temp = path;
  temp.replace_extension(std::string(extension));
  return temp;
}

namespace {

// Reads an open file to its end, `size` bytes expected, failing as soon as it holds more than
// kMostStateFileBytes: never more than one byte past the bound is read or held, whatever the file
// says its size is or grows to while it is read.
Result<std::string> read_bounded(int fd, std::uint64_t size) {
  if (size > kMostStateFileBytes) return fail(past_bound_text());
  std::string text;
  text.reserve(static_cast<std::size_t>(size));
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t room = std::min<std::uint64_t>(sizeof buffer, kMostStateFileBytes + 1 - text.size());
    const ssize_t n = ::read(fd, buffer, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMostStateFileBytes) return fail(past_bound_text());
  }
  return text;
}

// Reads the file open at `fd` when it is a regular one. The open never waits (O_NONBLOCK), so a
// FIFO planted at a state file's name, which would wait for a writer, is refused here instead.
Result<std::string> read_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (::fcntl(fd, F_SETFL, 0) != 0) return fail(errno_text(errno));
  return read_bounded(fd, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)));
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), kReadFlags));
  if (fd.get() < 0) return fail(errno_text(errno));
  return read_regular(fd.get());
}

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), kReadFlags));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_text(errno));
  }
  auto text = read_regular(fd.get());
  if (!text) return text.failure();
  return std::optional<std::string>(std::move(text).value());
}

namespace {

// Creates the temporary file afresh: whatever stands at its name (a stale file from a write that
// was cut short, or a link, which unlink removes without touching what it points at) goes first,
// and the new file is made exclusively without following links, so anything planted in between
// fails the write instead of being written through.
int create_temporary(const std::filesystem::path& temp) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

}  // namespace

Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(errno_text(ec.value()));

  Fd fd(create_temporary(temp));
  if (fd.get() < 0) return fail(errno_text(errno));
  // From here on a failure removes the temporary file it made: a full disk would otherwise keep a
  // half-written copy beside the file for good.
  const auto dropped = [&](Status failed) {
    const int saved = errno;
    fd.close();
    ::unlink(temp.c_str());
    errno = saved;
    return failed;
  };
  if (auto written = write_all(fd.get(), text); !written) return dropped(written);
  // Flushed before the rename, so that a crash right after it never leaves an empty file behind
  // the new name.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return dropped(fail(errno_text(errno)));
  if (fd.close() != 0) return dropped(fail(errno_text(errno)));
  // The rename replaces the name itself, never opening what stood there: a link is replaced, not
  // followed; a FIFO is not waited on; a file with a second name keeps its content under that name;
  // a file the user may not write (left by root, say) is replaced as long as its folder is theirs.
  if (::rename(temp.c_str(), path.c_str()) != 0) return dropped(fail(errno_text(errno)));
  record_step("rename", path);
  // The rename is on the disk only once the folder is: until then a power cut may bring back the
  // old file, or none, under a name the caller has already told the user holds the new one.
  return flush_folder(path.parent_path());
}

namespace {

// Opens a folder (or any file) only to flush it or its file system: read-only, never following a
// link at its last part, never waiting.
int open_for_flush(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

Status flush_file(int fd, const std::filesystem::path& path) {
  // EINVAL: a file that cannot be flushed at all (a pipe, a special file) holds nothing to keep.
  if (::fdatasync(fd) != 0 && errno != EINVAL) return fail(errno_text(errno));
  record_step("flush-file", path);
  return {};
}

Status flush_folder(const std::filesystem::path& folder) {
  const std::filesystem::path& target = folder.empty() ? std::filesystem::path(".") : folder;
  Fd fd(open_for_flush(target));
  if (fd.get() < 0) return fail(errno_text(errno));
  // Some file systems cannot flush a folder (EINVAL): their names are on the disk as they change.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(errno_text(errno));
  record_step("flush-folder", target);
  return {};
}

Status flush_file_system(const std::filesystem::path& path) {
  Fd fd(open_for_flush(path));
  if (fd.get() < 0) return fail(errno_text(errno));
  if (::syncfs(fd.get()) != 0) return fail(errno_text(errno));
  record_step("flush-fs", path);
  return {};
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
  record_step("rename", to);
  return {};
}

namespace {

// The first free name of the form "<name>.unreadable-<seconds>" (then "-2", "-3", ...) beside `path`.
std::filesystem::path free_kept_name(const std::filesystem::path& path) {
  const std::string stem = fmt::format("{}.unreadable-{}", path.filename().string(), unix_now());
  for (unsigned n = 1;; ++n) {
    std::filesystem::path candidate = path;
    candidate.replace_filename(n == 1 ? stem : fmt::format("{}-{}", stem, n));
    // A name that cannot even be looked at is tried: the rename then says why it failed.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

}  // namespace

Result<std::optional<std::filesystem::path>> keep_if_unreadable(const std::filesystem::path& path,
                                                                const std::function<bool(std::string_view)>& readable) {
  using Kept = std::optional<std::filesystem::path>;
  // Only a file holds anything to lose: the write replaces a link without touching what it points
  // at, and a FIFO or a folder holds no record (the write fails on a folder, as it always did).
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Kept();
  auto text = read_file_if_present(path);
  if (text && (!*text || readable(**text))) return Kept();
  // Renamed, never copied: a file past the bound may be gigabytes, and a rename keeps it as it was.
  const std::filesystem::path kept = free_kept_name(path);
  if (::rename(path.c_str(), kept.c_str()) != 0) {
    const int error = errno;
    if (error == ENOENT) return Kept();  // gone meanwhile: nothing left to lose
    return fail(fmt::format("could not keep the unreadable {} aside: {}", path.filename().string(), errno_text(error)));
  }
  return Kept(kept);
}

Status replace_state_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view text,
                          const std::function<bool(std::string_view)>& readable, std::string_view log_target) {
  auto kept = keep_if_unreadable(path, readable);
  if (!kept) return kept.failure();
  if (*kept) {
    log::warn(log_target, "{} could not be read; it was kept as {} before a new one was written", path.string(),
              (*kept)->string());
  }
  return replace_file(path, temp, text);
}

}  // namespace manager::files
