/*
 * Keeps keychain items in memory in a map keyed by the (service, account) pair. Each call holds
 * the mutex, so calls from different threads run one at a time.
 */
#include "platform/keychain.h"

namespace manager::platform {

KeychainAnswer MemoryKeychain::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  const auto it = items_.find({std::string(service), std::string(account)});
  // Never answers Failed: a missing pair is ItemNotFound, and the data, message and detail stay
  // empty.
  if (it == items_.end()) return {KeychainStatus::ItemNotFound, {}, {}, {}};
  return {KeychainStatus::Success, it->second, {}, {}};
}

KeychainAnswer MemoryKeychain::add(std::string_view service, std::string_view account, std::string_view data) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing item as it is, so adding the same pair twice keeps the first
  // data and answers DuplicateItem.
  const auto [it, added] = items_.try_emplace({std::string(service), std::string(account)}, data);
  if (!added) return {KeychainStatus::DuplicateItem, {}, {}, {}};
  return {KeychainStatus::Success, {}, {}, {}};
}

KeychainAnswer MemoryKeychain::update(std::string_view service, std::string_view account, std::string_view data) {
  std::lock_guard lock(mutex_);
  const auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return {KeychainStatus::ItemNotFound, {}, {}, {}};
  it->second = data;
  return {KeychainStatus::Success, {}, {}, {}};
}

KeychainAnswer MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  // erase returns how many items it removed, which is 0 or 1 for a unique key.
  if (items_.erase({std::string(service), std::string(account)}) == 0)
    return {KeychainStatus::ItemNotFound, {}, {}, {}};
  return {KeychainStatus::Success, {}, {}, {}};
}

}  // namespace manager::platform
