// The keychain over the Secret Service (libsecret): each item is a password with the attributes
// "service" and "account", in the default collection (the login keyring).
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain.h"

namespace manager::platform {
namespace {

// The item's schema: its name, and the two attributes that find it.
constexpr SecretSchema make_schema(SecretSchemaFlags flags) {
  return {"vada.vovovevad.evereva.GenericPassword",
          flags,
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
}

// How the item is stored: the schema's name goes with it as the attribute "xdg:schema".
const SecretSchema* schema() {
  static const SecretSchema s = make_schema(SECRET_SCHEMA_NONE);
  return &s;
}

// How the item is looked for: by service and account alone. gnome-keyring does not match
// "xdg:schema" in a collection it loaded locked from its file (as at every log-in, and whenever the
// bus starts it again), so a search that names the schema finds nothing there and would read a
// kept sign-in as gone.
const SecretSchema* search_schema() {
  static const SecretSchema s = make_schema(SECRET_SCHEMA_DONT_MATCH_NAME);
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

struct ObjectFree {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectFree>;
using BusPtr = std::unique_ptr<GDBusConnection, ObjectFree>;

struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantFree>;

struct TextFree {
  void operator()(gchar* t) const { g_free(t); }
};
using TextPtr = std::unique_ptr<gchar, TextFree>;

// What the user is told; the bus's own texts ("Timeout was reached", "GDBus.Error:...") go to the
// log through `detail`.
constexpr const char* kLocked = "the keyring is locked";
constexpr const char* kKept = "the keyring kept the item";
constexpr const char* kNotAnswering = "the keyring is not answering";
constexpr const char* kStopped = "the keyring has stopped";
constexpr const char* kFailed = "the keyring failed";

constexpr const char* kBusName = "org.freedesktop.secrets";

// A call is made on at most this many connections in a row: one whose service left or was
// replaced gives way to a new one, and a service restarted by the bus is asked on the second.
constexpr int kConnections = 3;

// What a failure means: its words, the fault behind them, and whether the connection it came
// through is spent (its service left the bus, or knows nothing of the session and objects this
// connection holds), so that a new connection may answer. A service that did not answer in time
// is not asked again (that would double a wait of minutes), nor is a locked one (that would prompt
// twice).
struct Meaning {
  const char* words;
  KeychainFault fault;
  bool renew;
};
struct KnownError {
  GQuark domain;
  gint code;
  Meaning meaning;
};
const std::vector<KnownError>& known_errors() {
  static const std::vector<KnownError> table = {
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, {kNotAnswering, KeychainFault::NotAnswering, false}},
      {G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT, {kNotAnswering, KeychainFault::NotAnswering, false}},
      {G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT, {kNotAnswering, KeychainFault::NotAnswering, false}},
      // The bus's answer for a call whose service ended before it answered.
      {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, {kNotAnswering, KeychainFault::NotAnswering, true}},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, {kStopped, KeychainFault::Stopped, true}},
      {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, {kStopped, KeychainFault::Stopped, true}},
      {G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED, {kStopped, KeychainFault::Stopped, true}},
      {G_IO_ERROR, G_IO_ERROR_CLOSED, {kStopped, KeychainFault::Stopped, true}},
      {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, {kLocked, KeychainFault::Locked, false}},
      {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, {kFailed, KeychainFault::Failed, true}},
  };
  return table;
}

Meaning meaning_of(const GError* error) {
  if (error == nullptr) return {kNotAnswering, KeychainFault::NotAnswering, false};
  for (const auto& known : known_errors()) {
    if (g_error_matches(error, known.domain, known.code)) return known.meaning;
  }
  // Any other error of the bus, or one the service sent that GIO has no name for (a session it no
  // longer knows), is one a new connection may not meet.
  const bool from_the_bus = error->domain == G_DBUS_ERROR || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR);
  return {kFailed, KeychainFault::Failed, from_the_bus};
}

TablePtr attributes_of(const std::string& service, const std::string& account) {
  TablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return attributes;
}

// The items with these attributes in any collection, locked or not, as the keyring answers a
// search. With `unlock`, the keyring is asked to unlock the ones that are locked (it may prompt the
// user); an item it leaves locked is still in the answer, so "none found" means none is there.
struct Found {
  ItemsPtr items;
  ErrorPtr error;
};
Found find_items(SecretService* service, const std::string& name, const std::string& account, int flags) {
  const TablePtr attributes = attributes_of(name, account);
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(service, search_schema(), attributes.get(),
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags), nullptr, &raw);
  return {ItemsPtr(items), ErrorPtr(raw)};
}

// The unique bus name that owns the Secret Service's name now; empty when none does.
std::string name_owner_now() {
  GError* raw = nullptr;
  BusPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (!bus) return {};
  VariantPtr answer(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kBusName),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  error.reset(raw);
  if (!answer) return {};
  const gchar* owner = nullptr;
  g_variant_get(answer.get(), "(&s)", &owner);
  return owner;
}

// The unique bus name that `service` sends its calls to; empty when it has none.
std::string owner_of(SecretService* service) {
  const TextPtr owner(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service)));
  return owner ? std::string(owner.get()) : std::string();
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
    // gone counts, not its presence when the watch begins. Either way the connection made to the
    // one before is spent.
    watcher_ = g_bus_watch_name_on_connection(
        bus_, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          auto* keychain = static_cast<SecretKeychain*>(self);
          keychain->spent_ = true;
          if (keychain->gone_.exchange(false)) keychain->became_usable();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* keychain = static_cast<SecretKeychain*>(self);
          keychain->spent_ = true;
          keychain->gone_ = true;
        },
        this, nullptr);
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
    return ask([&](SecretService* on) { return read_on(on, s, a); });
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
    return ask([&](SecretService* on) { return remove_on(on, s, a); });
  }

 private:
  // One call on one connection: its answer, and whether that connection is spent.
  struct Try {
    KeychainAnswer answer;
    bool renew = false;
  };

  // Makes `call` on the connection held, and on a new one when that one's service left, was
  // replaced or did not know what the connection held. An answer counts only when the service it
  // was made on still owns the Secret Service's name after it: a search that found nothing on a
  // keyring that was replaced meanwhile says nothing of the one there now.
  KeychainAnswer ask(const std::function<Try(SecretService*)>& call) {
    KeychainAnswer last{
        KeychainStatus::Failed, {}, kStopped, "the keyring was replaced while it was asked", KeychainFault::Stopped};
    for (int round = 0; round < kConnections; ++round) {
      Connection connection = connect();
      if (!connection.service) {
        last = failed(connection.error);
        if (meaning_of(connection.error.get()).renew) continue;
        return last;
      }
      Try tried = call(connection.service.get());
      const bool replaced = connection.owner.empty() || owner_of(connection.service.get()) != connection.owner ||
                            name_owner_now() != connection.owner;
      if (tried.renew || replaced) {
        drop(connection.service.get());
        if (tried.renew) last = std::move(tried.answer);
        continue;
      }
      return std::move(tried.answer);
    }
    return last;
  }

  Try read_on(SecretService* on, const std::string& s, const std::string& a) {
    const Found found = find_items(on, s, a, SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    if (found.error) return failure(found.error);
    if (!found.items) return {{KeychainStatus::ItemNotFound, {}, {}, {}}};
    bool unloaded = false;
    for (GList* l = found.items.get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) continue;
      ValuePtr value(secret_item_get_secret(item));
      if (!value) {
        unloaded = true;
        continue;
      }
      const gchar* text = secret_value_get_text(value.get());
      if (text == nullptr) return {{KeychainStatus::Failed, {}, "the item does not hold text", {}}};
      return {{KeychainStatus::Success, std::string(text), {}, {}}};
    }
    // An unlocked item whose secret did not come was asked for through a session that the service
    // does not know (one made with a keyring that has since been replaced).
    if (unloaded) {
      return {{KeychainStatus::Failed, {}, kFailed, "the item's secret was not loaded", KeychainFault::Failed}, true};
    }
    return {{KeychainStatus::Failed, {}, kLocked, "the item is locked", KeychainFault::Locked}};
  }

  Try remove_on(SecretService* on, const std::string& s, const std::string& a) {
    const Found found = find_items(on, s, a, SECRET_SEARCH_UNLOCK);
    if (found.error) return failure(found.error);
    if (!found.items) return {{KeychainStatus::ItemNotFound, {}, {}, {}}};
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
      if (error) return failure(error);
    }
    // Looked for again without unlocking: what the keyring answered is not taken on trust.
    const Found left = find_items(on, s, a, 0);
    if (left.error) return failure(left.error);
    if (left.items) {
      return {{KeychainStatus::Failed,
               {},
               locked ? kLocked : kKept,
               "the item is still there",
               locked ? KeychainFault::Locked : KeychainFault::Failed}};
    }
    return {{KeychainStatus::Success, {}, {}, {}}};
  }

  KeychainAnswer store(std::string_view service, std::string_view account, std::string_view data) {
    const std::string s(service), a(account), d(data);
    const std::string label = s + " (" + a + ")";
    return ask([&](SecretService* on) -> Try {
      const TablePtr attributes = attributes_of(s, a);
      const ValuePtr value(secret_value_new(d.data(), static_cast<gssize>(d.size()), "text/plain"));
      GError* raw = nullptr;
      secret_service_store_sync(on, schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                nullptr, &raw);
      ErrorPtr error(raw);
      if (error) return failure(error);
      return {{KeychainStatus::Success, {}, {}, {}}};
    });
  }

  // The connection to the Secret Service that calls are made on, with the unique bus name it
  // sends them to. A new one is made when there is none, or when the name's owner changed since
  // (heard by the watch); making it starts the service when the bus can.
  struct Connection {
    ServicePtr service;
    std::string owner;
    ErrorPtr error;
  };
  Connection connect() {
    std::lock_guard lock(connection_mutex_);
    if (spent_.exchange(false)) service_.reset();
    if (!service_) {
      GError* raw = nullptr;
      SecretService* made = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &raw);
      ErrorPtr error(raw);
      if (made == nullptr) return {nullptr, {}, std::move(error)};
      service_.reset(made);
      owner_ = owner_of(made);
    }
    return {ServicePtr(static_cast<SecretService*>(g_object_ref(service_.get()))), owner_, nullptr};
  }

  // Lets go of `spent` when it is still the connection held; the next call makes a new one.
  void drop(SecretService* spent) {
    std::lock_guard lock(connection_mutex_);
    if (service_.get() == spent) service_.reset();
  }

  Try failure(const ErrorPtr& error) { return {failed(error), meaning_of(error.get()).renew}; }

  // The failure in plain words, with the bus's own text beside it. A keyring that did not answer
  // (a stalled process) is asked once more with no time limit: its answer, whenever it comes, says
  // that it answers again.
  KeychainAnswer failed(const ErrorPtr& error) {
    const Meaning meaning = meaning_of(error.get());
    if (meaning.fault == KeychainFault::NotAnswering && !meaning.renew) await_answer();
    return {
        KeychainStatus::Failed, {}, meaning.words, error ? error->message : "no answer and no error", meaning.fault};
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

  std::mutex mutex_;
  std::function<void()> usable_;
  GDBusConnection* bus_ = nullptr;
  guint watcher_ = 0;
  std::vector<guint> subscriptions_;
  std::atomic<bool> gone_{false};
  std::atomic<bool> awaiting_{false};

  // Held only to take or replace the connection, never across a call on it, and never on the main
  // thread: the watch marks the connection spent instead.
  std::mutex connection_mutex_;
  ServicePtr service_;
  std::string owner_;
  std::atomic<bool> spent_{false};
};

}  // namespace

std::unique_ptr<Keychain> make_system_keychain() {
  return std::make_unique<SecretKeychain>();
}

}  // namespace manager::platform
