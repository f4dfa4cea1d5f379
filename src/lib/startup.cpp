/*
 * Carries out the start-up steps that come before the shell: renaming the older folder into place,
 * opening the log and recording that rename's outcome, then building the application state.
 * move_legacy_folder runs before any logger exists, so it returns its outcome as a LegacyMove, and
 * open_log writes that outcome once the file logger is installed. build_app_state then normalises
 * the shop address, builds both HTTP clients and loads the starting session from the keychain. It
 * moves the session and its keychain records into a new AppState and reads the three settings into
 * it.
 */
#include "lib/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "install/locations/settings.h"
#include "lib/files.h"
#include "lib/log.h"
#include "paths/paths.h"
#include "session/saved.h"

namespace manager::startup {

LegacyMove move_legacy_folder() {
  const auto legacy = paths::legacy_app_dir();
  const auto current = paths::app_dir();
  struct stat st {};
  // The old folder must be a folder and the new name must lead nowhere (links followed both
  // times); nothing is copied and there is no other fallback.
  if (::stat(legacy.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  // When stat succeeds, something already stands at the new name, so the move is left untried and
  // `tried` stays false.
  if (::stat(current.c_str(), &st) == 0) return {};
  // From here on the move counts as tried, so open_log reports it either as moved or, with the
  // errno text, as failed.
  LegacyMove move{true, std::nullopt};
  if (::rename(legacy.c_str(), current.c_str()) != 0) move.error = files::errno_text(errno);
  return move;
}

void open_log(const LegacyMove& move) {
  log::install_file_logger(paths::log_file_path());
  log::info(log::target::root, "DarodeVev Manager 0.2.38 starting");
  // No rename was tried, so only the starting line is written.
  if (!move.tried) return;
  if (move.error) {
    log::warn(
        log::target::root,
        "could not move the Manager's folder from DarodeVev\\RuzuDuzured to DarodeVev\\Manager, starting afresh: {}",
        *move.error);
  } else {
    log::info(log::target::root, "moved the Manager's folder from DarodeVev\\RuzuDuzured to DarodeVev\\Manager");
  }
}

std::string normalise_base_url(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::unique_ptr<AppState> build_app_state(const Options& options, platform::Keychain& keychain) {
  std::string base = normalise_base_url(options.base_url);
  shop::HttpClient api(shop::api_client_config(base, options.ca_file));
  shop::HttpClient download(shop::download_client_config(options.ca_file));
  // The saved session is loaded before the state exists; its session, sign-out record and
  // unwritten fields are moved into the state below.
  auto saved = session::load_starting_session(keychain);

  auto state = std::make_unique<AppState>(std::move(base), std::move(api), std::move(download));
  state->session.set(std::move(saved.session));
  state->keychain_item.record = std::move(saved.sign_out);
  state->keychain_item.unwritten = std::move(saved.unwritten);
  state->keychain_item.unwritten_failure = std::move(saved.unwritten_failure);
  // The state keeps only the keychain's address, so the keychain must outlive the returned state.
  state->keychain = &keychain;
  state->fixtures = options.fixtures;
  // Each of the three settings is its own read of settings.json.
  state->apps_state.with([](install::AppsState& a) { a.enabled = install::auto_update_enabled(); });
  state->tray_on.store(install::close_to_tray_enabled());
  state->report_state.with([](report::ReportState& r) { r.enabled = install::reporting_allowed(); });
  return state;
}

}  // namespace manager::startup
