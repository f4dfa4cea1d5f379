// The keychain over the Secret Service (libsecret): each item is a password with the attributes
// "service" and "account", in the default collection (the login keyring).
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// What the user is told; the bus's own texts ("Timeout was reached", "GDBus.Error:...") go to the
// log through `detail`.
constexpr const char* kLocked = "the keyring is locked";
constexpr const char* kKept = "the keyring kept the item";
constexpr const char* kNotAnswering = "the keyring is not answering";
constexpr const char* kStopped = "the keyring has stopped";
constexpr const char* kFailed = "the keyring failed";

constexpr const char* kBusName = "org.freedesktop.secrets";

struct Meaning {
  GQuark domain;
  gint code;
  const char* words;
};
const std::vector<Meaning>& meanings() {
  static const std::vector<Meaning> table = {
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, kNotAnswering},      {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, kNotAnswering},
      {G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT, kNotAnswering},    {G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT, kNotAnswering},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, kStopped}, {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, kStopped},
      {G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED, kStopped},    {G_IO_ERROR, G_IO_ERROR_CLOSED, kStopped},
      {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, kLocked},
  };
  return table;
}

const char* plain_words(const GError* error) {
  if (error == nullptr) return kNotAnswering;
  for (const auto& meaning : meanings()) {
    if (g_error_matches(error, meaning.domain, meaning.code)) return meaning.words;
  }
  return kFailed;
}

// The items with these attributes in any collection, locked or not, as the keyring answers a
// search. With `unlock`, the keyring is asked to unlock the ones that are locked (it may prompt the
// user); an item it leaves locked is still in the answer, so "none found" means none is there.
struct Found {
  ItemsPtr items;
  ErrorPtr error;
};
Found find_items(const std::string& service, const std::string& account, int flags) {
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
  SecretKeychain() = default;
  SecretKeychain(const SecretKeychain&) = delete;
  SecretKeychain& operator=(const SecretKeychain&) = delete;
  ~SecretKeychain() override {
    if (watcher_ != 0) g_bus_unwatch_name(watcher_);
    if (bus_ != nullptr) {
      for (const guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
      g_object_unref(bus_);
    }
  }

  void watch(std::function<void()> usable) override {
    {
      std::lock_guard lock(mutex_);
      usable_ = std::move(usable);
    }
    GError* raw = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (bus_ == nullptr) return;
    // The service leaving and coming back (a keyring restarted): only a return after it was seen
    // gone counts, not its presence when the watch begins.
    watcher_ = g_bus_watch_name_on_connection(
        bus_, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          auto* keychain = static_cast<SecretKeychain*>(self);
          if (keychain->gone_.exchange(false)) keychain->became_usable();
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<SecretKeychain*>(self)->gone_ = true; }, this,
        nullptr);
    // A collection unlocked: the Secret Service tells of it by the collection's Locked property
    // and by CollectionChanged. Any sender is heard: a stray signal costs one more try, nothing else.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr,
        "org.freedesktop.Secret.Collection", G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
          static_cast<SecretKeychain*>(self)->became_usable();
        },
        this, nullptr));
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.freedesktop.Secret.Service", "CollectionChanged", "/org/freedesktop/secrets", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
          static_cast<SecretKeychain*>(self)->became_usable();
        },
        this, nullptr));
  }

  // The password calls of libsecret cannot be used to read or remove: for an item in a locked
  // collection whose unlock is refused or dismissed they answer "nothing there" without an error,
  // which would read a kept sign-in as gone.
  KeychainAnswer read(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    const Found found = find_items(s, a, SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    if (found.error) return failed(found.error);
    if (!found.items) return {KeychainStatus::ItemNotFound, {}, {}, {}};
    auto* item = static_cast<SecretItem*>(found.items->data);
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return {KeychainStatus::Failed, {}, kLocked, "the item's secret was not loaded"};
    const gchar* text = secret_value_get_text(value.get());
    if (text == nullptr) return {KeychainStatus::Failed, {}, "the item does not hold text", {}};
    return {KeychainStatus::Success, std::string(text), {}, {}};
  }

  KeychainAnswer add(std::string_view service, std::string_view account, std::string_view data) override {
    auto existing = read(service, account);
    if (existing.status == KeychainStatus::Success) return {KeychainStatus::DuplicateItem, {}, {}, {}};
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
    const Found found = find_items(s, a, SECRET_SEARCH_UNLOCK);
    if (found.error) return failed(found.error);
    if (!found.items) return {KeychainStatus::ItemNotFound, {}, {}, {}};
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
    const Found left = find_items(s, a, 0);
    if (left.error) return failed(left.error);
    if (left.items) return {KeychainStatus::Failed, {}, locked ? kLocked : kKept, "the item is still there"};
    return {KeychainStatus::Success, {}, {}, {}};
  }

 private:
  // The failure in plain words, with the bus's own text beside it. A keyring that did not answer
  // (a stalled process) is asked once more with no time limit: its answer, whenever it comes, says
  // that it answers again.
  KeychainAnswer failed(const ErrorPtr& error) {
    const char* words = plain_words(error.get());
    if (words == kNotAnswering) await_answer();
    return {KeychainStatus::Failed, {}, words, error ? error->message : "no answer and no error"};
  }

  void await_answer() {
    if (bus_ == nullptr || awaiting_.exchange(true)) return;
    // The answer is dispatched on the default main context (this thread pushes none of its own
    // outside a libsecret call).
    g_dbus_connection_call(
        bus_, kBusName, "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          auto* keychain = static_cast<SecretKeychain*>(self);
          GError* raw = nullptr;
          GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
          ErrorPtr error(raw);
          keychain->awaiting_ = false;
          if (answer == nullptr) return;  // gone: its return is heard by the name watch
          g_variant_unref(answer);
          keychain->became_usable();
        },
        this);
  }

  void became_usable() {
    std::function<void()> call;
    {
      std::lock_guard lock(mutex_);
      call = usable_;
    }
    if (call) call();
  }

  KeychainAnswer store(std::string_view service, std::string_view account, std::string_view data) {
    const std::string s(service), a(account), d(data);
    GError* raw = nullptr;
    const std::string label = s + " (" + a + ")";
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), d.c_str(), nullptr, &raw, "service",
                               s.c_str(), "account", a.c_str(), nullptr);
    ErrorPtr error(raw);
    if (error) return failed(error);
    return {KeychainStatus::Success, {}, {}, {}};
  }

  std::mutex mutex_;
  std::function<void()> usable_;
  GDBusConnection* bus_ = nullptr;
  guint watcher_ = 0;
  std::vector<guint> subscriptions_;
  std::atomic<bool> gone_{false};
  std::atomic<bool> awaiting_{false};
};

}  // namespace

std::unique_ptr<Keychain> make_system_keychain() {
  return std::make_unique<SecretKeychain>();
}

}  // namespace manager::platform
