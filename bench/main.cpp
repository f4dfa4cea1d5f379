// manager-bench SUBCOMMAND ARGS...: runs one of the Manager's heavy operations through its real code
// and prints what it did and how long it took. Exits non-zero with the operation's failure text.
#include <fcntl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "install/unpack/unpack.h"
#include "install/unpack/zip_reader.h"

namespace {

using manager::install::FileHandle;
using manager::install::UnpackOptions;
using manager::install::ZipArchive;

// unpack ARCHIVE DEST: unpack_product_archive into DEST, named after the archive's file name.
int run_unpack(std::span<char* const> args) {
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
  UnpackOptions progress{[&](std::uint64_t done, std::uint64_t) { entries = done; }};
  const auto start = std::chrono::steady_clock::now();
  auto placed = manager::install::unpack_product_archive(archive, destination, slug, cancel, progress);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (!placed) {
    fmt::print(stderr, "{}\n", placed.error());
    return 1;
  }
  fmt::print("entries {}, bytes {}, seconds {:.3f}, {:.1f} MB/s\n", entries, declared, seconds.count(),
             static_cast<double>(declared) / 1e6 / seconds.count());
  return 0;
}

struct Subcommand {
  std::string_view name;
  std::string_view arguments;
  std::size_t argument_count;
  int (*run)(std::span<char* const> args);
};

constexpr std::array kSubcommands = {
    Subcommand{"unpack", "ARCHIVE DEST", 2, run_unpack},
};

int usage() {
  for (const Subcommand& sub : kSubcommands) fmt::print(stderr, "usage: manager-bench {} {}\n", sub.name, sub.arguments);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::span<char* const> args(argv + 2, static_cast<std::size_t>(argc - 2));
  for (const Subcommand& sub : kSubcommands) {
    if (sub.name != argv[1]) continue;
    if (args.size() != sub.argument_count) return usage();
    return sub.run(args);
  }
  return usage();
}
