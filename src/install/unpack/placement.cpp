/*
 * Lets one placement into a destination folder run at a time, and keeps an on-disk journal of it
 * so an interrupted placement can be finished or undone. A process-wide gate, taken through
 * PlacementLock, admits one holder; waiters block until release. PendingPlacement keeps the
 * journal in memory and rewrites the file from note_replaced and prepare_commit when journaled_ is
 * set. It ends at most once, by commit or undo: each does its file-system steps, then deletes the
 * journal file, then releases the lock.
 */
#include "install/unpack/placement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "install/unpack/unpack.h"
#include "lib/files.h"
#include "lib/log.h"
#include "paths/paths.h"

namespace manager::install {
namespace fs = std::filesystem;

namespace {

// Process-wide state behind PlacementLock: `held` says whether some lock object owns the gate and
// is read and written only under `mutex`; `free` wakes a waiter after a release.
struct Gate {
  std::mutex mutex;
  std::condition_variable free;
  bool held = false;
};

// A function-local static, so it is built on first use and its initialization is thread-safe under
// C++ rules.
Gate& gate() {
  static Gate g;
  return g;
}

// Stays empty until set_placement_pause_for_tests installs a hook; placement_paused calls it only
// when one is set.
std::function<void(std::string_view)>& pause_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Uses lstat, so a symlink counts as present even when its target is gone.
bool exists_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string path_text(const fs::path& p) {
  return json::utf8_lossy(p.string());
}

// Removes an item the commit no longer needs; what stays is logged, never fatal: the record is
// already written and names what is in place.
void remove_logged(const fs::path& item) {
  remove_path(item);
  if (exists_here(item)) log::warn(log::target::unpack, "could not remove {}; it stays", path_text(item));
}

}  // namespace

// Blocks until no other PlacementLock holds the gate; the returned object owns it until release or
// until it is moved from.
PlacementLock PlacementLock::acquire() {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  g.free.wait(lock, [&] { return !g.held; });
  g.held = true;
  PlacementLock taken;
  taken.held_ = true;
  return taken;
}

// Never waits: if the gate is held this answers nullopt and changes nothing.
std::optional<PlacementLock> PlacementLock::try_acquire() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.held) return std::nullopt;
  g.held = true;
  PlacementLock taken;
  taken.held_ = true;
  return taken;
}

// Releases this object's own hold first, so assigning over a lock that holds the gate leaves the
// gate free rather than held with no owner.
PlacementLock& PlacementLock::operator=(PlacementLock&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

// held_ is cleared before the gate, so a second release (or the destructor after one) returns
// early; notify_one runs after the mutex is unlocked.
void PlacementLock::release() {
  if (!held_) return;
  held_ = false;
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.held = false;
  }
  g.free.notify_one();
}

void set_placement_pause_for_tests(std::function<void(std::string_view point)> pause) {
  pause_hook() = std::move(pause);
}

void placement_paused(std::string_view point) {
  if (pause_hook()) pause_hook()(point);
}

fs::path placement_journal_path() {
  return paths::app_dir() / "placement.json";
}

Status write_placement_journal(const PlacementJournal& journal) {
  // Names were checked by the unpacker and records hold only UTF-8; the destination comes from the
  // system, and a journal that named it wrongly would finish or undo the wrong folder.
  if (!json::is_utf8(journal.destination)) {
    return fail(fmt::format("the Manager cannot keep track of a placement into {}: its name is not valid UTF-8",
                            json::utf8_lossy(journal.destination)));
  }
  const fs::path path = placement_journal_path();
  return files::replace_file(path, files::temp_path(path, "json.tmp"), json::pretty(json::to_json(journal)));
}

std::optional<PlacementJournal> read_placement_journal() {
  auto text = files::read_file(placement_journal_path());
  // A missing or unreadable file answers nullopt without a log line; only a file that fails to
  // parse is logged.
  if (!text) return std::nullopt;
  auto journal = json::read_text<PlacementJournal>(*text);
  if (!journal) {
    log::warn(log::target::unpack, "placement journal {} cannot be read: {}", path_text(placement_journal_path()),
              journal.error());
    return std::nullopt;
  }
  return std::move(*journal);
}

void remove_placement_journal() {
  const fs::path path = placement_journal_path();
  // ENOENT is not logged: a journal that is already gone is the outcome wanted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::warn(log::target::unpack, "could not remove {}: {}", path_text(path), files::errno_text(errno));
  }
}

std::string set_aside_name(std::string_view name) {
  return std::string(kReplacedPrefix) + std::string(name);
}

void finish_commit(const CommitSteps& steps) {
  placement_paused("commit");
  // Names that fail is_placeable_name are skipped, here and below, so only names passing that
  // check are joined onto a folder and removed.
  for (const std::string& name : steps.replaced) {
    if (is_placeable_name(name)) remove_logged(steps.destination / set_aside_name(name));
  }
  // Unlike the items around it, a staging folder that cannot be removed is not logged.
  if (is_placeable_name(steps.slug)) remove_path(steps.destination / (std::string(kStagingPrefix) + steps.slug));
  if (!steps.earlier_target) return;
  for (const std::string& name : steps.leftovers) {
    if (!is_placeable_name(name)) continue;
    remove_logged(*steps.earlier_target / name);
    remove_logged(*steps.earlier_target / set_aside_name(name));
  }
}

void undo_placement(const PlacementJournal& journal) {
  const fs::path destination(journal.destination);
  const std::set<std::string> replaced(journal.replaced.begin(), journal.replaced.end());
  // Walks the names in reverse order of placement.
  for (auto it = journal.names.rbegin(); it != journal.names.rend(); ++it) {
    const std::string& name = *it;
    if (!is_placeable_name(name)) continue;
    const fs::path target = destination / name;
    if (!replaced.contains(name)) {
      // Nothing stood there before: what stands there now is this placement's.
      remove_path(target);
      continue;
    }
    const fs::path aside = destination / set_aside_name(name);
    // Not set aside yet: what stands at the name is still the earlier item.
    if (!exists_here(aside)) continue;
    remove_path(target);
    if (::rename(aside.c_str(), target.c_str()) != 0) {
      log::warn(log::target::unpack, "could not move {} back to {}: {}; it stays under its set-aside name",
                path_text(aside), path_text(target), files::errno_text(errno));
    }
  }
  if (is_placeable_name(journal.slug)) remove_path(destination / (std::string(kStagingPrefix) + journal.slug));
}

PendingPlacement::~PendingPlacement() {
  undo();
}

// The source is marked ended, so its destructor will not undo the placement this object now owns.
PendingPlacement& PendingPlacement::operator=(PendingPlacement&& other) noexcept {
  if (this != &other) {
    undo();
    journal_ = std::move(other.journal_);
    lock_ = std::move(other.lock_);
    journaled_ = other.journaled_;
    ended_ = std::exchange(other.ended_, true);
  }
  return *this;
}

Status PendingPlacement::write_journal() const {
  if (!journaled_) return {};
  return write_placement_journal(journal_);
}

// A name already listed leaves the journal unchanged and is not written again.
Status PendingPlacement::note_replaced(const std::string& name) {
  auto& replaced = journal_.replaced;
  if (std::find(replaced.begin(), replaced.end(), name) != replaced.end()) return {};
  replaced.push_back(name);
  return write_journal();
}

Status PendingPlacement::prepare_commit(std::string record, std::optional<fs::path> earlier_target,
                                        std::vector<std::string> leftovers) {
  journal_.record = std::move(record);
  journal_.earlier_target = earlier_target ? std::optional(earlier_target->string()) : std::nullopt;
  journal_.leftovers = std::move(leftovers);
  return write_journal();
}

void PendingPlacement::commit() {
  if (ended_) return;
  ended_ = true;
  // The journal's destination string becomes a path, and earlier_target is set only when the
  // journal names one.
  CommitSteps steps{journal_.destination, journal_.slug, journal_.replaced, std::nullopt, journal_.leftovers};
  if (journal_.earlier_target) steps.earlier_target = fs::path(*journal_.earlier_target);
  finish_commit(steps);
  // The journal file goes only after the file-system steps, so an interruption before this point
  // leaves it on disk.
  if (journaled_) remove_placement_journal();
  lock_.release();
}

void PendingPlacement::undo(std::size_t reached) {
  if (ended_) return;
  ended_ = true;
  PlacementJournal done = journal_;
  // Keeps the first `reached` names: with names {a, b, c} and reached 2, only a and b are undone;
  // a reached of 3 or more keeps all three.
  if (reached < done.names.size()) done.names.resize(reached);
  undo_placement(done);
  if (journaled_) remove_placement_journal();
  lock_.release();
}

}  // namespace manager::install
