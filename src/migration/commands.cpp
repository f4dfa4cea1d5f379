/*
 * Implements the seven migration commands, each taking the command context and its parsed
 * arguments and answering an Outcome. migration_guide, migration_start, migration_advance and
 * migration_finish hold migration_lock across their journal, network and install work, so those
 * steps never overlap. Blocking platform work goes through Runtime::run_blocking.
 * migration_advance delegates to advance_steps and turns any refusal into a pause by clearing the
 * guided account. migration_commands pairs each handler with its argument spec and how it runs.
 */
#include "migration/commands.h"

#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "install/mod/job.h"
#include "lib/app_state.h"
#include "lib/runtime.h"
#include "migration/gate.h"
#include "migration/handoff.h"
#include "migration/move.h"
#include "migration/products.h"
#include "migration/view.h"
#include "platform/migration.h"
#include "platform/shell.h"
#include "session/signin.h"
#include "shop/client.h"

namespace manager::migration {
namespace {

using commands::Args;
using commands::command_error;
using commands::CommandError;
using commands::Context;
using commands::io_error;
using commands::Outcome;
using json::Json;

// The shop endpoint that migration_account posts to; the same text is also passed to shop_call.
constexpr std::string_view kAccountPath = "/api/desktop/auth/account";

// The saved session's e-mail, empty when nobody is signed in.
std::string session_email(AppState& state) {
  // An empty string stands for signed out, and is_guided_account never matches an empty e-mail.
  return state.session.with([](const std::optional<session::Session>& s) { return s ? s->email : std::string(); });
}

// A failure becomes an io error carrying its text; a value becomes its JSON.
template <class T>
Outcome answer(Result<T> result) {
  if (!result) return io_error(result.failure());
  return json::to_json(*result);
}

Outcome migration_view(Context& context, const Args& /*args*/) {
  auto& system = context.shell.migration();
  // run_blocking adds an outer Result that fails only when the task threw; the inner Result is
  // build_view's own answer, which `answer` unwraps.
  auto view = context.runtime.run_blocking([&system] { return build_view(system); });
  if (!view) return io_error(view.failure());
  return answer(std::move(view).value());
}

Outcome migration_guide(Context& context, const Args& args) {
  if (auto gate = ensure_enabled(); !gate) return io_error(gate.failure());
  // The lock is taken before the sign-in check, so a guide call waits for any advance or finish
  // already under way.
  std::unique_lock lock(context.state.migration_lock);
  std::optional<std::string> email;
  // With enabled false, email stays empty and guide clears the guided account, which pauses the
  // move.
  if (args.boolean("enabled")) {
    auto signed_in = session::require_sign_in(context.state);
    if (auto* refused = std::get_if<CommandError>(&signed_in)) return *refused;
    // Read again: the session may have gone since the guard copied its token.
    email = context.state.session.with([](const std::optional<session::Session>& s) -> std::optional<std::string> {
      if (!s) return std::nullopt;
      return s->email;
    });
    // The session vanished between the two checks, so the call is refused as signed out instead of
    // guiding with no account.
    if (!email) return command_error("signed-out", kSignInFirst);
  }
  return answer(guide(context.shell.migration(), email));
}

Outcome migration_start(Context& context, const Args& /*args*/) {
  // Here sign-in is checked before the lock is taken, and the gate is checked only inside
  // start_move.
  auto signed_in = session::require_sign_in(context.state);
  if (auto* refused = std::get_if<CommandError>(&signed_in)) return *refused;
  std::unique_lock lock(context.state.migration_lock);
  auto& system = context.shell.migration();
  auto view = context.runtime.run_blocking([&system] { return start_move(system); });
  if (!view) return io_error(view.failure());
  return answer(std::move(view).value());
}

Outcome migration_account(Context& context, const Args& args) {
  if (auto gate = ensure_enabled(); !gate) return io_error(gate.failure());
  Json body = Json::object();
  body["email"] = args.text("email");
  // Only a code the page gave goes to the shop; an empty one is sent as it is.
  if (auto code = args.opt_text("code")) body["code"] = std::move(*code);
  // This runs without the migration lock; a shop refusal becomes its command error, and a success
  // answers the shop's JSON unchanged.
  auto answered = shop::shop_call<Json>(shop::shop_post_json(context.state, kAccountPath, body), kAccountPath);
  if (!answered) return shop::shop_command_error(std::move(answered).error());
  return std::move(answered).value();
}

Outcome migration_handoff_ready(Context& /*context*/, const Args& /*args*/) {
  if (auto gate = ensure_enabled(); !gate) return io_error(gate.failure());
  // No migration lock is taken, because only the hand-off file and flag are touched, not the
  // journal.
  if (auto marked = mark_handoff_ready(); !marked) return io_error(marked.failure());
  // A success answers JSON null.
  return Json(nullptr);
}

// migration_advance from the sign-in check on, under the lock; every failure is paused by the
// caller.
Outcome advance_steps(Context& context, platform::MigrationPlatform& system) {
  AppState& state = context.state;
  auto signed_in = session::require_sign_in(state);
  if (auto* refused = std::get_if<CommandError>(&signed_in)) return *refused;
  // The token is moved out of the sign-in answer for the library fetch below.
  std::string token = std::get<std::string>(std::move(signed_in));

  auto journal = read_journal();
  if (!journal) return io_error(journal.failure());
  // The account confirmed in the journal must be the signed-in one; a blank or different e-mail
  // asks for confirmation again.
  if (!is_guided_account(*journal, session_email(state))) return command_error("account", kConfirmAccount);
  // A move that is already complete answers the complete reply without touching the network.
  if (journal->complete) return answer(advance_reply(system, "complete", kMoveComplete));
  // A journal that was never started, or was started with no products, cannot be advanced.
  if (journal->started == 0 || journal->products.empty()) return command_error("migration", kProductsChanged);

  auto library = fetch_move_library(state, std::move(token));
  if (!library) return shop::shop_command_error(std::move(library).error());
  // Every journal product must appear in the fetched library before anything is installed. The
  // first missing one ends the call, as unknown when it is no migration product and as not ready
  // otherwise.
  for (const std::string& slug : journal->products) {
    if (library_covers(*library, slug)) continue;
    if (!migration_product(slug)) return command_error("io", kUnknownProduct);
    return command_error("account", kNotReadyForSetup);
  }
  // The install job takes the library from the cache while it is fresh.
  state.library_cache.set(*library);

  // Products are worked in journal order. The first one not ready is installed and the call
  // answers setting-up, so three missing products take three calls before finish runs.
  for (const std::string& slug : journal->products) {
    if (product_ready(system, slug)) continue;
    auto app = migration_product(slug);
    if (!app) return command_error("io", kUnknownProduct);
    // One install per call, so the page can show progress between calls.
    auto installed = install::install_from_library(context, install::InstallRequest{slug, std::nullopt, std::nullopt});
    if (auto* failed = std::get_if<CommandError>(&installed)) return *failed;
    return answer(advance_reply(system, "setting-up", fmt::format("{} is installed. Setup continues.", *app)));
  }

  // This is reached only when every product is ready, and finish still checks the hand-off, the
  // signature and the proofs.
  if (auto finished = finish(system, *library); !finished) return io_error(finished.failure());
  return answer(advance_reply(system, "complete", kMoveCompleteSettingsKept));
}

Outcome migration_advance(Context& context, const Args& /*args*/) {
  if (auto gate = ensure_enabled(); !gate) return io_error(gate.failure());
  std::unique_lock lock(context.state.migration_lock);
  auto& system = context.shell.migration();
  Outcome outcome = advance_steps(context, system);
  // Only a CommandError pauses the move; a complete or setting-up answer keeps the guided account.
  if (std::holds_alternative<CommandError>(outcome)) {
    // A failed advance pauses the move: the account must be confirmed again before it goes on.
    if (auto paused = guide(system, std::nullopt); !paused) return io_error(paused.failure());
  }
  return outcome;
}

Outcome migration_finish(Context& context, const Args& /*args*/) {
  // Sign-in is checked before the gate here, so a signed-out caller gets the sign-in refusal even
  // while the gate is closed.
  auto signed_in = session::require_sign_in(context.state);
  if (auto* refused = std::get_if<CommandError>(&signed_in)) return *refused;
  if (auto gate = ensure_enabled(); !gate) return io_error(gate.failure());
  std::unique_lock lock(context.state.migration_lock);
  auto& system = context.shell.migration();

  auto journal = read_journal();
  if (!journal) return io_error(journal.failure());
  if (!is_guided_account(*journal, session_email(context.state))) return command_error("account", kConfirmAccount);
  // The token from the sign-in check pays for this fetch; unlike in advance, the library is not
  // put in the cache.
  auto library = fetch_move_library(context.state, std::get<std::string>(std::move(signed_in)));
  if (!library) return shop::shop_command_error(std::move(library).error());
  if (auto finished = finish(system, *library); !finished) return io_error(finished.failure());
  // The answer is the fresh view, not an advance reply; finish answers nothing more when the
  // journal was already complete.
  return answer(build_view(system));
}

}  // namespace

std::vector<commands::Command> migration_commands() {
  using commands::Arg;
  using commands::ArgType;
  using commands::Runs;
  // migration_handoff_ready alone is marked AtOnce and every other command is a Task;
  // migration_account's code is the only optional argument.
  return {
      {"migration_view", Runs::Task, {}, migration_view},
      {"migration_guide", Runs::Task, {Arg{"enabled", ArgType::Boolean}}, migration_guide},
      {"migration_start", Runs::Task, {}, migration_start},
      {"migration_account",
       Runs::Task,
       {Arg{"email", ArgType::Text}, Arg{"code", ArgType::Text, true}},
       migration_account},
      {"migration_advance", Runs::Task, {}, migration_advance},
      {"migration_finish", Runs::Task, {}, migration_finish},
      {"migration_handoff_ready", Runs::AtOnce, {}, migration_handoff_ready},
  };
}

}  // namespace manager::migration
