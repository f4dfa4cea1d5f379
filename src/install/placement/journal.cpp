#include "install/placement/journal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "install/unpack/unpack.h"
#include "lib/files.h"
#include "lib/log.h"
#include "paths/paths.h"

namespace manager::install {
namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) {
  return json::utf8_lossy(p.string());
}

// An older build set items aside under one fixed name and staged under another; today's journal
// names each one.
void read_older_form(PlacementJournal& journal) {
  for (const std::string& name : journal.replaced) {
    const bool named = std::any_of(journal.set_aside.begin(), journal.set_aside.end(),
                                   [&](const SetAside& s) { return s.name == name; });
    if (!named) journal.set_aside.push_back({journal.destination, name, set_aside_base(name)});
  }
  journal.replaced.clear();
  if (journal.action == kInstallAction && !journal.staging)
    journal.staging = std::string(kStagingPrefix) + journal.slug;
}

}  // namespace

fs::path placement_journal_path() {
  return paths::app_dir() / "placement.json";
}

std::string set_aside_base(std::string_view name) {
  return std::string(kReplacedPrefix) + std::string(name);
}

Status write_placement_journal(const PlacementJournal& journal) {
  const fs::path path = placement_journal_path();
  // Names were checked by the unpacker and records hold only UTF-8; the destination comes from the
  // system, and a journal that named it wrongly would finish or undo the wrong folder.
  if (!json::is_utf8(journal.destination)) {
    return fail(fmt::format("the Manager cannot keep track of a placement into {}: its name is not valid UTF-8",
                            json::utf8_lossy(journal.destination)));
  }
  if (Status written =
          files::replace_file(path, files::temp_path(path, "json.tmp"), json::pretty(json::to_json(journal)));
      !written) {
    return fail(fmt::format("could not note the placement in {}: {}", path.filename().string(), written.error()));
  }
  return {};
}

Result<std::optional<PlacementJournal>> read_placement_journal() {
  auto text = files::read_file_if_present(placement_journal_path());
  if (!text) return text.failure();
  if (!*text) return std::optional<PlacementJournal>();
  auto journal = json::read_text<PlacementJournal>(**text);
  if (!journal) return journal.failure();
  read_older_form(*journal);
  return std::optional<PlacementJournal>(std::move(*journal));
}

void remove_placement_journal() {
  const fs::path path = placement_journal_path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::warn(log::target::install, "could not remove {}: {}", path_text(path), files::errno_text(errno));
    return;
  }
  files::record_step("remove", path);
  // A journal that came back after a power cut would be finished or undone once more, against
  // whatever has changed since.
  if (Status flushed = files::flush_folder(path.parent_path()); !flushed) {
    log::warn(log::target::install, "could not flush {}: {}", path_text(path.parent_path()), flushed.error());
  }
}

}  // namespace manager::install
