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

// Saves `session` to the keychain and makes it the session held, as one step under the session's
// lock. A refusal of the token held before is decided under that same lock, so it sees either the
// old session (and removes the old item before this one is written) or this one (and removes
// nothing). On failure the session held stays as it was. Takes only the session's lock.
Status replace_session(AppState& state, Session session);

// What the shop's refusal of a token did to the session.
enum class Refusal {
  Ended,     // the session held that token: it is gone, in memory and in the keychain
  Replaced,  // a newer sign-in holds another token; it stays as it is
  NoneHeld,  // there was no session left to end
};

// The shop refused `token`: ends the session, in memory and in the keychain, only while it still
// holds that token. The session's lock is held across the keychain's removal, so a sign-in saving
// meanwhile (replace_session) never has its item removed.
Refusal end_session_refused(AppState& state, const std::string& token);

}  // namespace manager::session
