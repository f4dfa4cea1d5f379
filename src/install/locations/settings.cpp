/*
 * Reads and writes settings.json in the app folder, always from and to the file. Getters load the
 * whole file and treat an absent field as its default. Changes go through update_settings, which
 * holds a process-wide lock across load, change and save, so concurrent changes are applied one
 * after another.
 */
#include "install/locations/settings.h"

#include <mutex>

#include "lib/files.h"
#include "lib/log.h"
#include "paths/paths.h"

namespace manager::install {
namespace {

// Serialises every read-change-write of settings.json inside the process.
std::mutex& settings_lock() {
  // A function-local static is built on first use, and C++ makes that initialisation thread-safe.
  static std::mutex lock;
  return lock;
}

}  // namespace

std::filesystem::path settings_path() {
  return paths::app_dir() / "settings.json";
}

Settings load_settings() {
  auto text = files::read_file(settings_path());
  // Any read or parse failure falls back to an all-default record, so a later change saves those
  // defaults plus the change.
  if (!text) return {};
  auto settings = json::read_text<Settings>(*text);
  if (!settings) return {};
  return std::move(settings).value();
}

std::string settings_text(const Settings& settings) {
  Settings written = settings;
  written.minimise_to_tray.reset();  // the legacy key is dropped at the first save
  return json::pretty(json::to_json(written));
}

Status save_settings(const Settings& settings) {
  const auto path = settings_path();
  // A file that read as the defaults for being unreadable is kept beside the new one, not lost.
  const auto readable = [](std::string_view text) { return json::read_text<Settings>(text).ok(); };
  return files::replace_state_file(path, files::temp_path(path, "json.tmp"), settings_text(settings), readable,
                                   log::target::locations);
}

Status update_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(settings_lock());
  Settings settings = load_settings();
  change(settings);
  return save_settings(settings);
}

bool auto_update_enabled() {
  // Absent means on: auto update, like reporting below, defaults to true.
  return load_settings().auto_update.value_or(true);
}

bool close_to_tray_enabled() {
  const Settings s = load_settings();
  // close_to_tray wins when present; otherwise the older key is used, and without either the
  // answer is off.
  if (s.close_to_tray) return *s.close_to_tray;
  return s.minimise_to_tray.value_or(false);
}

bool reporting_allowed() {
  return load_settings().reporting.value_or(true);
}

bool setup_pending() {
  // Only an explicit true ends setup; absent or false keeps it pending.
  return load_settings().setup_done != true;
}

Status set_tray_setting(bool on) {
  return update_settings([on](Settings& s) { s.close_to_tray = on; });
}

Status mark_setup_done() {
  return update_settings([](Settings& s) { s.setup_done = true; });
}

}  // namespace manager::install
