#include "install/download/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "install/locations/locations.h"
#include "install/mod/progress.h"
#include "install/unpack/unpack.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/util.h"
#include "paths/paths.h"
#include "session/newer_sign_in.h"
#include "shop/http_client.h"
#include "shop/text.h"

namespace manager::install {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// Writes are gathered to this size so a fast download costs few system calls.
constexpr std::size_t kWriteBuffer = 1 << 20;
constexpr std::size_t kSafeNameChars = 120;
// The longest file name, in bytes, that the usual file systems take.
constexpr std::size_t kNameBytes = 255;

std::string path_text(const fs::path& p) {
  return json::utf8_lossy(p.string());
}

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 of everything fed to it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::span<const char> bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    return hex_lower(digest);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx_;
};

// The partial file: created or truncated, written through a large buffer, closed once.
class PartFile {
 public:
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status open(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail(files::errno_text(errno));
    buffer_.reserve(kWriteBuffer);
    return {};
  }
  Status write(std::span<const char> bytes) {
    if (buffer_.size() + bytes.size() > kWriteBuffer) {
      if (auto s = flush(); !s) return s;
    }
    if (bytes.size() >= kWriteBuffer) return write_out(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  // Writes what is pending and closes the file.
  Status finish() {
    if (auto s = flush(); !s) return s;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(files::errno_text(errno));
    return {};
  }

 private:
  Status flush() {
    auto s = write_out(buffer_);
    buffer_.clear();
    return s;
  }
  Status write_out(std::span<const char> bytes) {
    return files::write_all(fd_, std::string_view(bytes.data(), bytes.size()));
  }

  int fd_ = -1;
  std::vector<char> buffer_;
};

constexpr std::string_view kSignInRefused = "the shop no longer accepts this PC's sign-in; sign in again";
// Two sign-ins finished while the file was asked for twice, each refusing the token of the one
// before: nothing is known of the one now held, and a new try asks with it.
constexpr std::string_view kSignInChanged = "the sign-in changed while the file was asked for; try again";

// What one ask for the file leaves behind for the steps after the transfer.
struct Transfer {
  std::optional<std::string> failure;
  // The shop refused the token the ask carried (401).
  bool refused = false;
  std::optional<std::uint64_t> stated_length;
  std::optional<std::string> suggested;
  bool part_created = false;
  PartFile file;
  Sha256 digest;
  std::uint64_t counter = 0;
  Clock::time_point clock = Clock::now();
  shop::StreamEnd end;

  // The total that progress events show: the answer's stated length, else the shop's size; unknown
  // once more has arrived than that, as when the shop's size is wrong and the answer states none.
  std::optional<std::uint64_t> total(std::uint64_t published) const {
    const std::uint64_t stated = stated_length ? *stated_length : published;
    if (counter > stated) return std::nullopt;
    return stated;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The shop's digest made comparable: trimmed, lower case, exactly 64 hex digits; none otherwise.
std::optional<std::string> digest_text(std::string_view published) {
  std::string text(trim(published));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text.size() != 64) return std::nullopt;
  for (const char c : text) {
    if (hex_value(c) < 0) return std::nullopt;  // upper case is already gone
  }
  return text;
}

// `text` (UTF-8) cut to at most `bytes` bytes, at a character boundary.
std::string_view first_bytes(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

bool usable_header_value(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

// The verified file's name: the base name and the suggested name, or the base name and the kind.
// The suggestion gives way (cut at a character) so that the whole stays one name that the file
// system takes; with no room left for any of it, the kind is used.
std::string final_file_name(const std::string& base, const std::optional<std::string>& suggested,
                            std::string_view kind) {
  if (suggested && base.size() + 1 < kNameBytes) {
    const std::string_view fits = first_bytes(*suggested, kNameBytes - base.size() - 1);
    if (!fits.empty()) return fmt::format("{}-{}", base, fits);
  }
  return fmt::format("{}.{}", base, kind);
}

// The endings of the files one download makes after its base name: the partial file, the final
// file named by the kind (this road downloads only zips), or a hyphen and a suggested name.
constexpr std::array<std::string_view, 2> kBaseEndings = {".part", ".zip"};

// Whether `text` could be the first 12 characters of a digest that passed `digest_text`: blanks,
// then hexadecimal digits of either case.
bool digest_start(std::string_view text) {
  if (text.size() != 12) return false;
  const std::size_t hex = text.find_first_not_of(kAsciiSpace);
  if (hex == std::string_view::npos) return true;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(hex), text.end(),
                     [](char c) { return hex_value(c) >= 0; });
}

// Whether a download of `slug` could have made a file named `name`: the slug, "-", the start of a
// digest, and one of the endings.
bool download_name_of(std::string_view name, std::string_view slug) {
  if (slug.empty() || !name.starts_with(slug) || name.size() < slug.size() + 13 || name[slug.size()] != '-') {
    return false;
  }
  if (!digest_start(name.substr(slug.size() + 1, 12))) return false;
  const std::string_view ending = name.substr(slug.size() + 13);
  if (ending.size() > 1 && ending.front() == '-') return true;
  return std::find(kBaseEndings.begin(), kBaseEndings.end(), ending) != kBaseEndings.end();
}

}  // namespace

bool is_kept_download_of(std::string_view name, std::string_view slug) {
  if (!download_name_of(name, slug)) return false;
  // Slugs hold hyphens, so "a-0123456789ab-..." may be a file of "a" or of "a-0123456789ab". A name
  // that a download of any other slug could have made belongs to nobody for certain and stays.
  for (std::size_t dash = name.find('-'); dash != std::string_view::npos; dash = name.find('-', dash + 1)) {
    if (dash != slug.size() && download_name_of(name, name.substr(0, dash))) return false;
  }
  return true;
}

void remove_kept_downloads(std::string_view slug) {
  const fs::path folder = download_dir();
  std::error_code ec;
  std::vector<fs::path> kept;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_kept_download_of(it->path().filename().string(), slug)) continue;
    // Only files: a folder at such a name was not made by a download.
    std::error_code type_error;
    const bool is_folder = it->is_directory(type_error);
    if (!type_error && !is_folder) kept.push_back(it->path());
  }
  for (const fs::path& file : kept) {
    if (::unlink(file.c_str()) == 0) {
      log::info(log::target::download, "download {}: removed {}, kept for another try", slug, path_text(file));
    } else if (errno != ENOENT) {
      log::warn(log::target::download, "download {}: could not remove {}: {}", slug, path_text(file),
                files::errno_text(errno));
    }
  }
}

fs::path download_dir() {
  return paths::app_dir() / "downloads";
}

std::optional<std::string> content_disposition_name(std::string_view value) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto semi = value.find(';', start);
    parts.push_back(trim(value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  for (const auto part : parts) {
    if (!part.starts_with("filename*=")) continue;
    std::string_view rest = trim(part.substr(10), "\"");
    if (const auto quotes = rest.rfind("''"); quotes != std::string_view::npos) rest = rest.substr(quotes + 2);
    std::string bytes;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
        bytes.push_back(static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2])));
        i += 2;
      } else {
        bytes.push_back(rest[i]);
      }
    }
    return json::utf8_lossy(bytes);
  }
  for (const auto part : parts) {
    if (part.starts_with("filename=")) return std::string(trim(part.substr(9), "\""));
  }
  return std::nullopt;
}

std::string safe_file_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  const std::string text = json::utf8_lossy(name);
  std::string cleaned;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = shop::next_code_point(text, i);
    const bool reserved =
        cp < 128 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(cp)) != std::string_view::npos;
    if (shop::is_control(cp) || reserved)
      cleaned.push_back('_');
    else
      cleaned.append(text, start, i - start);
  }
  std::string_view trimmed = trim(cleaned);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  // 120 characters of up to four bytes each could be more than a file name may hold.
  return std::string(first_bytes(first_chars(trimmed, kSafeNameChars), kNameBytes));
}

Result<PlacedProduct> install_shop_file(const JobEnvironment& env, const std::optional<std::string>& sim) {
  const shop::LibraryItem& item = env.item;
  const shop::DownloadRef& download = *item.download;
  const std::string& slug = item.product.slug;
  platform::Shell& shell = *env.shell;
  auto progress = [&](std::string stage, std::uint64_t received, std::optional<std::uint64_t> total,
                      std::optional<std::string> message = std::nullopt) {
    emit_install_progress(shell, InstallProgress{slug, std::move(stage), received, total, std::move(message)});
  };

  if (!sim) return fail("choose a simulator to install for");
  auto destination = target_folder(item.product, *sim);
  if (!destination) return destination.failure();
  // The slug names files in the downloads folder; one that is not a plain name could reach outside it.
  if (!is_placeable_name(slug)) return fail("not a usable product name");

  const bool on_shop = download.url.starts_with(env.base_url + "/");
  if (!on_shop) {
    log::warn(log::target::install, "install {}: download link is off the shop's origin ({})", slug, download.url);
  }
  progress("downloading", 0, download.size);

  const fs::path folder = download_dir();
  const std::string base = fmt::format("{}-{}", slug, first_chars(download.sha256, 12));
  const fs::path part = folder / (base + ".part");
  const auto expected = digest_text(download.sha256);
  if (!expected) return fail("the shop gave no usable sha256 for this file");

  // The ask for the file that is running or was made last; each ask starts from a new one.
  std::optional<Transfer> t;
  auto on_head = [&](const shop::Head& head) {
    if (head.status == 404) {
      t->failure =
          "the download link has expired or the file is no longer available; refresh your library and try again";
    } else if (head.status == 401) {
      // Stopped at the head, before the partial file exists: an ask again with a newer sign-in's
      // token counts, digests and writes only its own answer.
      t->failure = std::string(kSignInRefused);
      t->refused = true;
    } else if (head.status < 200 || head.status > 299) {
      t->failure = fmt::format("download failed: the server answered {}", head.status);
    }
    if (t->failure) return shop::Step::Stop;
    t->stated_length = head.content_length;
    if (auto value = head.header("content-disposition"); value && usable_header_value(*value)) {
      if (auto name = content_disposition_name(*value)) {
        auto safe = safe_file_name(*name);
        if (!safe.empty()) t->suggested = std::move(safe);
      }
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      t->failure = fmt::format("could not create {}: {}", path_text(folder), files::errno_text(ec.value()));
      return shop::Step::Stop;
    }
    if (auto opened = t->file.open(part); !opened) {
      t->failure = fmt::format("could not create {}: {}", path_text(part), opened.error());
      return shop::Step::Stop;
    }
    t->part_created = true;
    t->clock = Clock::now();
    return shop::Step::Continue;
  };
  auto on_chunk = [&](std::span<const char> chunk) {
    if (env.cancel->load()) {
      t->failure = "cancelled";
      return shop::Step::Stop;
    }
    t->digest.update(chunk);
    if (auto written = t->file.write(chunk); !written) {
      t->failure = fmt::format("could not write {}: {}", path_text(part), written.error());
      return shop::Step::Stop;
    }
    t->counter += chunk.size();
    if (Clock::now() - t->clock >= kProgressInterval) {
      progress("downloading", t->counter, t->total(download.size));
      t->clock = Clock::now();
    }
    return shop::Step::Continue;
  };
  // One ask for the file with `token` (none off the shop's origin); answers whether the shop
  // refused it (401).
  auto ask = [&](const std::optional<std::string>& token) {
    t.emplace();
    shop::Request request;
    request.url = download.url;
    if (on_shop) request.server = shop::kTheShop;
    request.bearer_token = token;
    // Asked about once a second whatever the transfer is doing (looking up the name, connecting,
    // waiting for the answer's head), so a cancel never waits for a chunk that may not come.
    request.abandon = [cancel = env.cancel] { return cancel->load(); };
    t->end = env.download_client->stream(request, on_head, on_chunk);
    return t->refused;
  };
  if (!on_shop) {
    // Without a token a refusal says nothing about this PC's sign-in; it stands as it is.
    ask(std::nullopt);
  } else {
    const auto asked = session::ask_with_newer_sign_in(env.token, ask, [&](const std::string& refused) {
      return env.newer_token ? env.newer_token(refused) : std::nullopt;
    });
    if (asked == session::TokenAsk::Changed) t->failure = std::string(kSignInChanged);
  }

  const shop::StreamEnd& end = t->end;
  auto discard = [&](std::string text) -> Failure {
    if (t->part_created) {
      std::error_code ec;
      fs::remove(part, ec);
    }
    return fail(std::move(text));
  };
  if (t->failure) return discard(*t->failure);
  // Abandoned for the cancel; and a cancel that arrived with a failing read still counts as one.
  if ((end.stopped || end.error) && env.cancel->load()) return discard("cancelled");
  if (!end.answered) return discard(fmt::format("download failed: {}", end.error.value_or("no answer")));
  if (end.error) return discard(fmt::format("download interrupted: {}", *end.error));
  if (auto finished = t->file.finish(); !finished) return discard(finished.error());
  const std::uint64_t counter = t->counter;
  progress("downloading", counter, t->total(download.size));
  if (t->stated_length && counter != *t->stated_length) {
    return discard(fmt::format("the download stopped short ({} of {} bytes)", counter, *t->stated_length));
  }
  const std::string got = t->digest.hex();
  if (got != *expected) {
    log::warn(log::target::download, "download {}: sha256 mismatch (expected {}, got {})", download.url, *expected,
              got);
    return discard("the downloaded file did not match what the shop published, so it was discarded");
  }

  const fs::path final_path = folder / final_file_name(base, t->suggested, download.kind);
  std::error_code ec;
  fs::remove(final_path, ec);
  if (::rename(part.c_str(), final_path.c_str()) != 0) {
    return discard(fmt::format("could not place {}: {}", path_text(final_path), files::errno_text(errno)));
  }
  log::info(log::target::download, "download {}: {} bytes, verified, {}", download.url, counter, path_text(final_path));
  progress("verifying", counter, counter);

  InstalledProduct record;
  record.slug = slug;
  record.version = item.product.version ? *item.product.version : first_chars(download.sha256, 8);
  record.kind = "zip";
  record.sim = sim;
  record.target = path_text(destination->folder);
  record.path = fmt::format("{} ({})", path_text(destination->folder), destination->label);
  record.sha256 = download.sha256;
  record.installed_at = unix_now();

  progress("unpacking", 0, std::nullopt, path_text(destination->folder));
  UnpackOptions unpack_progress;
  unpack_progress.report = [&](std::uint64_t done, std::uint64_t entries) { progress("unpacking", done, entries); };
  auto staging = env.runtime->run_blocking([&] { return begin_staging(destination->folder, slug); });
  if (!staging) return staging.failure();
  if (!*staging) return staging->failure();
  auto staged = env.runtime->run_blocking([&] {
    return stage_product_archive(final_path, destination->folder, (*staging)->name, slug, *env.cancel, unpack_progress);
  });
  if (!staged || !*staged) {
    (void)env.runtime->run_blocking([&] { drop_staging(**staging); });
    return !staged ? staged.failure() : staged->failure();
  }
  // The lock is waited for on the worker, and the page is told why nothing moves meanwhile: another
  // placement holds it for as long as its renames and its record take.
  auto placed = env.runtime->run_blocking([&] {
    return place_staged(**staged, **staging,
                        [&] { progress("waiting", 0, std::nullopt, std::string(kWaitingForPlacement)); });
  });
  if (!placed) return placed.failure();
  if (!*placed) return placed->failure();

  fs::remove(final_path, ec);
  record.placed = (*staged)->names;
  log::info(log::target::install, "install {}: {} version {} ({})", slug, "zip", record.version, record.path);
  return PlacedProduct{std::move(record), std::move(**placed)};
}

}  // namespace manager::install
