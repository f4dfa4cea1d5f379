// The feed's document and versions, and the package: unpacking it and putting it in place.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fmt/std.h>

#include "lib/files.h"
#include "platform/linux/updater.h"
#include "platform/linux/updater_parts.h"

namespace manager::platform::updater {
namespace fs = std::filesystem;

// ---- the feed ------------------------------------------------------------------------------

std::string_view architecture_word() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "no update feed architecture word for this processor"
#endif
}

std::string fill_endpoint(std::string_view endpoint, std::string_view arch) {
  constexpr std::string_view kArch = "{{arch}}";
  std::string out;
  for (;;) {
    const auto at = endpoint.find(kArch);
    out += endpoint.substr(0, at);
    if (at == std::string_view::npos) return out;
    out += arch;
    endpoint.remove_prefix(at + kArch.size());
  }
}

Result<FeedRelease> read_feed(std::string_view text) {
  auto release = json::read_text<FeedRelease>(text);
  if (!release) return fail(fmt::format("the update feed is not readable: {}", release.error()));
  return release;
}

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Identifiers of a pre-release or build part: dot-separated, non-empty, [0-9A-Za-z-].
bool identifiers_ok(std::string_view part, bool numeric_without_leading_zero, std::vector<std::string>* out) {
  for (;;) {
    const auto dot = part.find('.');
    const std::string_view id = part.substr(0, dot);
    const bool chars_ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
    if (!chars_ok) return false;
    if (numeric_without_leading_zero && is_digits(id) && id.size() > 1 && id.front() == '0') return false;
    if (out != nullptr) out->emplace_back(id);
    if (dot == std::string_view::npos) return true;
    part.remove_prefix(dot + 1);
  }
}

bool read_number(std::string_view s, std::uint64_t& value) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const auto bad = [&] { return fail(fmt::format("not a semantic version: {}", text)); };
  std::string_view rest = text;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    if (!identifiers_ok(rest.substr(plus + 1), false, nullptr)) return bad();
    rest = rest.substr(0, plus);
  }
  SemVer v;
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    if (!identifiers_ok(rest.substr(dash + 1), true, &v.pre)) return bad();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    if (!read_number(rest.substr(0, dot), *parts[i])) return bad();
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release ranks above every pre-release of it.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool x_num = is_digits(x);
    const bool y_num = is_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (x_num && y_num) {
      // No leading zeros, so the longer number is the greater one, whatever its size.
      c = x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;
    } else if (x_num != y_num) {
      c = x_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = x.compare(y) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

// ---- the package -----------------------------------------------------------------------------

namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct FdClose {
  void operator()(const int* fd) const {
    ::close(*fd);
    delete fd;
  }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

std::string code_text(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category()
             ? files::errno_text(ec.value())
             : ec.message();
}

// libarchive checks an entry's name (no "..", not absolute, no link on the way) relative to the
// working folder, so unpacking happens from inside the destination. The working folder belongs to
// the whole process: only one unpack switches it at a time, and everything else in the Manager
// uses absolute paths.
std::mutex& working_folder_mutex() {
  static std::mutex m;
  return m;
}

constexpr int kExtractFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

// The kinds of entry a program folder holds; anything else is refused by name.
struct EntryKind {
  mode_t type;
  std::string_view what;
  bool allowed;
};
constexpr EntryKind kEntryKinds[] = {
    {AE_IFREG, "a file", true},          {AE_IFDIR, "a folder", true},
    {AE_IFLNK, "a link", true},          {AE_IFCHR, "a character device", false},
    {AE_IFBLK, "a block device", false}, {AE_IFIFO, "a FIFO", false},
    {AE_IFSOCK, "a socket", false},
};

// Write failures that are the disk's, worded so that the user knows where room is missing.
struct DiskFault {
  int error;
  std::string_view words;
};
constexpr DiskFault kDiskFaults[] = {
    {ENOSPC, "is full"},
    {EDQUOT, "holds no more under your quota"},
    {EFBIG, "takes no file that large"},
    {EROFS, "is read-only"},
    {EIO, "could not be written"},
};

// The parts of a path in a package: "." and empty parts left out.
std::vector<std::string_view> parts_of(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Whether a link at `link_path` whose target is `target` stays inside the package's top-level
// folder that holds it. The link's own folder is a real one (nothing is written through a link),
// so ".." parts at the start of the target climb real folders and are counted against its depth.
// A ".." after a named part is refused: that part may itself be a link, and then where ".." leads
// depends on its target. Named parts only descend, and every link on the way obeys the same rule.
bool link_stays_inside(std::string_view link_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const std::size_t parts = parts_of(link_path).size();
  // Below the top-level folder: the parts between it and the link's own name.
  const std::size_t depth = parts >= 2 ? parts - 2 : 0;
  std::size_t up = 0;
  bool named = false;
  for (const std::string_view part : parts_of(target)) {
    if (part != "..") {
      named = true;
    } else if (named || ++up > depth) {
      return false;
    }
  }
  return true;
}

std::string entry_refused(std::string_view entry, std::string_view why) {
  return fmt::format("the update package's entry {} was not unpacked: {}", entry, why);
}

// What stops an entry before anything of it is written, or none.
std::optional<std::string> refusal(archive_entry* entry, std::string_view shown, std::uint64_t& declared) {
  const mode_t type = archive_entry_filetype(entry);
  // A hard link has no kind of its own (a tar reads as none): it is another name for an entry
  // before it, which was checked, and libarchive keeps its target inside.
  if (archive_entry_hardlink(entry) == nullptr) {
    const auto kind = std::find_if(std::begin(kEntryKinds), std::end(kEntryKinds),
                                   [&](const EntryKind& k) { return k.type == type; });
    if (kind == std::end(kEntryKinds)) return entry_refused(shown, "it is of an unknown kind");
    if (!kind->allowed) {
      return entry_refused(shown, fmt::format("it is {}, which a program folder never holds", kind->what));
    }
  }
  if ((archive_entry_mode(entry) & (S_ISUID | S_ISGID)) != 0) {
    return entry_refused(shown, "it asks for the setuid or setgid bit, which a program folder never needs");
  }
  if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    if (target == nullptr || !link_stays_inside(shown, target)) {
      return entry_refused(shown, "it is a link whose target is absolute or could lead out of the program folder");
    }
  }
  const la_int64_t size = archive_entry_size_is_set(entry) != 0 ? archive_entry_size(entry) : 0;
  if (size < 0 || static_cast<std::uint64_t>(size) > kMostUnpackedBytes - declared) {
    return entry_refused(shown,
                         fmt::format("with it the package would unpack to more than {} MiB", kMostUnpackedBytes >> 20));
  }
  declared += static_cast<std::uint64_t>(size);
  return std::nullopt;
}

// A write that libarchive did not finish. The disk's own failures (no room, a quota, a read-only
// or failing disk) say so and name the disk; the rest name the entry and libarchive's words.
std::string write_failed(archive* writer, std::string_view entry, const fs::path& disk) {
  const int error = archive_errno(writer);
  for (const DiskFault& fault : kDiskFaults) {
    if (fault.error == error) {
      return fmt::format("the update was not installed: the disk that holds {} {} ({}: {})", disk, fault.words, entry,
                         files::errno_text(error));
    }
  }
  return entry_refused(entry, archive_text(writer));
}

// Every libarchive write answers ARCHIVE_OK when it did all it was asked. ARCHIVE_WARN is a
// failure too: a write(2) that failed or wrote less (a full disk) answers it, and a file whose
// data falls short would be filled out to its declared size with zeros when it is closed.
Status extract_here(std::string_view bytes, const fs::path& disk) {
  std::unique_ptr<archive, ReadFree> reader(archive_read_new());
  std::unique_ptr<archive, WriteFree> writer(archive_write_disk_new());
  if (!reader || !writer) return fail("the update package could not be opened: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(fmt::format("the update package is not a tar.gz archive: {}", archive_text(reader.get())));
  }
  archive_write_disk_set_options(writer.get(), kExtractFlags);
  archive_write_disk_set_standard_lookup(writer.get());

  std::size_t entries = 0;
  std::uint64_t declared = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next < ARCHIVE_WARN) {
      return fail(fmt::format("the update package is not a readable tar.gz archive: {}", archive_text(reader.get())));
    }
    ++entries;
    const char* name = archive_entry_pathname(entry);
    const std::string shown = name != nullptr ? name : "(unnamed)";
    if (auto refused = refusal(entry, shown, declared)) return fail(std::move(*refused));
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return fail(write_failed(writer.get(), shown, disk));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int read = ARCHIVE_OK;
    while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
        return fail(write_failed(writer.get(), shown, disk));
      }
    }
    if (read != ARCHIVE_EOF) {
      return fail(fmt::format("the update package is not a readable tar.gz archive: {}", archive_text(reader.get())));
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return fail(write_failed(writer.get(), shown, disk));
  }
  // Closing sets the folders' own times and modes, which wait until their contents are written.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return fail(write_failed(writer.get(), "the update package's folders", disk));
  }
  if (entries == 0) return fail("the update package is empty");
  return {};
}

// Errors of a swap that the file system cannot make in one step (or a kernel without it).
constexpr int kNoExchange[] = {EINVAL, ENOSYS, EOPNOTSUPP};

std::function<void(std::string_view)>& install_pause() {
  static std::function<void(std::string_view)> pause;
  return pause;
}

void install_paused(std::string_view point) {
  if (install_pause()) install_pause()(point);
}

bool is_staging_name(std::string_view name, std::string_view prefix) {
  constexpr std::size_t kTemplateChars = 6;  // mkdtemp's XXXXXX
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kTemplateChars) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

Status unpack_tar_gz(std::string_view bytes, const fs::path& into, const fs::path& disk) {
  std::lock_guard lock(working_folder_mutex());
  const int saved = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (saved < 0) return fail(fmt::format("could not note the working folder: {}", files::errno_text(errno)));
  const std::unique_ptr<const int, FdClose> saved_fd(new int(saved));
  if (::chdir(into.c_str()) != 0) {
    return fail(fmt::format("could not enter {}: {}", into, files::errno_text(errno)));
  }
  Status done = extract_here(bytes, disk);
  // Going back can only fail if the saved folder vanished, and then there is nothing to go back to.
  [[maybe_unused]] const int back = ::fchdir(saved);
  return done;
}

std::error_code system_exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

Status swap_in(const fs::path& target, const fs::path& replacement, const Exchange& exchange) {
  if (const auto ec = exchange(replacement, target)) {
    if (std::find(std::begin(kNoExchange), std::end(kNoExchange), ec.value()) != std::end(kNoExchange)) {
      return fail(fmt::format(
          "the file system that holds {} cannot swap two folders in one step, so the update was not installed ({})",
          target.parent_path(), code_text(ec)));
    }
    return fail(fmt::format("could not swap the new program in for {}: {}", target, code_text(ec)));
  }
  files::record_step("exchange", target);
  // The swap reaches the disk before anything is told or removed: a power cut after this leaves
  // the new program under the name, and the earlier one where the new one was.
  Status flushed = files::flush_folder(target.parent_path());
  if (flushed) flushed = files::flush_folder(replacement.parent_path());
  if (flushed) return {};
  // What cannot be made to hold is not told as done: the earlier program goes back.
  if (const auto back = exchange(replacement, target)) {
    return fail(
        fmt::format("the new program is at {}, but the swap could not be flushed to the disk ({}) nor undone ({})",
                    target, flushed.error(), code_text(back)));
  }
  return fail(fmt::format("the swap of {} could not be flushed to the disk, so the update was not installed: {}",
                          target, flushed.error()));
}

std::string staging_prefix(const fs::path& program) {
  return fmt::format(".{}.update-", program.filename().string());
}

Status install_package(std::string_view bytes, const fs::path& program_dir, const Exchange& exchange) {
  std::error_code ec;
  const fs::path program = fs::canonical(program_dir, ec);
  if (ec || !fs::is_directory(program)) {
    return fail(fmt::format("the program folder {} is not there", program_dir));
  }
  const fs::path beside = program.parent_path();
  // Beside the program, so that the swap stays within one file system.
  std::string pattern = (beside / (staging_prefix(program) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(fmt::format("could not make a folder beside {}: {}", program, files::errno_text(errno)));
  }
  const fs::path staging = pattern;
  // The staging folder holds the new program until the swap and the earlier one after it. What
  // cannot be removed now is removed at the next start.
  const auto clean_up = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    if (!ignored) files::record_step("remove", staging);
  };

  const fs::path unpacked = staging / "unpacked";
  if (!fs::create_directory(unpacked, ec)) {
    clean_up();
    return fail(fmt::format("could not make a folder in {}: {}", staging, code_text(ec)));
  }
  if (auto done = unpack_tar_gz(bytes, unpacked, beside); !done) {
    clean_up();
    return done;
  }
  std::vector<fs::path> top;
  for (const auto& item : fs::directory_iterator(unpacked, ec)) top.push_back(item.path());
  if (ec || top.size() != 1 || !fs::is_directory(fs::symlink_status(top.front()))) {
    clean_up();
    return fail("the update package does not hold exactly one top-level folder");
  }
  // The new program's files and names reach the disk before its name does: one flush of the file
  // system in place of one per file.
  if (auto flushed = files::flush_file_system(top.front()); !flushed) {
    clean_up();
    return fail(
        fmt::format("the new program could not be flushed to the disk that holds {}: {}", beside, flushed.error()));
  }
  install_paused("unpacked");
  if (auto swapped = swap_in(program, top.front(), exchange); !swapped) {
    clean_up();
    return swapped;
  }
  install_paused("swapped");
  clean_up();
  return {};
}

Result<std::vector<fs::path>> remove_leftovers(const fs::path& program_dir) {
  std::vector<fs::path> removed;
  std::error_code ec;
  const fs::path program = fs::canonical(program_dir, ec);
  // Without a program folder, a staging folder may hold the only whole program there is.
  if (ec || !fs::is_directory(program)) return removed;
  const std::string prefix = staging_prefix(program);
  std::vector<fs::path> found;
  for (auto it = fs::directory_iterator(program.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code kind;
    if (is_staging_name(it->path().filename().string(), prefix) &&
        it->symlink_status(kind).type() == fs::file_type::directory) {
      found.push_back(it->path());
    }
  }
  if (ec) {
    return fail(fmt::format("could not look for what earlier updates left beside {}: {}", program, code_text(ec)));
  }
  std::vector<std::string> kept;
  for (const fs::path& leftover : found) {
    std::error_code gone;
    fs::remove_all(leftover, gone);
    if (gone) {
      kept.push_back(fmt::format("{} ({})", leftover, code_text(gone)));
    } else {
      files::record_step("remove", leftover);
      removed.push_back(leftover);
    }
  }
  if (!kept.empty()) {
    return fail(fmt::format("could not remove what earlier updates left: {}", fmt::join(kept, ", ")));
  }
  return removed;
}

}  // namespace manager::platform::updater

namespace manager::platform {

void set_install_pause_for_tests(std::function<void(std::string_view point)> pause) {
  updater::install_pause() = std::move(pause);
}

}  // namespace manager::platform
