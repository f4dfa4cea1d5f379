// The saved session's keychain item: a generic password with a fixed service and account whose
// data is the Session as compact JSON.
#pragma once

#include <optional>

#include "json/result.h"
#include "platform/keychain.h"
#include "session/session.h"

namespace manager {
struct AppState;
}

namespace manager::session {

inline constexpr const char* kKeychainService = "vada.vovovevad.evereva.session";
inline constexpr const char* kKeychainAccount = "shop";

// The keychain start-up handed to the state.
platform::Keychain& keychain_of(AppState& state);

// The saved session, or none: a missing item, any other keychain answer and data that is not a
// Session all mean signed out. Nothing is logged.
std::optional<Session> load_saved_session(platform::Keychain& keychain);

// Writes the item: added, or its data replaced when it exists. The failure is "could not save the
// sign-in to Keychain: {}" with the keychain's answer.
Status save_session(platform::Keychain& keychain, const Session& session);

// Removes the item. Never fails: a keychain that refuses is logged as a warning; an item that is
// already gone is no failure.
void delete_saved_session(platform::Keychain& keychain);

}  // namespace manager::session
