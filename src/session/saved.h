// The saved session's keychain item: a generic password with a fixed service and account whose
// data is the Session as compact JSON.
#pragma once

#include <optional>
#include <string>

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

// The shop refused `token`: ends the session, in memory and in the keychain, only while it still
// holds that token, and answers whether it did. A sign-in that finished while the refusal was on
// its way holds a token of its own and stays. The session's lock is held across the keychain's
// removal, so a sign-in saving meanwhile never has its item removed.
bool end_session_refused(AppState& state, const std::string& token);

}  // namespace manager::session
