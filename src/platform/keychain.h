// Generic-password items in the user's keychain, keyed by service and account. The answers keep
// the meanings the Manager relies on: the item exists, the item does not exist, or some other
// failure with the keychain's own text. "Does not exist" is only ever the answer of the keychain
// that serves the user now: one that could not be asked, or that was replaced while it was asked,
// fails instead.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace manager::platform {

enum class KeychainStatus {
  Success,
  ItemNotFound,
  DuplicateItem,
  Failed,
};

// Why a call failed, as far as what a person can do about it goes.
enum class KeychainFault {
  Locked,        // the item's collection is locked and was not unlocked: a person can unlock it
  Stopped,       // no keychain service is there to ask: it comes back by itself or at the next log-in
  NotAnswering,  // the service is there but gave no answer
  Failed,        // anything else
};

struct KeychainAnswer {
  KeychainStatus status = KeychainStatus::Failed;
  std::string data;     // the item's data when status is Success (for a read)
  std::string message;  // when status is Failed: in plain words, fit to show ("the keyring is locked")
  std::string detail;   // when status is Failed: the keychain's or the bus's own text, for the log
  KeychainFault fault = KeychainFault::Failed;  // when status is Failed
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual KeychainAnswer read(std::string_view service, std::string_view account) = 0;
  // Adds a new item; DuplicateItem when one exists.
  virtual KeychainAnswer add(std::string_view service, std::string_view account, std::string_view data) = 0;
  // Replaces the data of an existing item; ItemNotFound when there is none.
  virtual KeychainAnswer update(std::string_view service, std::string_view account, std::string_view data) = 0;
  virtual KeychainAnswer remove(std::string_view service, std::string_view account) = 0;

  // Calls `usable` on the main thread (the default main context, which the caller runs) each time
  // the keychain may have become usable after failing: a collection was unlocked, the service came
  // back on the bus, or a service that did not answer answers again. Called on the main thread,
  // once; a keychain that cannot fail that way never calls it.
  virtual void watch(std::function<void()> usable) { (void)usable; }
};

// A keychain that lives in memory and starts empty (tests, the harness's default).
class MemoryKeychain final : public Keychain {
 public:
  KeychainAnswer read(std::string_view service, std::string_view account) override;
  KeychainAnswer add(std::string_view service, std::string_view account, std::string_view data) override;
  KeychainAnswer update(std::string_view service, std::string_view account, std::string_view data) override;
  KeychainAnswer remove(std::string_view service, std::string_view account) override;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// The user's login keyring through the Secret Service (libsecret). Fails with the service's text
// when no Secret Service answers on the session bus. Each call is made on the service that owns the
// Secret Service's bus name when it ends; a service that left or was replaced meanwhile is asked
// again through a new connection.
std::unique_ptr<Keychain> make_system_keychain();

}  // namespace manager::platform
