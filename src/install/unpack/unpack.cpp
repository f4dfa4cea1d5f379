#include "install/unpack/unpack.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "json/record.h"
#include "lib/files.h"
#include "lib/log.h"

namespace manager::install {
namespace fs = std::filesystem;

namespace {

// --- entry paths ---------------------------------------------------------------------------------

// An entry path read as "/"-separated parts. Empty and "." parts count for nothing, except that a
// path whose first part is "." does not begin with an ordinary name.
struct PathParts {
  std::vector<std::string_view> parts;  // without empty and "." parts; ".." kept
  bool begins_with_ordinary_name = false;
};

PathParts split_path(std::string_view path) {
  PathParts out;
  bool first = true;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty()) continue;
    if (first) out.begins_with_ordinary_name = part != "." && part != "..";
    first = false;
    if (part != ".") out.parts.push_back(part);
  }
  return out;
}

// A path is unsafe when it holds a NUL, begins with "/", or climbs above the archive's top.
bool is_unsafe_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.starts_with('/')) return true;
  long depth = 0;
  for (const std::string_view part : split_path(path).parts) {
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return true;
  }
  return false;
}

// The parts of a (safe) entry path with ".." resolved. They are resolved here rather than by the
// file system, so a path never depends on what an earlier entry created.
std::vector<std::string_view> resolved_parts(std::string_view path) {
  std::vector<std::string_view> resolved;
  for (const std::string_view part : split_path(path).parts) {
    if (part == "..") {
      if (!resolved.empty()) resolved.pop_back();
    } else {
      resolved.push_back(part);
    }
  }
  return resolved;
}

// Where a (safe) entry lands below `root`.
fs::path output_path(const fs::path& root, std::string_view path) {
  fs::path out = root;
  for (const std::string_view part : resolved_parts(path)) out /= part;
  return out;
}

// --- files -------------------------------------------------------------------------------------

std::string error_text(const std::error_code& ec) {
  return files::errno_text(ec.value());
}

Status create_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(fmt::format("could not create {}: {}", path.string(), error_text(ec)));
  return {};
}

// Creates (or truncates) the output file. Its folder is made only when opening says it is missing,
// which saves a system call per file in the usual case of many files in few folders. O_NOFOLLOW:
// the staging folder is ours and holds no links, so a link there would be someone else's doing.
Result<FileHandle> create_output_file(const fs::path& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  FileHandle file(::open(path.c_str(), kFlags, 0666));
  if (!file.valid() && (errno == ENOENT || errno == ENOTDIR)) {
    if (Status made = create_folder(path.parent_path()); !made) return made.failure();
    file = FileHandle(::open(path.c_str(), kFlags, 0666));
  }
  if (!file.valid()) return fail(fmt::format("could not write {}: {}", path.string(), files::errno_text(errno)));
  return file;
}

Status extract_file(ZipEntryReader& reader, const ZipEntry& entry, const ZipEntryData& data, const fs::path& out,
                    bool helpers) {
  auto file = create_output_file(out);
  if (!file) return file.failure();
  if (Status copied = reader.write_file(data, file->get(), helpers); !copied) {
    return fail(fmt::format("could not unpack {}: {}", entry.name, copied.error()));
  }
  // The archive gives only the execute bits; read and write come from the file-creation mask, so
  // a file stored as 0o600 gets the user's usual bits. Without execute bits nothing would change.
  if (entry.mode && (*entry.mode & 0111) != 0) {
    struct stat st {};
    if (::fstat(file->get(), &st) != 0) return fail(files::errno_text(errno));
    const mode_t mode = (st.st_mode & 0666) | (*entry.mode & 0111);
    if (::fchmod(file->get(), mode) != 0) {
      return fail(fmt::format("could not set permissions for {}: {}", entry.name, files::errno_text(errno)));
    }
  }
  if (file->close() != 0) return fail(fmt::format("could not unpack {}: {}", entry.name, files::errno_text(errno)));
  return {};
}

int remove_visited(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP || type == FTW_D || type == FTW_DNR) {
    ::rmdir(path);
  } else {
    ::unlink(path);
  }
  return 0;  // go on: every failure is ignored
}

bool exists_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// --- placement -----------------------------------------------------------------------------------

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

struct Scan {
  std::set<std::string> names;
  bool wrap = false;
  std::uint64_t declared = 0;
};

Result<Scan> scan_entries(const ZipArchive& archive) {
  Scan scan;
  // Where each entry's bytes lie, for the overlap check after the scan: as many as the entries
  // whose records are already held, which the entry limit bounds.
  std::vector<ZipEntryData> located;
  located.reserve(archive.entries().size());
  for (const ZipEntry& entry : archive.entries()) {
    auto record = archive.locate(entry);
    if (!record) return fail("could not read the archive: " + record.error());
    located.push_back(*record);
    if (is_unsafe_path(entry.name)) {
      return fail(fmt::format("the archive contains an unsafe path ({}), so nothing was installed", entry.name));
    }
    // The reader gives every name as UTF-8 except one flagged as UTF-8 that is not. Placed under
    // its raw bytes it could never be found again by the name the installed record keeps (JSON
    // holds only UTF-8), so uninstall would leave it behind.
    if (!json::is_utf8(entry.name)) {
      return fail(fmt::format("the archive contains a name that is not valid UTF-8 ({}), so nothing was installed",
                              json::utf8_lossy(entry.name)));
    }
    // Every entry's data is written somewhere, whatever its path begins with, so every declared
    // size counts toward the limit.
    scan.declared = entry.size > std::numeric_limits<std::uint64_t>::max() - scan.declared
                        ? std::numeric_limits<std::uint64_t>::max()
                        : scan.declared + entry.size;
    const PathParts path = split_path(entry.name);
    if (!path.begins_with_ordinary_name) continue;
    const std::string_view first = path.parts.front();
    if (!is_placeable_name(first))
      return fail(fmt::format("the archive contains a name the Manager will not place ({})", first));
    if (!entry.is_dir() && path.parts.size() == 1) scan.wrap = true;
    scan.names.emplace(first);
  }
  if (Status apart = archive.check_no_overlap(located); !apart)
    return fail("could not read the archive: " + apart.error());
  return scan;
}

// --- extraction -----------------------------------------------------------------------------------

// Archives smaller than this are extracted on the calling thread alone: threads would save less
// than they cost to start.
constexpr std::uint64_t kParallelFrom = 32ULL << 20;
constexpr unsigned kMostThreads = 4;

// One entry: its folder created or its file written. `helpers`: whether a large entry may be
// decoded with the help of more threads.
Status extract_one(const ZipArchive& archive, ZipEntryReader& reader, const ZipEntry& entry, const fs::path& root,
                   bool helpers) {
  auto data = archive.open_entry(entry);
  if (!data) return fail("could not read the archive: " + data.error());
  // The scan checked every path already; this keeps extract_entries safe on its own.
  if (is_unsafe_path(entry.name)) return fail("the archive changed under the Manager");
  const fs::path out = output_path(root, entry.name);
  if (entry.is_dir()) return create_folder(out);
  return extract_file(reader, entry, *data, out, helpers);
}

// Whether two entries write the same file, or one writes a file where another needs a folder.
// One after another such entries resolve in archive order (the later file wins, or the entry that
// needs a folder fails); at the same time the outcome would depend on timing.
bool entries_collide(const ZipArchive& archive) {
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> folders;
  for (const ZipEntry& entry : archive.entries()) {
    const std::vector<std::string_view> parts = resolved_parts(entry.name);
    if (parts.empty()) {
      if (entry.is_dir()) continue;
      return true;  // a file at the root itself: fails, and must fail the same way every time
    }
    std::string key;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      key += parts[i];
      folders.insert(key);
      key += '/';
    }
    key += parts.back();
    if (entry.is_dir()) {
      folders.insert(std::move(key));
    } else if (!files.insert(std::move(key)).second) {
      return true;
    }
  }
  return std::any_of(files.begin(), files.end(), [&](const std::string& file) { return folders.contains(file); });
}

// One thread asked for means one thread: no helpers inside an entry either.
bool helpers(const UnpackOptions& options) {
  return options.threads != 1;
}

unsigned thread_count(const ZipArchive& archive, const UnpackOptions& options) {
  const std::vector<ZipEntry>& entries = archive.entries();
  unsigned threads = options.threads;
  if (threads == 0) {
    std::uint64_t declared = 0;
    for (const ZipEntry& entry : entries) declared += std::min(entry.size, kParallelFrom);
    threads = entries.size() < 2 || declared < kParallelFrom
                  ? 1
                  : std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
  }
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, entries.size()));
  if (threads > 1 && entries_collide(archive)) return 1;
  return std::max(threads, 1u);
}

// Reports progress at the pace that the options ask, from the calling thread only.
class ProgressPacer {
 public:
  ProgressPacer(const UnpackOptions& options, std::uint64_t total)
      : options_(options), total_(total), last_(std::chrono::steady_clock::now()) {}

  // After an entry, or whenever the caller looks: reports when the interval has passed.
  void tick(std::uint64_t done) {
    if (!options_.report || done == reported_) return;
    const auto now = std::chrono::steady_clock::now();
    if (done != total_ && now - last_ < options_.interval) return;
    options_.report(done, total_);
    reported_ = done;
    last_ = now;
  }
  std::chrono::steady_clock::time_point next_due() const { return last_ + options_.interval; }

 private:
  const UnpackOptions& options_;
  std::uint64_t total_;
  std::uint64_t reported_ = 0;
  std::chrono::steady_clock::time_point last_;
};

Result<std::uint64_t> extract_in_order(const ZipArchive& archive, const fs::path& root, const std::atomic<bool>& cancel,
                                       const UnpackOptions& options) {
  const std::vector<ZipEntry>& entries = archive.entries();
  ZipEntryReader reader(archive);
  ProgressPacer pacer(options, entries.size());
  std::uint64_t done = 0;
  for (const ZipEntry& entry : entries) {
    if (cancel.load(std::memory_order_relaxed)) return fail("cancelled");
    if (Status s = extract_one(archive, reader, entry, root, helpers(options)); !s) return s.failure();
    pacer.tick(++done);
  }
  return done;
}

// Extraction on `threads` workers, each with its own reader. Workers take entries in archive order;
// an entry once taken is always finished (or refused as cancelled), so the failure with the lowest
// index is the one that extraction in order would have met first. The calling thread only waits
// and reports progress. Answers nothing when not a single worker could be started.
std::optional<Result<std::uint64_t>> extract_in_parallel(const ZipArchive& archive, const fs::path& root,
                                                         const std::atomic<bool>& cancel, const UnpackOptions& options,
                                                         unsigned threads) {
  const std::vector<ZipEntry>& entries = archive.entries();
  const std::size_t total = entries.size();
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable finished;
  unsigned running = 0;
  std::size_t failed_at = total;
  std::string failure;

  const auto record = [&](std::size_t index, std::string message) {
    std::lock_guard lock(mutex);
    if (index < failed_at) {
      failed_at = index;
      failure = std::move(message);
    }
    stop = true;
  };
  const auto work = [&] {
    std::size_t index = 0;
    try {
      ZipEntryReader reader(archive);
      while (!stop.load(std::memory_order_relaxed)) {
        index = next.fetch_add(1);
        if (index >= total) break;
        if (cancel.load(std::memory_order_relaxed)) {
          record(index, "cancelled");
          break;
        }
        if (Status s = extract_one(archive, reader, entries[index], root, helpers(options)); !s) {
          record(index, s.error());
          break;
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    } catch (const std::exception& e) {
      record(index, e.what());  // out of memory: the only thing that throws in there
    }
    std::lock_guard lock(mutex);
    --running;
    finished.notify_one();
  };

  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    {
      std::lock_guard lock(mutex);
      ++running;
    }
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex);
      --running;
      break;
    }
  }
  if (pool.empty()) return std::nullopt;

  ProgressPacer pacer(options, total);
  {
    std::unique_lock lock(mutex);
    while (running > 0) {
      // Between reports, look for finished entries a few times per interval, not continuously.
      const auto poll =
          std::max<std::chrono::steady_clock::duration>(options.interval / 4, std::chrono::milliseconds(1));
      const auto due = std::max(pacer.next_due(), std::chrono::steady_clock::now() + poll);
      finished.wait_until(lock, due, [&] { return running == 0; });
      if (running == 0 || stop) continue;
      lock.unlock();
      pacer.tick(done.load(std::memory_order_relaxed));
      lock.lock();
    }
  }
  for (std::thread& worker : pool) worker.join();
  if (failed_at < total) return Result<std::uint64_t>(fail(failure));
  pacer.tick(total);
  return Result<std::uint64_t>(std::uint64_t{total});
}

}  // namespace

bool is_placeable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && !name.starts_with(kStagingPrefix) &&
         !name.starts_with(kReplacedPrefix);
}

void remove_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  // Depth first and physical: contents before their folder, links removed as links. The walk keeps
  // at most 16 folders open and reopens the rest, so any depth is fine.
  ::nftw(path.c_str(), remove_visited, 16, FTW_DEPTH | FTW_PHYS);
}

Result<std::uint64_t> extract_entries(const ZipArchive& archive, const fs::path& root, const std::atomic<bool>& cancel,
                                      const UnpackOptions& options) {
  const unsigned threads = thread_count(archive, options);
  if (threads > 1) {
    if (auto done = extract_in_parallel(archive, root, cancel, options, threads)) return *done;
  }
  return extract_in_order(archive, root, cancel, options);
}

Result<StagedArchive> stage_product_archive(const fs::path& archive_path, const fs::path& destination,
                                            std::string_view slug, const std::atomic<bool>& cancel,
                                            const UnpackOptions& options) {
  if (!is_placeable_name(slug)) return fail("not a usable product name");

  FileHandle file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail(fmt::format("could not open {}: {}", archive_path.string(), files::errno_text(errno)));
  auto opened = ZipArchive::read(std::move(file), kMaxEntries);
  if (!opened) return fail("this is not a zip the Manager can read: " + opened.error());
  const ZipArchive& archive = *opened;

  const std::uint64_t count = archive.declared_entries();
  if (count == 0) return fail("the archive is empty");
  if (count > kMaxEntries) return fail("the archive has more entries than the Manager will unpack");

  auto scanned = scan_entries(archive);
  if (!scanned) return scanned.failure();
  const Scan& scan = *scanned;
  if (scan.declared > kMaxDeclaredBytes)
    return fail("the archive claims to unpack to more than the Manager will write");
  if (scan.names.empty()) return fail("the archive holds nothing to place");

  if (Status made = create_folder(destination); !made) return made.failure();
  const fs::path staging = destination / (std::string(kStagingPrefix) + std::string(slug));
  remove_path(staging);
  if (::mkdir(staging.c_str(), 0777) != 0) {
    return fail(fmt::format("could not create {}: {}", staging.string(), files::errno_text(errno)));
  }

  const fs::path root = scan.wrap ? staging / slug : staging;
  auto extracted = extract_entries(archive, root, cancel, options);
  if (!extracted) {
    remove_path(staging);
    return extracted.failure();
  }

  // std::set keeps the names in ascending byte order, which is the order of placing and answering.
  std::vector<std::string> names = scan.wrap ? std::vector<std::string>{std::string(slug)}
                                             : std::vector<std::string>(scan.names.begin(), scan.names.end());
  return StagedArchive{destination, std::string(slug), std::move(names), *extracted, scan.declared};
}

Result<PendingPlacement> place_staged(const StagedArchive& staged, PlacementLock lock, bool journaled) {
  const fs::path& destination = staged.destination;
  const fs::path staging = destination / (std::string(kStagingPrefix) + staged.slug);
  PlacementJournal journal{destination.string(), staged.slug, staged.names, {}, std::nullopt, std::nullopt, {}};
  // A dangling link counts as something there too: renaming over it would lose it, and a folder
  // could not be renamed onto it at all.
  for (const std::string& name : staged.names) {
    if (exists_here(destination / name)) journal.replaced.push_back(name);
  }
  // Written before the first rename, so that a run cut short here is finished or undone at the
  // next start.
  if (journaled) {
    if (Status noted = write_placement_journal(journal); !noted) {
      remove_path(staging);
      return noted.failure();
    }
  }
  PendingPlacement pending(std::move(journal), std::move(lock), journaled);
  for (std::size_t i = 0; i < staged.names.size(); ++i) {
    const std::string& name = staged.names[i];
    const fs::path staged_item = staging / name;
    const fs::path target = destination / name;
    if (exists_here(target)) {
      // Something that appeared since the journal was written is noted before it is set aside.
      if (Status noted = pending.note_replaced(name); !noted) {
        pending.undo(i);
        return noted.failure();
      }
      const fs::path aside = destination / set_aside_name(name);
      remove_path(aside);
      if (::rename(target.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        pending.undo(i + 1);
        return fail(fmt::format("could not replace {}: {} (is the simulator running?)", target.string(),
                                files::errno_text(error)));
      }
    }
    if (::rename(staged_item.c_str(), target.c_str()) != 0) {
      const int error = errno;
      pending.undo(i + 1);
      return fail(fmt::format("could not place {}: {}", target.string(), files::errno_text(error)));
    }
    placement_paused("placed");
  }
  log::info(log::target::unpack, "unpacked {} entries ({} bytes) into {}: {}", staged.entries, staged.declared,
            destination.string(), join_names(staged.names));
  return pending;
}

Result<std::vector<std::string>> unpack_product_archive(const fs::path& archive_path, const fs::path& destination,
                                                        std::string_view slug, const std::atomic<bool>& cancel,
                                                        const UnpackOptions& options) {
  auto staged = stage_product_archive(archive_path, destination, slug, cancel, options);
  if (!staged) return staged.failure();
  auto placed = place_staged(*staged, PlacementLock::acquire(), false);
  if (!placed) return placed.failure();
  placed->commit();
  return staged->names;
}

}  // namespace manager::install
