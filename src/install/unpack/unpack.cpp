#include "install/unpack/unpack.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

#include <fmt/format.h>

#include "json/record.h"
#include "lib/files.h"
#include "lib/keyed_hash.h"
#include "lib/log.h"

namespace manager::install {
namespace fs = std::filesystem;

namespace {

// --- entry paths ---------------------------------------------------------------------------------

// Calls `f` with each "/"-separated part of `path` but the empty and "." ones, which count for
// nothing; ".." is passed on.
template <typename F>
void for_each_part(std::string_view path, F&& f) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (!part.empty() && part != ".") f(part);
  }
}

// A path is unsafe when it holds a NUL, begins with "/", or climbs above the archive's top.
bool is_unsafe_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.starts_with('/')) return true;
  long depth = 0;
  bool climbs = false;
  for_each_part(path, [&](std::string_view part) {
    depth += part == ".." ? -1 : 1;
    if (depth < 0) climbs = true;
  });
  return climbs;
}

// The parts of a (safe) entry path with ".." resolved, into `resolved` (emptied first, so that one
// vector serves every entry): where the entry lands. Every reading of an entry's place (its
// top-level name, wrapping, extraction, what is placed and later removed) goes through this one, so
// an entry can never be written where no placed name covers it. Resolved here rather than by the
// file system, so a path never depends on what an earlier entry created.
void resolve_into(std::string_view path, std::vector<std::string_view>& resolved) {
  resolved.clear();
  for_each_part(path, [&](std::string_view part) {
    if (part != "..") {
      resolved.push_back(part);
    } else if (!resolved.empty()) {
      resolved.pop_back();
    }
  });
}

std::vector<std::string_view> resolved_parts(std::string_view path) {
  std::vector<std::string_view> resolved;
  resolve_into(path, resolved);
  return resolved;
}

// An entry that a Unix maker stored as a symbolic link: its data is the link's target.
bool is_link(const ZipEntry& entry) {
  return !entry.is_dir() && entry.mode && (*entry.mode & S_IFMT) == S_IFLNK;
}

// Whether the archive has a file (or link) at its top, and must therefore be wrapped in a folder.
bool has_top_level_file(const ZipArchive& archive) {
  std::vector<std::string_view> parts;
  return std::any_of(archive.entries().begin(), archive.entries().end(), [&](const ZipEntry& entry) {
    if (entry.is_dir()) return false;
    resolve_into(entry.name, parts);
    return parts.size() == 1;
  });
}

// The entries' places as a tree of parts: each node is a path, found from its parent and its last
// part with one lookup, so that checking every path and all its parents costs time linear in the
// names' length (a hostile name may hold 30,000 parts). A node keeps its parent and where its part
// lies in an entry's name, 16 bytes, and the table that finds it a node number or two; nodes are
// numbered as they are made, so a parent's number is always below its children's. The names are
// the archive's: the tree must not outlive it.
class PlaceTree {
 public:
  using Node = std::uint32_t;
  static constexpr Node kTop = 0;
  static constexpr Node kNone = std::numeric_limits<Node>::max();

  // The node of `parts`, made (with its parents) where missing; kNone when the tree cannot take
  // another node (more than four billion: only ever an archive of gigabytes of names).
  Node add(std::span<const std::string_view> parts) {
    Node node = kTop;
    for (const std::string_view part : parts) {
      std::size_t slot = find(node, part);
      if (slots_[slot] == kNone) {
        if (nodes_.size() >= kNone) return kNone;
        if (2 * (nodes_.size() + 1) > slots_.size()) {
          grow();
          slot = find(node, part);
        }
        slots_[slot] = static_cast<Node>(nodes_.size());
        nodes_.push_back({node, static_cast<std::uint32_t>(part.size()), part.data()});
      }
      node = slots_[slot];
    }
    return node;
  }
  // The node of `part` below `node`, or kNone.
  Node child(Node node, std::string_view part) const { return node == kNone ? kNone : slots_[find(node, part)]; }
  std::size_t size() const { return nodes_.size(); }
  // Every node but the top has a parent below kNone.
  Node parent(Node node) const { return nodes_[node].parent; }

 private:
  struct Place {
    Node parent;
    std::uint32_t length;  // a zip name holds at most 65,535 bytes
    const char* part;
  };

  // The slot where a search for `part` below `parent` begins: the top bits of the product spread
  // neighbouring hashes over the whole table. The names are the archive's, so their hash is keyed:
  // names made to collide would otherwise cost the scan time in the square of their number.
  std::size_t home(Node parent, std::string_view part) const {
    const std::uint64_t hash = keyed_hash(part) ^ parent;
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  // The slot that holds the node of `part` below `parent`, or the empty slot where it would go. The
  // table is at most half full, so a search ends soon.
  std::size_t find(Node parent, std::string_view part) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = home(parent, part);; slot = (slot + 1) & mask) {
      const Node at = slots_[slot];
      if (at == kNone) return slot;
      const Place& place = nodes_[at];
      if (place.parent == parent && std::string_view(place.part, place.length) == part) return slot;
    }
  }
  void grow() {
    slots_.assign(slots_.size() * 2, kNone);
    --shift_;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t node = 1; node < nodes_.size(); ++node) {
      const Place& place = nodes_[node];
      std::size_t slot = home(place.parent, std::string_view(place.part, place.length));
      while (slots_[slot] != kNone) slot = (slot + 1) & mask;
      slots_[slot] = static_cast<Node>(node);
    }
  }

  std::vector<Place> nodes_{{kNone, 0, ""}};  // the top's
  std::vector<Node> slots_ = std::vector<Node>(16, kNone);
  unsigned shift_ = 64 - 4;  // 64 less the bits of the number of slots
};

// --- links ---------------------------------------------------------------------------------------

// The system takes a link target shorter than PATH_MAX (which counts its terminating NUL); longer
// ones are refused before anything is written. A real one is a short relative path.
constexpr std::uint64_t kMostLinkTarget = PATH_MAX - 1;

// In a table of the entries by place: no entry there.
constexpr std::size_t kNoEntry = SIZE_MAX;

struct LinkEntry {
  std::size_t index;  // in the archive's entries
  std::string target;
};

std::string link_refused(std::string_view entry, std::string_view why) {
  return fmt::format("the archive contains a link the Manager will not place ({}: {}), so nothing was installed", entry,
                     why);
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
bool stays_inside(PlaceTree::Node folder, std::string_view target, std::size_t floor, const PlaceTree& tree,
                  const std::vector<std::size_t>& link_at) {
  // The nodes from the top to where the walk is; kNone where it left the archive's places (a folder
  // that does not exist: the system fails there, or finds nothing below it).
  std::vector<PlaceTree::Node> walked;
  for (PlaceTree::Node node = folder; node != PlaceTree::kNone; node = tree.parent(node)) walked.push_back(node);
  std::reverse(walked.begin(), walked.end());
  bool through_link = false;
  bool out = false;
  for_each_part(target, [&](std::string_view part) {
    if (out) return;
    if (part == "..") {
      if (through_link || walked.size() - 1 <= floor) {
        out = true;
        return;
      }
      walked.pop_back();
    } else {
      const PlaceTree::Node node = tree.child(walked.back(), part);
      walked.push_back(node);
      if (node != PlaceTree::kNone && link_at[node] != kNoEntry) through_link = true;
    }
  });
  return !out;
}

// --- places ----------------------------------------------------------------------------------------

// What the entries' places tell, read on one tree of them: the links, checked and with their
// targets; the first file (or link) at a place where another entry needs a folder; and whether two
// entries write the same place, which only extraction in archive order resolves the same way every
// time. Extraction needs only this, not the tree, which is freed before it starts.
struct Places {
  std::vector<LinkEntry> links;  // in archive order
  const ZipEntry* file_at_folder = nullptr;
  bool collide = false;
};

// Refuses, naming the entry, a link whose target is empty, absolute, holds a NUL, is longer than
// kMostLinkTarget or leads out of the link's own top-level item (into another one or above the
// top); a link or any other entry whose path passes through a link, or a second entry at a link's
// place. Links are made after every file and folder, and nothing is written through them, so no
// entry can land anywhere but at its own place. Reads nothing of the archive but the links' data.
Result<Places> check_places(const ZipArchive& archive) {
  const std::vector<ZipEntry>& entries = archive.entries();
  Places places;
  PlaceTree tree;
  std::vector<PlaceTree::Node> node_of;
  node_of.reserve(entries.size());
  std::vector<std::string_view> parts;
  for (const ZipEntry& entry : entries) {
    resolve_into(entry.name, parts);
    node_of.push_back(tree.add(parts));
    if (node_of.back() == PlaceTree::kNone)
      return fail("the archive has more folders and files than the Manager will unpack");
  }

  if (std::any_of(entries.begin(), entries.end(), is_link)) {
    const auto through = [&](const ZipEntry& entry) {
      return fail(fmt::format("the archive contains a path through a link ({}), so nothing was installed", entry.name));
    };
    std::vector<std::size_t> link_at(tree.size(), kNoEntry);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!is_link(entries[i])) continue;
      if (node_of[i] == PlaceTree::kTop) return fail(link_refused(entries[i].name, "it has no name of its own"));
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!is_link(entries[i])) continue;
      if (link_at[node_of[i]] != kNoEntry) return through(entries[i]);  // a second link there
      link_at[node_of[i]] = i;
    }
    // Whether a link lies above a place; parents come before their children.
    std::vector<char> below_link(tree.size(), 0);
    for (std::size_t node = 1; node < tree.size(); ++node) {
      const PlaceTree::Node parent = tree.parent(static_cast<PlaceTree::Node>(node));
      below_link[node] = below_link[parent] || link_at[parent] != kNoEntry;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const PlaceTree::Node node = node_of[i];
      if (below_link[node] || (link_at[node] != kNoEntry && link_at[node] != i)) return through(entries[i]);
    }

    const std::size_t floor = has_top_level_file(archive) ? 0 : 1;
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
      places.links.push_back({i, std::move(target.text)});
    }
  }

  // Every node with a child is a folder, and so is every folder entry's; a file at a folder's place,
  // or two at one place, collide. (The same file written twice is fine in archive order: the later
  // entry wins, as with unzip.)
  constexpr char kFolder = 1;
  constexpr char kFile = 2;
  std::vector<char> kind(tree.size(), 0);
  for (std::size_t node = 1; node < tree.size(); ++node)
    kind[tree.parent(static_cast<PlaceTree::Node>(node))] = kFolder;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_dir()) kind[node_of[i]] |= kFolder;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_dir()) continue;
    char& at = kind[node_of[i]];
    // A file at the top itself fails, and must fail the same way every time.
    if (node_of[i] == PlaceTree::kTop || (at & kFile)) places.collide = true;
    if ((at & kFolder) && !places.file_at_folder) {
      places.file_at_folder = &entries[i];
      places.collide = true;
    }
    at |= kFile;
  }
  return places;
}

// --- files -------------------------------------------------------------------------------------

std::string error_text(const std::error_code& ec) {
  return files::errno_text(ec.value());
}

// The destination, or a root that the caller names: made with every missing parent.
Status create_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(fmt::format("could not create {}: {}", path.string(), error_text(ec)));
  return {};
}

// Where an entry lands: its resolved parts below the extraction root.
struct OutputPlace {
  const fs::path& root;
  std::vector<std::string_view> parts;

  fs::path path() const {
    fs::path out = root;
    for (const std::string_view part : parts) out /= part;
    return out;
  }
  std::span<const std::string_view> folder_parts() const {
    return std::span<const std::string_view>(parts).first(parts.empty() ? 0 : parts.size() - 1);
  }
};

// Opens the folder `parts` below `root`, making each missing one on the way (0o777 before the
// file-creation mask) one at a time, so an entry may need any number of new folders, each call
// taking a single name. Below the root no link is followed: the staging folder is ours and holds
// none until the archive's own links are made, last, so a link there would be someone else's
// doing. `shown` names the folder in a failure.
Result<FileHandle> open_folder(const fs::path& root, std::span<const std::string_view> parts, const fs::path& shown) {
  const auto failed = [&](int error) {
    return fail(fmt::format("could not create {}: {}", shown.string(), files::errno_text(error)));
  };
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  FileHandle folder(::open(root.c_str(), kFlags));
  if (!folder.valid() && errno == ENOENT) {
    if (Status made = create_folder(root); !made) return made.failure();
    folder = FileHandle(::open(root.c_str(), kFlags));
  }
  if (!folder.valid()) return failed(errno);
  std::string name;
  for (const std::string_view part : parts) {
    name.assign(part);
    FileHandle next(::openat(folder.get(), name.c_str(), kFlags | O_NOFOLLOW));
    if (!next.valid() && errno == ENOENT) {
      // Another thread may make the same folder at the same time: whoever makes it, it is there.
      if (::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
      next = FileHandle(::openat(folder.get(), name.c_str(), kFlags | O_NOFOLLOW));
    }
    if (!next.valid()) return failed(errno);
    folder = std::move(next);
  }
  return folder;
}

// A folder entry. Its parent is usually there already (tools write a folder before what it holds):
// then one mkdir makes it.
Status create_output_folder(const OutputPlace& out) {
  const fs::path path = out.path();
  if (!out.parts.empty() && ::mkdir(path.c_str(), 0777) == 0) return {};
  auto folder = open_folder(out.root, out.parts, path);
  if (!folder) return folder.failure();
  return {};
}

// Creates (or truncates) the output file. Its folder is made only when opening says it is missing,
// which saves a system call per file in the usual case of many files in few folders. O_NOFOLLOW:
// the staging folder is ours and holds no links, so a link there would be someone else's doing.
Result<FileHandle> create_output_file(const OutputPlace& out) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  const fs::path path = out.path();
  FileHandle file(::open(path.c_str(), kFlags, 0666));
  int error = file.valid() ? 0 : errno;
  if (error == ENOENT || error == ENOTDIR) {
    auto folder = open_folder(out.root, out.folder_parts(), path.parent_path());
    if (!folder) return folder.failure();
    file = FileHandle(::openat(folder->get(), std::string(out.parts.back()).c_str(), kFlags, 0666));
    error = file.valid() ? 0 : errno;
  }
  if (!file.valid()) return fail(fmt::format("could not write {}: {}", path.string(), files::errno_text(error)));
  return file;
}

Status extract_file(ZipEntryReader& reader, const ZipEntry& entry, const ZipEntryData& data, const OutputPlace& out,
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

struct Scan {
  std::set<std::string> names;
  bool wrap = false;
  std::uint64_t declared = 0;
  Places places;
};

Result<Scan> scan_entries(const ZipArchive& archive) {
  Scan scan;
  // Where each entry's bytes lie, for the overlap check after the scan: as many as the entries
  // whose records are already held, which the entry limit bounds.
  std::vector<ZipEntryData> located;
  located.reserve(archive.entries().size());
  std::vector<std::string_view> parts;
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
    resolve_into(entry.name, parts);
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
  // Freed before the tree of places is built, so that the two never take memory at once.
  std::vector<ZipEntryData>().swap(located);

  auto places = check_places(archive);
  if (!places) return places.failure();
  // One of the two could not land at its place.
  if (places->file_at_folder) {
    return fail(
        fmt::format("the archive contains a file where another entry needs a folder ({}), so nothing was installed",
                    places->file_at_folder->name));
  }
  scan.places = std::move(*places);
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
  const OutputPlace out{root, resolved_parts(entry.name)};
  if (entry.is_dir()) return create_output_folder(out);
  if (is_link(entry)) return fail("the archive changed under the Manager");  // links come last, apart
  if (out.parts.empty()) {
    return fail(
        fmt::format("the archive contains a file with no name of its own ({}), so nothing was installed", entry.name));
  }
  return extract_file(reader, entry, *data, out, helpers);
}

// One thread asked for means one thread: no helpers inside an entry either.
bool helpers(const UnpackOptions& options) {
  return options.threads != 1;
}

// `collide`: whether two entries write the same place, or a file lies where another entry needs a
// folder. One after another such entries resolve in archive order (the later file wins, or the
// entry that needs a folder fails); at the same time the outcome would depend on timing.
unsigned thread_count(const ZipArchive& archive, const UnpackOptions& options, bool collide) {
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
  if (threads > 1 && collide) return 1;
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

// Extraction of every entry but the links on `threads` workers, each with its own reader. Workers take entries in
// archive order; an entry once taken is always finished (or refused as cancelled), so the failure with the lowest index
// is the one that extraction in order would have met first. The calling thread only waits and reports progress. Answers
// nothing when not a single worker could be started.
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

// Every entry of an archive whose places were checked, the links last: no file or folder is ever
// written through one. No entry's path passes through a link, so their folders hold none either.
Result<std::uint64_t> extract_checked(const ZipArchive& archive, const fs::path& root, const std::atomic<bool>& cancel,
                                      const UnpackOptions& options, const Places& places) {
  ProgressPacer pacer(options, archive.entries().size());
  const unsigned threads = thread_count(archive, options, places.collide);
  std::optional<Result<std::uint64_t>> extracted;
  if (threads > 1) extracted = extract_in_parallel(archive, root, cancel, options, threads, pacer);
  if (!extracted) extracted = extract_in_order(archive, root, cancel, options, pacer);
  if (!*extracted) return extracted->failure();

  std::uint64_t done = **extracted;
  for (const LinkEntry& link : places.links) {
    if (cancel.load(std::memory_order_relaxed)) return fail("cancelled");
    const OutputPlace out{root, resolved_parts(archive.entries()[link.index].name)};
    const fs::path path = out.path();
    auto folder = open_folder(root, out.folder_parts(), path.parent_path());
    if (!folder) return folder.failure();
    if (::symlinkat(link.target.c_str(), folder->get(), std::string(out.parts.back()).c_str()) != 0) {
      return fail(fmt::format("could not write {}: {}", path.string(), files::errno_text(errno)));
    }
    pacer.tick(++done);
  }
  return done;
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
  // Checked again here, so that extraction is safe on its own too.
  auto places = check_places(archive);
  if (!places) return places.failure();
  return extract_checked(archive, root, cancel, options, *places);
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
  auto extracted = extract_checked(archive, root, cancel, options, scan.places);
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
