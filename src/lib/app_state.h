// The one application state, built once at start-up and shared by every command, hook and task
// until the process ends.
//
// Locking rules:
// - Each Guarded field is an ordinary mutex for short sections only; take a copy (the session
//   token, the library items) and let go before any wait.
// - `update_lock`, `migration_lock` and `keychain_item`'s lock are the only locks held across
//   waits. Whoever needs the first two says whether it waits for them or only tries.
// - Where `session` and `pending_sign_in` are both held, `session` is taken first.
// - `keychain_item`'s lock is held across the keychain's calls for the saved session, so no command
//   that answers on the main thread takes it; where it is held with `session` (and
//   `pending_sign_in`), it is taken first (session/keychain_item.h).
// - The three flags are plain atomics; nothing else is ordered by them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "install/background/apps_state.h"
#include "install/feed/feed_cache.h"
#include "lib/guarded.h"
#include "report/report_state.h"
#include "session/keychain_item.h"
#include "session/session.h"
#include "shop/http_client.h"
#include "shop/records.h"
#include "update/status.h"

namespace manager {

namespace platform {
class Keychain;
}

// The cancel flag that a running install and `install_cancel` share.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct AppState {
  AppState(std::string base, shop::HttpClient api, shop::HttpClient download)
      : base_url(std::move(base)), http_client(std::move(api)), download_client(std::move(download)) {}

  const std::string base_url;
  const shop::HttpClient http_client;
  const shop::HttpClient download_client;
  // The keychain that holds the saved session (start-up's; it outlives the state).
  platform::Keychain* keychain = nullptr;
  // Set by start-up before the state is shared: the shop is the sample shop (the sample build).
  bool fixtures = false;
  Guarded<std::optional<session::PendingSignIn>> pending_sign_in;
  // The session held. Its lock is held for an instant only, never across a keychain call: the
  // item's own lock orders those (session/saved.h).
  Guarded<std::optional<session::Session>> session;
  session::KeychainItem keychain_item;
  Guarded<std::optional<shop::Library>> library_cache;
  // Product slug to the cancel flag of the install, uninstall or background install running for it.
  Guarded<std::map<std::string, CancelFlag>> in_progress;
  // Product slug to the folder the user chose for a program.
  Guarded<std::map<std::string, std::string>> app_folders;
  std::timed_mutex update_lock;
  Guarded<update::UpdateStatus> update_status;
  Guarded<install::AppsState> apps_state;
  Guarded<std::map<std::string, install::FeedCacheEntry>> feed_cache;
  Guarded<report::ReportState> report_state;
  std::timed_mutex migration_lock;
  std::atomic<bool> tray_on{false};
  // The main window was hidden by a close or by a start at login into the tray.
  std::atomic<bool> kept_hidden{false};
  std::atomic<bool> quitting{false};
};

}  // namespace manager
