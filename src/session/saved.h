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

// What the keychain answered for the saved session: the sign-in it holds; or that it holds none (a
// missing item, or data that is not a Session: either way nobody is signed in); or that it could
// not be read (locked, stopped, not answering), when whether it holds one is not known. Nothing is
// logged.
struct SavedRead {
  std::optional<Session> session;
  std::optional<platform::KeychainAnswer> unreadable;  // the keychain's failure
};
SavedRead load_saved_session(platform::Keychain& keychain);

// What a start holds: the saved session, unless a sign-out under way (its record) ends it; then
// the record, whose removal start-up owes (finish_sign_out on a worker). A record that does not end
// the sign-in the item holds is one a later sign-in outdated: it is deleted and that sign-in used.
// A record that could not be read is honoured once: it ends the sign-in the item holds now, and is
// set aside (unreadable_sign_out_record_path) and replaced by a readable record that ends just that
// sign-in, so that it never ends a later one. A keychain that could not be read has not said which
// sign-in that is: the readable record then ends whatever sign-in the item holds that was approved
// by now, and stays owed until the keychain answers. Only a keychain that answered that it holds
// none lets the unreadable record go with nothing owed. When the record can be neither set aside
// nor replaced it stays, and so does what it ends.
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
// save is under way, and any earlier sign-out whose record could not be written; one that knows of
// none ends whatever sign-in the item holds that was approved by now), then the session held is
// cleared (the window shows signed out from then on, and a sign-in whose save is under way is not
// switched to), then finish_sign_out removes the item. A record that cannot be written is logged
// and kept in memory to be written on the next try; `unsaved` is called then (the news says why),
// before the removal begins. The answer is the removal's outcome; the session stays cleared either
// way.
Status sign_out_session(AppState& state, const std::function<void()>& unsaved = {});

// How the sign-out stands now, from the facts kept under the record's lock: none when nothing is
// owed (or what stands on the disk ends nothing that is left).
std::optional<SignOutNews> sign_out_news(AppState& state);

// The news now, marked as told, and whether it differs from what was told before. Callers emit it
// while `told` is held (sign-out events then reach the page in the order the facts changed).
struct SignOutTelling {
  std::optional<SignOutNews> news;
  bool changed = false;
};
void tell_sign_out_news(AppState& state, const std::function<void(const SignOutTelling&)>& told);

// Whether a sign-out is owed: its record is on disk, or could not be written.
std::optional<SignOutRecord> owed_sign_out(AppState& state);

// Writes the record of a sign-out whose record could not be written before; the failure is the
// system's text (and the record stays owed). Nothing owed: no failure.
Status write_owed_sign_out(AppState& state);

// Removes the item, after any save or update under way, when it holds a sign-in that `ends` ends (or
// is not a session at all), and then deletes the record when it is still `ends`. A sign-in that
// switched after the sign-out keeps its item, and so does one that `ends` does not end. Done only
// once the keychain has answered that no such item is there or has removed it; an item that the
// keychain keeps (a locked keyring), or a keychain that could not be asked, is a failure, "could not
// remove Keychain entry: {}". The outcome is kept for the news while `ends` is what is owed.
Status finish_sign_out(AppState& state, const SignOutRecord& ends);

}  // namespace manager::session
