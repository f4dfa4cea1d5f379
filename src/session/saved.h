// The saved session's keychain item: a generic password with a fixed service and account whose
// data is the Session as compact JSON.
#pragma once

#include <optional>

#include "platform/keychain.h"
#include "session/session.h"

namespace manager::session {

inline constexpr const char* kKeychainService = "vada.vovovevad.evereva.session";
inline constexpr const char* kKeychainAccount = "shop";

// The saved session, or none: a missing item, any other keychain answer and data that is not a
// Session all mean signed out. Nothing is logged.
std::optional<Session> load_saved_session(platform::Keychain& keychain);

}  // namespace manager::session
