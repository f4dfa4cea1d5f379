// manager-bench SUBCOMMAND ARGS...: runs one of the Manager's heavy operations through its real code
// and prints what it did and how long it took. Exits non-zero with the operation's failure text.
#include <fcntl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "install/locations/settings.h"
#include "install/placement/place.h"
#include "install/unpack/unpack.h"
#include "install/unpack/zip_reader.h"
#include "json/record.h"
#include "lib/app_state.h"
#include "lib/runtime.h"
#include "lib/startup.h"
#include "lib/util.h"
#include "platform/keychain.h"
#include "platform/shell.h"

namespace {

using manager::install::FileHandle;
using manager::install::UnpackOptions;
using manager::install::ZipArchive;

// unpack [--threads N] ARCHIVE DEST: unpack_product_archive into DEST, named after the archive's
// file name. --threads sets UnpackOptions::threads (0, the default, lets the unpacker choose; 1 keeps
// everything on one thread).
int run_unpack(std::span<char* const> args) {
  unsigned threads = 0;
  if (args.size() == 4 && std::string_view(args[0]) == "--threads") {
    char* end = nullptr;
    const unsigned long n = std::strtoul(args[1], &end, 10);
    if (end == args[1] || *end != '\0' || n > 64) {
      fmt::print(stderr, "--threads wants a number from 0 to 64\n");
      return 2;
    }
    threads = static_cast<unsigned>(n);
    args = args.subspan(2);
  }
  if (args.size() != 2) {
    fmt::print(stderr, "usage: manager-bench unpack [--threads N] ARCHIVE DEST\n");
    return 2;
  }
  const std::filesystem::path archive = args[0];
  const std::filesystem::path destination = args[1];
  std::string slug = archive.stem().string();
  if (!manager::install::is_placeable_name(slug)) slug = "bench";

  // The declared size is read beforehand so that the timed part is the unpacker alone.
  std::uint64_t declared = 0;
  if (auto opened = ZipArchive::read(FileHandle(::open(archive.c_str(), O_RDONLY | O_CLOEXEC))); opened) {
    for (const auto& entry : opened->entries()) declared += entry.size;
  }

  std::atomic<bool> cancel{false};
  std::uint64_t entries = 0;
  UnpackOptions options{[&](std::uint64_t done, std::uint64_t) { entries = done; }};
  options.threads = threads;
  const auto start = std::chrono::steady_clock::now();
  auto placed = manager::install::unpack_product_archive(archive, destination, slug, cancel, options);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (!placed) {
    fmt::print(stderr, "{}\n", placed.error());
    return 1;
  }
  fmt::print("entries {}, bytes {}, seconds {:.3f}, {:.1f} MB/s\n", entries, declared, seconds.count(),
             static_cast<double>(declared) / 1e6 / seconds.count());
  return 0;
}

// A shell without a window: events go nowhere.
class QuietShell final : public manager::platform::Shell {
 public:
  void emit(std::string_view, const manager::json::Json&) override {}
  void run_on_main(std::function<void()> step) override { step(); }
};

// install URL SHA256 SIZE CA HOME: one whole install of the product at URL (download with its
// SHA-256, then unpack into X-Plane's Custom Scenery under HOME) through the real install job, with
// the shop at URL's origin and CA trusted. HOME is used as the user's home folder.
int run_install(std::span<char* const> args) {
  const std::string url = args[0];
  const auto origin_end = url.find('/', url.find("://") + 3);
  ::setenv("HOME", args[4], 1);
  const std::filesystem::path xplane = std::filesystem::path(args[4]) / "X-Plane 12";
  std::filesystem::create_directories(xplane / "Custom Scenery");
  if (auto saved = manager::install::update_settings([&](manager::install::Settings& s) {
        s.locations["xp12"] = xplane.string();
        s.reporting = false;  // the benchmark measures the install alone
      });
      !saved) {
    fmt::print(stderr, "{}\n", saved.error());
    return 1;
  }

  manager::platform::MemoryKeychain keychain;
  manager::startup::Options options{url.substr(0, origin_end), std::filesystem::path(args[3])};
  auto state = manager::startup::build_app_state(options, keychain);
  state->session.set(manager::session::Session{"bench", "bench@example.com", std::nullopt, std::nullopt, 1});
  manager::shop::LibraryItem item;
  item.product.slug = "bench";
  item.product.title = "Bench";
  item.product.kind = "scenery";
  item.product.sims = {"xp12"};
  const std::uint64_t size = std::stoull(args[2]);
  item.download = manager::shop::DownloadRef{url, args[1], size, "zip", std::nullopt, std::nullopt};
  state->library_cache.set(manager::shop::Library{{item}, "live", manager::unix_now()});

  QuietShell shell;
  manager::Runtime runtime;
  manager::commands::Context context{*state, shell, runtime};
  std::promise<manager::commands::Answer> answered;
  const auto start = std::chrono::steady_clock::now();
  manager::commands::dispatch_command(context, "install_product", {{"slug", "bench"}, {"sim", "xp12"}},
                                      [&](manager::commands::Answer a) { answered.set_value(std::move(a)); });
  const auto answer = answered.get_future().get();
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (!answer.ok) {
    fmt::print(stderr, "{}\n", manager::json::compact(answer.payload));
    return 1;
  }
  fmt::print("bytes {}, seconds {:.3f}, {:.1f} MB/s\n", size, seconds.count(),
             static_cast<double>(size) / 1e6 / seconds.count());
  return 0;
}

// json [MEMBERS [PRODUCTS]]: reads two texts made here with the Manager's JSON reader: one object of
// MEMBERS members (200,000 unless given), and a catalogue answer of PRODUCTS products (5,000 unless
// given) with every field a product has. The texts are made before the clock starts.
int run_json(std::span<char* const> args) {
  std::size_t counts[] = {200000, 5000};
  for (std::size_t i = 0; i < args.size(); ++i) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(args[i], &end, 10);
    if (end == args[i] || *end != '\0' || n == 0 || n > 100000000) {
      fmt::print(stderr, "MEMBERS and PRODUCTS want a number from 1 to 100000000\n");
      return 2;
    }
    counts[i] = static_cast<std::size_t>(n);
  }
  std::string wide = "{";
  for (std::size_t i = 0; i < counts[0]; ++i)
    fmt::format_to(std::back_inserter(wide), "{}\"k{}\":{}", i ? "," : "", i, i);
  wide += "}";
  std::string catalogue = R"({"products":[)";
  for (std::size_t i = 0; i < counts[1]; ++i) {
    fmt::format_to(std::back_inserter(catalogue),
                   R"({}{{"slug":"product-{}","title":"Product {} for the simulator","vendor":"Vendor {}",)"
                   R"("vendor_slug":"vendor-{}","kind":"aircraft","sims":["xp12","msfs2024"],)"
                   R"("price_usd_cents":{},"summary":"A summary of product {} as the shop lists it, a sentence long.",)"
                   R"("cover":"https://www.darodevevstore.com/media/{}/cover.jpg","protection":"none",)"
                   R"("version":"1.{}.0","compare_at_usd_cents":{},"sale_ends_at":1767225600,)"
                   R"("sale_event":"winter","mac_download":true}})",
                   i ? "," : "", i, i, i % 97, i % 97, 1000 + i, i, i, i % 30, 2000 + i);
  }
  catalogue += "]}";

  const struct {
    std::string_view name;
    const std::string& text;
  } texts[] = {{"wide object", wide}, {"catalogue", catalogue}};
  for (const auto& t : texts) {
    const auto start = std::chrono::steady_clock::now();
    auto read = manager::json::parse(t.text);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    if (!read) {
      fmt::print(stderr, "{}: {}\n", t.name, read.error());
      return 1;
    }
    fmt::print("{}: bytes {}, seconds {:.3f}, {:.1f} MB/s\n", t.name, t.text.size(), seconds.count(),
               static_cast<double>(t.text.size()) / 1e6 / seconds.count());
  }
  return 0;
}

struct Subcommand {
  std::string_view name;
  std::string_view arguments;
  std::size_t argument_count;  // without options
  std::size_t option_words;    // at most this many more (the subcommand checks them)
  int (*run)(std::span<char* const> args);
};

constexpr std::array kSubcommands = {
    Subcommand{"unpack", "[--threads N] ARCHIVE DEST", 2, 2, run_unpack},
    Subcommand{"install", "URL SHA256 SIZE CA HOME", 5, 0, run_install},
    Subcommand{"json", "[MEMBERS [PRODUCTS]]", 0, 2, run_json},
};

int usage() {
  for (const Subcommand& sub : kSubcommands)
    fmt::print(stderr, "usage: manager-bench {} {}\n", sub.name, sub.arguments);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::span<char* const> args(argv + 2, static_cast<std::size_t>(argc - 2));
  for (const Subcommand& sub : kSubcommands) {
    if (sub.name != argv[1]) continue;
    if (args.size() < sub.argument_count || args.size() > sub.argument_count + sub.option_words) return usage();
    return sub.run(args);
  }
  return usage();
}
