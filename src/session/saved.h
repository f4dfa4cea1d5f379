// The saved session's keychain item: a generic password with a fixed service and account whose
// data is the Session as compact JSON.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "json/result.h"
#include "platform/keychain.h"
#include "session/keychain_item.h"
#include "session/session.h"
#include "session/sign_out_record.h"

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

// What a start holds: the saved session, unless a sign-out under way (its record) ends it; then
// the record, whose removal start-up owes (finish_sign_out on a worker). A record that does not end
// the sign-in the item holds is one a later sign-in outdated: it is deleted and that sign-in used.
// A record that could not be read is honoured once: it ends the sign-in the item holds now, and is
// set aside (unreadable_sign_out_record_path) or replaced by a readable record naming just that
// sign-in, so that it never ends a later one. When neither can be done it stays, and `news` says so.
struct StartingSession {
  std::optional<Session> session;
  std::optional<SignOutRecord> sign_out;   // on disk
  std::optional<SignOutRecord> unwritten;  // owed, but its record could not be written
  std::optional<std::string> unwritten_failure;
};
StartingSession load_starting_session(platform::Keychain& keychain);

// Writes the item: added, or its data replaced when it exists. The failure is "could not save the
// sign-in to Keychain: {}" with the keychain's answer.
Status save_session(platform::Keychain& keychain, const Session& session);

// Removes the item. An item that is already gone is no failure; the failure is "could not remove
// Keychain entry: {}" with the keychain's answer.
Status remove_saved_session(platform::Keychain& keychain);

// Removes the item. Never fails: a keychain that refuses is logged as a warning.
void delete_saved_session(platform::Keychain& keychain);

// The calls below change the item and the session held in AppState together. Each takes the
// item's lock (session/keychain_item.h) and holds it across its keychain call; the session's lock
// is taken inside it for an instant only. So they wait for one another, and for a keychain that is
// slow or prompting; call them on a worker, never on the main thread.

// Saves `session` to the keychain and then makes it the session held. A refusal of the token held
// before waits for the save and then finds this session (and removes nothing). On failure the
// session held stays as it was. A sign-out that came while the save was under way stands: the
// session is not switched, and the sign-out's removal follows this save.
Status replace_session(AppState& state, Session session);

// What the shop's refusal of a token did to the session.
enum class Refusal {
  Ended,     // the session held that token: it is gone, in memory and in the keychain
  Replaced,  // a newer sign-in holds another token; it stays as it is
  NoneHeld,  // there was no session left to end
};

// The shop refused `token`: ends the session, in memory and in the keychain, only while it still
// holds that token. A sign-in saving meanwhile is waited for, so its item is never removed.
Refusal end_session_refused(AppState& state, const std::string& token);

// Applies `change` to the session held while it still holds `token`; when `change` answers that it
// changed something, the item is saved with the new values. The values stay in memory whatever the
// keychain answers; a session that was replaced or cleared meanwhile is left alone. The failure is
// save_session's.
Status update_session(AppState& state, const std::string& token, const std::function<bool(Session&)>& change);

// The user signs out: the sign-out is written down (its record names the sign-in held and any whose
// save is under way, and any earlier sign-out whose record could not be written), then the session
// held is cleared (the window shows signed out from then on, and a sign-in whose save is under way
// is not switched to), then finish_sign_out removes the item. A record that cannot be written is
// logged and kept in memory to be written on the next try; `unsaved` hears of it (with the
// system's text) before the removal begins. The answer is the removal's outcome; the session stays
// cleared either way.
Status sign_out_session(AppState& state, const std::function<void(const std::string&)>& unsaved = {});

// How the sign-out stands after a removal that answered `removed`: none when it is finished;
// otherwise whether it holds at the next start, and why not. Reads the state under the record's
// lock, and keeps the answer as the state's news.
std::optional<SignOutNews> sign_out_news(AppState& state, const Status& removed);

// The news kept by sign_out_news, or by start-up.
std::optional<SignOutNews> current_sign_out_news(AppState& state);

// Whether a sign-out is owed: its record is on disk, or could not be written.
std::optional<SignOutRecord> owed_sign_out(AppState& state);

// Writes the record of a sign-out whose record could not be written before; the failure is the
// system's text (and the record stays owed). Nothing owed: no failure.
Status write_owed_sign_out(AppState& state);

// Removes the item, after any save or update under way, when it holds a sign-in that `ends` names
// (or is not a session at all), and then deletes the record when it is still `ends`. A sign-in that
// switched after the sign-out keeps its item, and so does one that `ends` does not name. An item that
// the keychain keeps (a locked keyring) is a failure, "could not remove Keychain entry: {}".
Status finish_sign_out(AppState& state, const SignOutRecord& ends);

}  // namespace manager::session
