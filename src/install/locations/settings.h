// The user's lasting choices in settings.json.
//
// There is no copy in memory: every reader reads the file afresh, and every change reads the whole
// file, changes one thing and writes it back. Those read-change-write steps are serialised inside
// the process by one lock, so two writers never lose each other's change.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "json/record.h"
#include "json/result.h"

namespace manager::install {

struct Settings {
  // Simulator id to the folder the user chose, sorted by id.
  std::map<std::string, std::string> locations;
  std::optional<bool> auto_update;
  std::optional<bool> close_to_tray;
  std::optional<bool> reporting;
  std::optional<std::string> install_id;
  std::optional<bool> setup_done;
  // The older name of close_to_tray: read, never written.
  std::optional<bool> minimise_to_tray;
};

std::filesystem::path settings_path();

// Never fails: a missing, unreadable or malformed file gives the defaults of every field.
Settings load_settings();
// Replaces settings.json atomically; the failure is the system's error text.
Status save_settings(const Settings& settings);
// The pretty text written to the file.
std::string settings_text(const Settings& settings);

// Reads, lets `change` change the record and writes it back, under the settings lock.
Status update_settings(const std::function<void(Settings&)>& change);

bool auto_update_enabled();
bool close_to_tray_enabled();
bool reporting_allowed();
bool setup_pending();
Status set_tray_setting(bool on);
Status mark_setup_done();

}  // namespace manager::install

template <>
struct manager::json::Record<manager::install::Settings> {
  using S = manager::install::Settings;
  static constexpr auto fields = std::tuple{
      field("locations", &S::locations, Rule::Default),
      field("auto_update", &S::auto_update, Rule::OptionalDefaultNone),
      field("close_to_tray", &S::close_to_tray, Rule::OptionalDefaultNone),
      field("reporting", &S::reporting, Rule::OptionalDefaultNone),
      field("install_id", &S::install_id, Rule::OptionalDefaultNone),
      field("setup_done", &S::setup_done, Rule::OptionalDefaultNone),
      field("minimise_to_tray", &S::minimise_to_tray, Rule::OptionalDefaultNone, Write::OmitWhenNone),
  };
};
