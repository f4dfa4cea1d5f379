// What a person or the desktop does to the login keyring, for the tests that need a keyring that
// is locked or stopped: gnome-keyring's Secret Service on the session bus of
// scripts/with-session.sh (or on a bus of a test's own, keyring_bus.h), reached over D-Bus.
#pragma once

#include <gio/gio.h>
#include <signal.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace manager::testing {

class KeyringControl {
 public:
  KeyringControl() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    check(error);
  }
  // The same, on the bus at `address`.
  explicit KeyringControl(const std::string& address) {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    check(error);
  }
  ~KeyringControl() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  KeyringControl(const KeyringControl&) = delete;
  KeyringControl& operator=(const KeyringControl&) = delete;

  // Locks the login collection, as the desktop's keyring manager does; no prompt.
  void lock() {
    const char* paths[] = {kLogin, nullptr};
    unref(call(kService, kServiceInterface, "Lock", g_variant_new("(^ao)", paths)));
  }

  // Unlocks it without a prompt, with the password scripts/with-session.sh created it with, through
  // gnome-keyring's own interface for that (the standard Unlock always prompts).
  void unlock() {
    GVariant* opened =
        call(kService, kServiceInterface, "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    static const char kPassword[] = "test-keyring";
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof(kPassword) - 1, 1), "text/plain");
    unref(call(kService, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
               g_variant_new("(o@(oayays))", kLogin, secret)));
    g_variant_unref(output);
    g_variant_unref(opened);
  }

  bool locked() {
    GVariant* answer =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", kLogin, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (answer == nullptr) throw std::runtime_error("the keyring did not say whether it is locked");
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    const bool is_locked = g_variant_get_boolean(value) != 0;
    g_variant_unref(value);
    g_variant_unref(answer);
    return is_locked;
  }

  // How many items a plain search of the Secret Service finds with these attributes, locked ones
  // included, as any other program on the desktop would see them (the bus starts the service when
  // it can).
  std::size_t items(const std::string& service, const std::string& account) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    GVariant* found = call(kService, kServiceInterface, "SearchItems", g_variant_new("(a{ss})", &attributes));
    GVariant* unlocked = nullptr;
    GVariant* locked = nullptr;
    g_variant_get(found, "(@ao@ao)", &unlocked, &locked);
    const std::size_t count = g_variant_n_children(unlocked) + g_variant_n_children(locked);
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(found);
    return count;
  }

  // Whether anything owns the Secret Service's name now (asking the bus only: nothing is started).
  bool running() {
    GVariant* answer =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (answer == nullptr) throw std::runtime_error("the bus did not answer");
    gboolean owned = FALSE;
    g_variant_get(answer, "(b)", &owned);
    g_variant_unref(answer);
    return owned != 0;
  }

  // The process that serves the Secret Service.
  pid_t daemon_pid() {
    GVariant* answer =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (answer == nullptr) throw std::runtime_error("no Secret Service on the bus");
    guint32 pid = 0;
    g_variant_get(answer, "(u)", &pid);
    g_variant_unref(answer);
    return static_cast<pid_t>(pid);
  }

 private:
  static constexpr const char* kService = "/org/freedesktop/secrets";
  static constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
  static constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

  static void check(GError* error) {
    if (error == nullptr) return;
    const std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error(text);
  }
  static void unref(GVariant* v) { g_variant_unref(v); }

  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, interface, method, args,
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    check(error);
    return answer;
  }

  GDBusConnection* bus_ = nullptr;
};

// Stops the keyring's process while it lives (SIGSTOP), as a keyring that stopped answering, and
// lets it go on at its end, also after a failed check.
class StoppedKeyring {
 public:
  explicit StoppedKeyring(pid_t pid) : pid_(pid) {
    if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("could not stop the keyring");
  }
  ~StoppedKeyring() { ::kill(pid_, SIGCONT); }
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;

 private:
  pid_t pid_;
};

}  // namespace manager::testing
