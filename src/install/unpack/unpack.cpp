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
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "json/record.h"
#include "lib/files.h"
#include "lib/log.h"

namespace manager::install {
namespace fs = std::filesystem;

namespace {

// --- entry paths ---------------------------------------------------------------------------------

// An entry path read as "/"-separated parts, without empty and "." parts, which count for nothing;
// ".." is kept.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// A path is unsafe when it holds a NUL, begins with "/", or climbs above the archive's top.
bool is_unsafe_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.starts_with('/')) return true;
  long depth = 0;
  for (const std::string_view part : split_path(path)) {
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return true;
  }
  return false;
}

// The parts of a (safe) entry path with ".." resolved: where the entry lands. Every reading of an
// entry's place (its top-level name, wrapping, extraction, what is placed and later removed) goes
// through this one, so an entry can never be written where no placed name covers it. Resolved here
// rather than by the file system, so a path never depends on what an earlier entry created.
std::vector<std::string_view> resolved_parts(std::string_view path) {
  std::vector<std::string_view> resolved;
  for (const std::string_view part : split_path(path)) {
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

// An entry that a Unix maker stored as a symbolic link: its data is the link's target.
bool is_link(const ZipEntry& entry) {
  return !entry.is_dir() && entry.mode && (*entry.mode & S_IFMT) == S_IFLNK;
}

// Whether the archive has a file (or link) at its top, and must therefore be wrapped in a folder.
bool has_top_level_file(const ZipArchive& archive) {
  return std::any_of(archive.entries().begin(), archive.entries().end(),
                     [](const ZipEntry& entry) { return !entry.is_dir() && resolved_parts(entry.name).size() == 1; });
}

// The entries' places as a tree of parts: each node is a path, found from its parent and its last
// part with one lookup, so that checking every path and all its parents costs time linear in the
// names' length (a hostile name may hold 30,000 parts).
class PlaceTree {
 public:
  static constexpr std::size_t kTop = 0;
  static constexpr std::size_t kNone = SIZE_MAX;

  // The node of `parts`, made (with its parents) where missing.
  std::size_t add(std::span<const std::string_view> parts) {
    std::size_t node = kTop;
    for (const std::string_view part : parts) {
      const auto [at, made] = children_.try_emplace(Key{node, part}, parent_.size());
      if (made) parent_.push_back(node);
      node = at->second;
    }
    return node;
  }
  // The node of `part` below `node`, or kNone.
  std::size_t child(std::size_t node, std::string_view part) const {
    if (node == kNone) return kNone;
    const auto at = children_.find(Key{node, part});
    return at == children_.end() ? kNone : at->second;
  }
  std::size_t size() const { return parent_.size(); }
  // Every node but the top has a parent below kNone.
  std::size_t parent(std::size_t node) const { return parent_[node]; }

 private:
  struct Key {
    std::size_t node;
    std::string_view part;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return std::hash<std::string_view>{}(key.part) ^ (key.node * 0x9E3779B97F4A7C15ULL);
    }
  };
  std::unordered_map<Key, std::size_t, KeyHash> children_;
  std::vector<std::size_t> parent_{kNone};  // the top's
};

// --- links ---------------------------------------------------------------------------------------

// Longer link targets are refused: a real one is a short relative path.
constexpr std::uint64_t kMostLinkTarget = 4096;

struct LinkEntry {
  std::size_t index;  // in the archive's entries
  std::string target;
};

std::string link_refused(std::string_view entry, std::string_view why) {
  return fmt::format("the archive contains a link the Manager will not place ({}: {}), so nothing was installed",
                     entry, why);
}

// Collects what a link's data decodes to; the reader's check keeps it within the declared size,
// which is at most kMostLinkTarget.
class TextSink final : public ByteSink {
 public:
  Status write(std::span<const unsigned char> bytes) override {
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  std::string text;
};

// Whether `target`, read from the folder `from` (resolved parts below the archive's top), stays
// inside the item the link lies in: below its first part, or anywhere in the archive when the
// archive is wrapped (`floor` 0 instead of 1). A ".." is read as the parts say only while no part
// walked so far is itself a link: once the walk passed through one, where ".." leads depends on
// that link's target, so it is refused. Descending is safe: every link on the way is checked by
// the same rule.
bool stays_inside(std::size_t folder, std::string_view target, std::size_t floor, const PlaceTree& tree,
                  const std::vector<std::size_t>& link_at) {
  // The nodes from the top to where the walk is; kNone where it left the archive's places (a folder
  // that does not exist: the system fails there, or finds nothing below it).
  std::vector<std::size_t> walked;
  for (std::size_t node = folder; node != PlaceTree::kNone; node = tree.parent(node)) walked.push_back(node);
  std::reverse(walked.begin(), walked.end());
  bool through_link = false;
  for (const std::string_view part : split_path(target)) {
    if (part == "..") {
      if (through_link || walked.size() - 1 <= floor) return false;
      walked.pop_back();
    } else {
      const std::size_t node = tree.child(walked.back(), part);
      walked.push_back(node);
      if (node != PlaceTree::kNone && link_at[node] != PlaceTree::kNone) through_link = true;
    }
  }
  return true;
}

// Checks every link of the archive and answers them with their targets, in archive order; reads
// nothing but the links' data. Refused, naming the entry: a target that is empty, absolute, holds a
// NUL, is longer than kMostLinkTarget or leads out of the link's own top-level item (into another
// one or above the top); a link or any other entry whose path passes through a link, or a second
// entry at a link's path. Links are made after every file and folder, and nothing is written
// through them, so no entry can land anywhere but at its own path.
Result<std::vector<LinkEntry>> check_links(const ZipArchive& archive) {
  const std::vector<ZipEntry>& entries = archive.entries();
  if (std::none_of(entries.begin(), entries.end(), is_link)) return std::vector<LinkEntry>{};
  const auto through = [&](const ZipEntry& entry) {
    return fail(
        fmt::format("the archive contains a path through a link ({}), so nothing was installed", entry.name));
  };

  PlaceTree tree;
  std::vector<std::vector<std::string_view>> places;
  places.reserve(entries.size());
  for (const ZipEntry& entry : entries) places.push_back(resolved_parts(entry.name));
  std::vector<std::size_t> node_of(entries.size(), PlaceTree::kNone);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!is_link(entries[i])) continue;
    if (places[i].empty()) return fail(link_refused(entries[i].name, "it has no name of its own"));
    node_of[i] = tree.add(places[i]);
  }
  std::vector<std::size_t> link_at(tree.size(), PlaceTree::kNone);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (node_of[i] == PlaceTree::kNone) continue;
    if (link_at[node_of[i]] != PlaceTree::kNone) return through(entries[i]);  // a second link there
    link_at[node_of[i]] = i;
  }
  // Walks each path down the links' tree: a link on the way, or at its end (another entry's), is
  // a path through a link.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::size_t node = PlaceTree::kTop;
    for (const std::string_view part : places[i]) {
      node = tree.child(node, part);
      if (node == PlaceTree::kNone) break;
      if (link_at[node] != PlaceTree::kNone && link_at[node] != i) return through(entries[i]);
    }
  }

  const std::size_t floor = has_top_level_file(archive) ? 0 : 1;
  std::vector<LinkEntry> links;
  ZipEntryReader reader(archive);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    if (!is_link(entry)) continue;
    if (entry.size > kMostLinkTarget) return fail(link_refused(entry.name, "its target is too long"));
    auto data = archive.open_entry(entry);
    if (!data) return fail("could not read the archive: " + data.error());
    TextSink target;
    if (Status read = reader.copy(*data, target); !read) {
      return fail(fmt::format("could not unpack {}: {}", entry.name, read.error()));
    }
    if (target.text.empty()) return fail(link_refused(entry.name, "its target is empty"));
    if (target.text.find('\0') != std::string::npos) return fail(link_refused(entry.name, "its target holds a NUL"));
    if (target.text.starts_with('/')) return fail(link_refused(entry.name, "its target is absolute"));
    if (!stays_inside(tree.parent(node_of[i]), target.text, floor, tree, link_at)) {
      return fail(link_refused(entry.name, "its target leads out of its folder"));
    }
    links.push_back({i, std::move(target.text)});
  }
  return links;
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
  // The disk starts on the file now, while the next ones are extracted, so that the one flush
  // before placing has little left to wait for. Only started: a failure here loses nothing, as that
  // flush still writes whatever is left.
  ::sync_file_range(file->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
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

// Refuses a file (or link) at a path where another entry needs a folder: one of the two could not
// land at its place. (The same file written twice is fine: the later entry wins, as with unzip.)
Status files_apart_from_folders(const ZipArchive& archive) {
  const std::vector<ZipEntry>& entries = archive.entries();
  PlaceTree tree;
  std::vector<std::size_t> node_of;
  node_of.reserve(entries.size());
  for (const ZipEntry& entry : entries) node_of.push_back(tree.add(resolved_parts(entry.name)));
  // Every node with a child is a folder, and so is every folder entry's.
  std::vector<char> folder(tree.size(), 0);
  for (std::size_t node = 1; node < tree.size(); ++node) folder[tree.parent(node)] = 1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_dir()) folder[node_of[i]] = 1;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_dir() || !folder[node_of[i]]) continue;
    return fail(fmt::format(
        "the archive contains a file where another entry needs a folder ({}), so nothing was installed",
        entries[i].name));
  }
  return {};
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
    // The entry's place is its resolved path; a folder entry that resolves to the top ("./") only
    // says that the top exists.
    const std::vector<std::string_view> parts = resolved_parts(entry.name);
    if (parts.empty()) {
      if (entry.is_dir()) continue;
      return fail(fmt::format("the archive contains a file with no name of its own ({}), so nothing was installed",
                              entry.name));
    }
    const std::string_view first = parts.front();
    if (!is_placeable_name(first))
      return fail(fmt::format("the archive contains a name the Manager will not place ({})", first));
    if (!entry.is_dir() && parts.size() == 1) scan.wrap = true;
    scan.names.emplace(first);
  }
  if (Status apart = archive.check_no_overlap(located); !apart)
    return fail("could not read the archive: " + apart.error());
  if (auto links = check_links(archive); !links) return links.failure();
  if (Status apart = files_apart_from_folders(archive); !apart) return apart.failure();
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
  if (is_link(entry)) return fail("the archive changed under the Manager");  // links come last, apart
  return extract_file(reader, entry, *data, out, helpers);
}

// Whether two entries write the same file, or one writes a file where another needs a folder.
// One after another such entries resolve in archive order (the later file wins, or the entry that
// needs a folder fails); at the same time the outcome would depend on timing.
bool entries_collide(const ZipArchive& archive) {
  const std::vector<ZipEntry>& entries = archive.entries();
  // On the tree of places, so that a name of many parts costs time linear in its length.
  PlaceTree tree;
  std::vector<std::size_t> node_of;
  node_of.reserve(entries.size());
  for (const ZipEntry& entry : entries) {
    const std::vector<std::string_view> parts = resolved_parts(entry.name);
    if (parts.empty() && !entry.is_dir()) return true;  // a file at the root itself: fails, and must fail the same way every time
    node_of.push_back(tree.add(parts));
  }
  std::vector<char> folder(tree.size(), 0);
  std::vector<char> file(tree.size(), 0);
  for (std::size_t node = 1; node < tree.size(); ++node) folder[tree.parent(node)] = 1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_dir()) folder[node_of[i]] = 1;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_dir()) continue;
    if (folder[node_of[i]] || file[node_of[i]]) return true;
    file[node_of[i]] = 1;
  }
  return false;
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

// Every entry but the links, in archive order. Answers how many it extracted.
Result<std::uint64_t> extract_in_order(const ZipArchive& archive, const fs::path& root, const std::atomic<bool>& cancel,
                                       const UnpackOptions& options, ProgressPacer& pacer) {
  ZipEntryReader reader(archive);
  std::uint64_t done = 0;
  for (const ZipEntry& entry : archive.entries()) {
    if (is_link(entry)) continue;
    if (cancel.load(std::memory_order_relaxed)) return fail("cancelled");
    if (Status s = extract_one(archive, reader, entry, root, helpers(options)); !s) return s.failure();
    pacer.tick(++done);
  }
  return done;
}

// Extraction of every entry but the links on `threads` workers, each with its own reader. Workers take entries in archive order;
// an entry once taken is always finished (or refused as cancelled), so the failure with the lowest
// index is the one that extraction in order would have met first. The calling thread only waits
// and reports progress. Answers nothing when not a single worker could be started.
std::optional<Result<std::uint64_t>> extract_in_parallel(const ZipArchive& archive, const fs::path& root,
                                                         const std::atomic<bool>& cancel, const UnpackOptions& options,
                                                         unsigned threads, ProgressPacer& pacer) {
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
        if (is_link(entries[index])) continue;  // made after every file, by the caller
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
  pacer.tick(done);
  return Result<std::uint64_t>(done.load());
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
  // Checked again here, so that extraction is safe on its own too; the targets are read again.
  auto links = check_links(archive);
  if (!links) return links.failure();
  ProgressPacer pacer(options, archive.entries().size());
  const unsigned threads = thread_count(archive, options);
  std::optional<Result<std::uint64_t>> extracted;
  if (threads > 1) extracted = extract_in_parallel(archive, root, cancel, options, threads, pacer);
  if (!extracted) extracted = extract_in_order(archive, root, cancel, options, pacer);
  if (!*extracted) return extracted->failure();

  // Links last: no file or folder is ever written through one. No entry's path passes through a
  // link, so their folders hold none either.
  std::uint64_t done = **extracted;
  for (const LinkEntry& link : *links) {
    if (cancel.load(std::memory_order_relaxed)) return fail("cancelled");
    const fs::path out = output_path(root, archive.entries()[link.index].name);
    if (Status made = create_folder(out.parent_path()); !made) return made.failure();
    if (::symlink(link.target.c_str(), out.c_str()) != 0) {
      return fail(fmt::format("could not write {}: {}", out.string(), files::errno_text(errno)));
    }
    pacer.tick(++done);
  }
  return done;
}

Result<StagedArchive> stage_product_archive(const fs::path& archive_path, const fs::path& destination,
                                            std::string_view staging_name, std::string_view slug,
                                            const std::atomic<bool>& cancel, const UnpackOptions& options) {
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
  // Made afresh, never over anything: what stands at the name is not known to be the Manager's.
  const fs::path staging = destination / staging_name;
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
  return StagedArchive{destination, staging, std::string(slug), std::move(names), *extracted, scan.declared};
}

}  // namespace manager::install
