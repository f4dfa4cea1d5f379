// The feed's document and versions, and the package: unpacking it and putting it in place.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <fmt/std.h>

#include "lib/files.h"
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

Status extract_here(std::string_view bytes) {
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
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return fail(fmt::format("the update package's entry {} was not unpacked: {}", shown, archive_text(writer.get())));
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int read = ARCHIVE_OK;
    while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
        return fail(
            fmt::format("the update package's entry {} was not unpacked: {}", shown, archive_text(writer.get())));
      }
    }
    if (read != ARCHIVE_EOF) {
      return fail(fmt::format("the update package is not a readable tar.gz archive: {}", archive_text(reader.get())));
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return fail(fmt::format("the update package's entry {} was not unpacked: {}", shown, archive_text(writer.get())));
    }
  }
  // Closing sets the folders' own times and modes, which wait until their contents are written.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
    return fail(fmt::format("the update package was not unpacked: {}", archive_text(writer.get())));
  }
  if (entries == 0) return fail("the update package is empty");
  return {};
}

}  // namespace

Status unpack_tar_gz(std::string_view bytes, const fs::path& into) {
  std::lock_guard lock(working_folder_mutex());
  const int saved = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (saved < 0) return fail(fmt::format("could not note the working folder: {}", files::errno_text(errno)));
  const std::unique_ptr<const int, FdClose> saved_fd(new int(saved));
  if (::chdir(into.c_str()) != 0) {
    return fail(fmt::format("could not enter {}: {}", into, files::errno_text(errno)));
  }
  Status done = extract_here(bytes);
  // Going back can only fail if the saved folder vanished, and then there is nothing to go back to.
  [[maybe_unused]] const int back = ::fchdir(saved);
  return done;
}

std::error_code system_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

namespace {
std::string code_text(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category()
             ? files::errno_text(ec.value())
             : ec.message();
}
}  // namespace

Status replace_folder(const fs::path& target, const fs::path& replacement, const fs::path& aside,
                      const Rename& rename) {
  if (const auto ec = rename(target, aside)) {
    return fail(fmt::format("could not move the program folder {} aside: {}", target, code_text(ec)));
  }
  if (const auto ec = rename(replacement, target)) {
    if (const auto back = rename(aside, target)) {
      return fail(fmt::format("could not put the new program in place ({}) nor the old one back ({}); it is kept at {}",
                              code_text(ec), code_text(back), aside));
    }
    return fail(fmt::format("could not put the new program in place: {}", code_text(ec)));
  }
  return {};
}

Status install_package(std::string_view bytes, const fs::path& program_dir, const Rename& rename) {
  std::error_code ec;
  const fs::path program = fs::canonical(program_dir, ec);
  if (ec || !fs::is_directory(program)) {
    return fail(fmt::format("the program folder {} is not there", program_dir));
  }
  // Beside the program, so that every move is a rename within one file system.
  std::string pattern =
      (program.parent_path() / fmt::format(".{}.update-XXXXXX", program.filename().string())).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(fmt::format("could not make a folder beside {}: {}", program, files::errno_text(errno)));
  }
  const fs::path staging = pattern;
  const auto clean_up = [&] { fs::remove_all(staging, ec); };

  const fs::path unpacked = staging / "unpacked";
  if (!fs::create_directory(unpacked, ec)) {
    clean_up();
    return fail(fmt::format("could not make a folder in {}: {}", staging, code_text(ec)));
  }
  if (auto done = unpack_tar_gz(bytes, unpacked); !done) {
    clean_up();
    return done;
  }
  std::vector<fs::path> top;
  for (const auto& item : fs::directory_iterator(unpacked, ec)) top.push_back(item.path());
  if (ec || top.size() != 1 || !fs::is_directory(fs::symlink_status(top.front()))) {
    clean_up();
    return fail("the update package does not hold exactly one top-level folder");
  }

  const fs::path previous = staging / "previous";
  if (auto done = replace_folder(program, top.front(), previous, rename); !done) {
    // Only when the old program could not be put back does it still lie in the staging folder.
    if (fs::exists(program)) clean_up();
    return done;
  }
  clean_up();
  return {};
}

}  // namespace manager::platform::updater
