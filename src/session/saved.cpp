#include "session/saved.h"

namespace manager::session {

std::optional<Session> load_saved_session(platform::Keychain& keychain) {
  const auto answer = keychain.read(kKeychainService, kKeychainAccount);
  if (answer.status != platform::KeychainStatus::Success) return std::nullopt;
  auto saved = json::read_text<Session>(answer.data);
  if (!saved) return std::nullopt;
  return std::move(saved).value();
}

}  // namespace manager::session
