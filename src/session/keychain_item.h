// What orders the changes of the saved session's keychain item (session/saved.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "session/sign_out_record.h"

namespace manager::session {

// How a sign-out stands for the user: whether the item is gone, whether the sign-out holds at the
// next start (the item is gone or its record is on disk), and why not, in plain words.
struct SignOutNews {
  bool removed = false;
  bool held = false;
  std::string message;
  bool operator==(const SignOutNews&) const = default;
};

// A keychain call may take as long as the Secret Service takes: a busy bus, or an unlock prompt
// left open for minutes. So the item has a lock of its own, held across each save, update and
// removal, which orders them among themselves; the session in AppState is switched under its own
// lock for an instant only, and the window (which takes only that one) never waits for the
// keychain.
//
// Lock order: this lock first, then the record's (take_record), then `session`, then
// `pending_sign_in`. Neither of the first two is taken while a later one is held, nor on the main
// thread once the window is up.
class KeychainItem {
 public:
  // Held across one keychain call or a few in a row.
  [[nodiscard]] std::unique_lock<std::mutex> take() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      call_probe();
      lock.lock();
    }
    return lock;
  }

  // Called on a thread that finds the lock taken, just before it waits for it: a seam for tests
  // that must know a call has reached the lock while another holds it (no clock tells that).
  void on_wait(std::function<void()> probe) {
    std::lock_guard lock(probe_mutex_);
    on_wait_ = std::move(probe);
  }

  // Counts the sign-outs. Changed and read only under the session's lock. A sign-in whose save
  // began before a sign-out is not made the session held when its save ends: the sign-out is the
  // newer act, and its removal, waiting for this lock, takes the item away again.
  std::uint64_t sign_outs = 0;

  // The token of the sign-in whose save is under way, if any. Changed and read only under the
  // session's lock: a sign-out names it in its record too, since that save may land after the
  // sign-out cleared the session and is then removed with the item it replaced.
  std::optional<std::string> saving;

  // Orders the writes and deletes of the sign-out record among themselves and with the sign-out
  // count; held only across local file calls (a sign-out takes it without this item's lock, so
  // that writing itself down never waits for the keychain).
  [[nodiscard]] std::unique_lock<std::mutex> take_record() { return std::unique_lock(record_mutex_); }

  // The sign-out record on disk as this process wrote or found it; under take_record().
  std::optional<SignOutRecord> record;

  // A sign-out whose record could not be written (a read-only folder, a full disk) and whose
  // removal has not yet worked: it holds only while this process runs, so writing it is tried
  // again on each retry and at quit. Under take_record().
  std::optional<SignOutRecord> unwritten;
  std::optional<std::string> unwritten_failure;  // why, in the system's words

  // How the last sign-out that did not finish stands, as the page is told it (session/saved.h);
  // none once one finished. Under take_record().
  std::optional<SignOutNews> news;

  // A retry of an owed sign-out is running (session::watch_keyring).
  std::atomic<bool> retrying{false};
  std::atomic<bool> again{false};

 private:
  void call_probe() {
    std::function<void()> call;
    {
      std::lock_guard lock(probe_mutex_);
      call = on_wait_;
    }
    if (call) call();
  }

  std::mutex mutex_;
  std::mutex record_mutex_;
  std::mutex probe_mutex_;
  std::function<void()> on_wait_;
};

}  // namespace manager::session
