// Signing in to the shop by a browser-confirmed device code, the saved session, and the shop pages
// the Manager opens in the browser.
//
// Locks: `session` and `pending_sign_in` of AppState are separate ordinary mutexes. Where both are
// held, `session` is taken first; no lock is held across a shop call. The keychain item's lock is
// held across keychain calls and taken before either (session/keychain_item.h), only by the task
// commands: `sign_in_poll`, `sign_out`, `session_refresh` (and the library's refusals).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/command.h"

namespace manager {
struct AppState;
namespace platform {
class SystemPrograms;
}
}  // namespace manager

namespace manager::session {

// What the guard of signed-in commands refuses with.
inline constexpr std::string_view kSignInFirst = "sign in to see your library";

// A copy of the saved session's token, or kind "signed-out" "sign in to see your library".
std::variant<std::string, commands::CommandError> require_sign_in(AppState& state);

// The answer of `session_state`: signed_in, email, name, avatar, since, pending.
json::Json session_view(AppState& state);

// Keeps an account picture on the shop's host or the avatar service's "/avatar/" path
// (kAvatarServiceOrigin, which the page's policy allows); drops any other with a warning.
std::optional<std::string> check_avatar_url(std::string_view base_url, std::optional<std::string> avatar);

// Opens a shop page in the default browser: a path ("/account") on the shop, or an address on the
// shop's host. Any other address is refused without opening anything.
std::optional<commands::CommandError> open_shop_page(std::string_view base_url, std::string_view target,
                                                     platform::SystemPrograms& programs);

// The e-mail rule of sign-in: at most 254 bytes, no white space or control character, exactly one
// "@" with something on both sides.
bool is_email_address(std::string_view email);

// The event that tells the page how a sign-out stands, sent whenever that changes: {"removed":
// true, "held": true, "message": null, "keyring": null, "unsaved": null, "stuck": null} once
// finished; else "removed" (the keychain item is gone), "held" (the sign-out holds at the next
// start: its item is gone or a record that ends it is on disk), the reason in plain words, and the
// facts behind it: "keyring" why the keychain kept the item ("locked", "stopped", "not-answering",
// "failed"; null while its removal is under way), "unsaved" why the record could not be written
// (the system's words), "stuck" the record that can be neither read nor replaced (its path; it ends
// every sign-in at the next start until it is removed). `sign_out_state` answers the same, for a
// page that was not listening.
inline constexpr std::string_view kSignOutEvent = "sign-out";

// Start-up, once the runtime runs: a sign-out that an earlier run wrote down and did not finish
// (load_starting_session kept its record) has its removal retried on a worker. The main thread
// never waits for it; a failure is logged, told to the page, and the record stays for the start
// after.
void finish_sign_out_at_start(commands::Context& context);

// From the main thread, before finish_sign_out_at_start: each time the keychain may have become
// usable again, a sign-out still owed is retried on a worker.
void watch_keyring(commands::Context& context);

// At quit: the record of a sign-out that could not be written before is tried once more.
void save_sign_out_at_quit(commands::Context& context);

// `sign_in_start`, `sign_in_poll`, `sign_in_cancel`, `sign_out`, `sign_out_state`, `session_state`,
// `session_refresh`, `open_in_browser`.
std::vector<commands::Command> session_commands();

}  // namespace manager::session
