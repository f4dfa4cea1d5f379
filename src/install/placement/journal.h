// The placement journal: what a placement under way changes, kept in the Manager's folder as
// `placement.json` from before its first rename until its record is written (or it is undone), so
// that a run cut short is finished or undone at the next start. Only a holder of the placement lock
// writes or removes it, so one found by a new holder was left by a run that ended abruptly.
//
// An install writes it before renaming anything into place, and again with the record it is about
// to write; an uninstall (a placement in reverse) before it sets anything aside. Whether the
// record was written tells which way to go: an install whose record installed.json holds is
// finished, one whose record it does not hold is undone; an uninstall whose product installed.json
// no longer lists is finished, any other undone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "json/result.h"

namespace manager::install {

inline constexpr std::string_view kInstallAction = "install";
inline constexpr std::string_view kUninstallAction = "uninstall";

// One item moved out of the way under a free name of the Manager's own, in the same folder.
struct SetAside {
  std::string folder;
  std::string name;
  std::string aside;
};

struct PlacementJournal {
  std::string destination;
  std::string slug;
  // kInstallAction or kUninstallAction.
  std::string action = std::string(kInstallAction);
  // An install's new top-level names, in placing order.
  std::vector<std::string> names;
  // What was set aside (or is about to be), in order: an install's replaced items, inside the
  // destination; an uninstall's placed items, inside its target. One named here whose set-aside
  // name holds nothing was not moved yet.
  std::vector<SetAside> set_aside;
  // An install's staging folder, by its name inside the destination.
  std::optional<std::string> staging;
  // The installed record (compact JSON) that an install is about to write; none until then.
  std::optional<std::string> record;
  // What the earlier version placed that the new one does not, set aside once the record is
  // written under the names given here.
  std::vector<SetAside> retired;
  // Written by builds before set-aside names were chosen free: the names set aside under
  // ".darodevev-replaced-" and the name, and the earlier version's leftovers. Read, never written.
  std::vector<std::string> replaced;
  std::optional<std::string> earlier_target;
  std::vector<std::string> leftovers;
};

std::filesystem::path placement_journal_path();

// Replaces the journal, flushed with its folder; the failure names the file.
Status write_placement_journal(const PlacementJournal& journal);

// The journal left behind: none when there is none. One that cannot be read is a failure (nothing
// in it can be trusted). A journal of an older build is read into today's form: its fixed set-aside
// names and staging folder become entries of `set_aside` and `staging`.
Result<std::optional<PlacementJournal>> read_placement_journal();

void remove_placement_journal();

// The name an item is set aside under, before a free variant of it is chosen.
std::string set_aside_base(std::string_view name);

}  // namespace manager::install

template <>
struct manager::json::Record<manager::install::SetAside> {
  using S = manager::install::SetAside;
  static constexpr auto fields =
      std::tuple{field("folder", &S::folder), field("name", &S::name), field("aside", &S::aside)};
};

template <>
struct manager::json::Record<manager::install::PlacementJournal> {
  using J = manager::install::PlacementJournal;
  static constexpr auto fields = std::tuple{
      field("destination", &J::destination),
      field("slug", &J::slug),
      field("action", &J::action, Rule::Default),
      field("names", &J::names, Rule::Default),
      field("set_aside", &J::set_aside, Rule::Default),
      field("staging", &J::staging, Rule::OptionalDefaultNone, Write::OmitWhenNone),
      field("record", &J::record, Rule::OptionalDefaultNone),
      field("retired", &J::retired, Rule::Default),
      field("replaced", &J::replaced, Rule::Default),
      field("earlier_target", &J::earlier_target, Rule::OptionalDefaultNone, Write::OmitWhenNone),
      field("leftovers", &J::leftovers, Rule::Default),
  };
};
