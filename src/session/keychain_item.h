// What orders the changes of the saved session's keychain item (session/saved.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.h"
#include "session/sign_out_record.h"

namespace manager::session {

// How a sign-out that is not finished stands for the user, each fact on its own so that what the
// user is told follows from them: whether the item is gone (`removed`); whether the sign-out holds
// at the next start (`held`: the item is gone or a record that ends it is on disk); why the
// keychain kept the item (`keyring`, none while its removal has not been tried); why the record
// could not be written (`unsaved`); and the record that can be neither read nor replaced, which
// ends every sign-in at the next start until it is removed (`stuck`). `message` says it in plain
// words, for the log and the command's answer.
struct SignOutNews {
  bool removed = false;
  bool held = false;
  std::string message;
  std::optional<platform::KeychainFault> keyring;
  std::optional<std::string> unsaved;
  std::optional<std::string> stuck;
  bool operator==(const SignOutNews&) const = default;
};

// The last try to remove what a sign-out owes now.
struct RemovalTry {
  bool done = false;
  platform::KeychainFault fault = platform::KeychainFault::Failed;  // when not done
  std::string failure;                                              // when not done, in plain words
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

  // The last try to remove what is owed (`unwritten`, else `record`), none when it has not been
  // tried since that last changed. Under take_record().
  std::optional<RemovalTry> removal;

  // The news the page was told last (session/saved.h); none when it was told nothing is owed.
  // Under take_record().
  std::optional<SignOutNews> told;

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
