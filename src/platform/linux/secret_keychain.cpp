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

struct SecretFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using SecretPtr = std::unique_ptr<gchar, SecretFree>;

KeychainAnswer failed(const ErrorPtr& error) {
  return {KeychainStatus::Failed, {}, error ? error->message : "the keyring did not answer"};
}

class SecretKeychain final : public Keychain {
 public:
  KeychainAnswer read(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* raw = nullptr;
    SecretPtr secret(
        secret_password_lookup_sync(schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(), nullptr));
    ErrorPtr error(raw);
    if (error) return failed(error);
    if (!secret) return {KeychainStatus::ItemNotFound, {}, {}};
    return {KeychainStatus::Success, std::string(secret.get()), {}};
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

  KeychainAnswer remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* raw = nullptr;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(), nullptr);
    ErrorPtr error(raw);
    if (error) return failed(error);
    if (!removed) return {KeychainStatus::ItemNotFound, {}, {}};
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
