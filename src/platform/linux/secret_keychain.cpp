// The keychain over the Secret Service (libsecret): each item is a password with the attributes
// "service" and "account", in the default collection (the login keyring).
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/keychain.h"

namespace manager::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"vada.vovovevad.evereva.GenericPassword",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

struct TableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableFree>;

struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueFree>;

constexpr const char* kLocked = "the keyring is locked and was not unlocked";
constexpr const char* kKept = "the keyring kept the item";

KeychainAnswer failed(const ErrorPtr& error) {
  return {KeychainStatus::Failed, {}, error ? error->message : "the keyring did not answer"};
}

// The items with these attributes in any collection, locked or not, as the keyring answers a
// search. With `unlock`, the keyring is asked to unlock the ones that are locked (it may prompt the
// user); an item it leaves locked is still in the answer, so "none found" means none is there.
struct Found {
  ItemsPtr items;
  ErrorPtr error;
};
Found search(const std::string& service, const std::string& account, int flags) {
  TablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(nullptr, schema(), attributes.get(),
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags), nullptr, &raw);
  return {ItemsPtr(items), ErrorPtr(raw)};
}

class SecretKeychain final : public Keychain {
 public:
  // The password calls of libsecret cannot be used to read or remove: for an item in a locked
  // collection whose unlock is refused or dismissed they answer "nothing there" without an error,
  // which would read a kept sign-in as gone.
  KeychainAnswer read(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    const Found found = search(s, a, SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    if (found.error) return failed(found.error);
    if (!found.items) return {KeychainStatus::ItemNotFound, {}, {}};
    auto* item = static_cast<SecretItem*>(found.items->data);
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return {KeychainStatus::Failed, {}, kLocked};
    const gchar* text = secret_value_get_text(value.get());
    if (text == nullptr) return {KeychainStatus::Failed, {}, "the item does not hold text"};
    return {KeychainStatus::Success, std::string(text), {}};
  }

  KeychainAnswer add(std::string_view service, std::string_view account, std::string_view data) override {
    auto existing = read(service, account);
    if (existing.status == KeychainStatus::Success) return {KeychainStatus::DuplicateItem, {}, {}};
    if (existing.status == KeychainStatus::Failed) return existing;
    return store(service, account, data);
  }

  KeychainAnswer update(std::string_view service, std::string_view account, std::string_view data) override {
    auto existing = read(service, account);
    if (existing.status != KeychainStatus::Success) return existing;
    return store(service, account, data);
  }

  // ItemNotFound only when no such item is there at all; an item that stays (its collection locked
  // and not unlocked, or a keyring that answers yet keeps it) is a failure.
  KeychainAnswer remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    const Found found = search(s, a, SECRET_SEARCH_UNLOCK);
    if (found.error) return failed(found.error);
    if (!found.items) return {KeychainStatus::ItemNotFound, {}, {}};
    bool locked = false;
    for (GList* l = found.items.get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      GError* raw = nullptr;
      secret_item_delete_sync(item, nullptr, &raw);
      ErrorPtr error(raw);
      if (error) return failed(error);
    }
    // Looked for again without unlocking: what the keyring answered is not taken on trust.
    const Found left = search(s, a, 0);
    if (left.error) return failed(left.error);
    if (left.items) return {KeychainStatus::Failed, {}, locked ? kLocked : kKept};
    return {KeychainStatus::Success, {}, {}};
  }

 private:
  static KeychainAnswer store(std::string_view service, std::string_view account, std::string_view data) {
    const std::string s(service), a(account), d(data);
    GError* raw = nullptr;
    const std::string label = s + " (" + a + ")";
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), d.c_str(), nullptr, &raw, "service",
                               s.c_str(), "account", a.c_str(), nullptr);
    ErrorPtr error(raw);
    if (error) return failed(error);
    return {KeychainStatus::Success, {}, {}};
  }
};

}  // namespace

std::unique_ptr<Keychain> make_system_keychain() {
  return std::make_unique<SecretKeychain>();
}

}  // namespace manager::platform
