/*
 * Runs an install of a library product. install_from_library checks sign-in, makes sure the cached
 * library is fresh, registers the slug as in progress, builds a JobEnvironment and hands it to
 * dispatch_install. dispatch_install places the shop file, records it and sends progress events to
 * the shell. The in-progress entry makes a second install of the same slug refuse, and it carries
 * the flag install_cancel sets.
 */
#include "install/mod/job.h"

#include "install/mod/in_progress.h"
#include "install/mod/progress.h"
#include "install/placement/place.h"
#include "lib/app_state.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/util.h"
#include "platform/shell.h"
#include "report/report.h"
#include "session/newer_sign_in.h"
#include "session/signin.h"
#include "shop/client.h"
#include "shop/library.h"

namespace manager::install {
namespace {

using commands::Args;
using commands::command_error;
using commands::CommandError;
using commands::Context;
using commands::Outcome;

constexpr const char* kNoCompatibleDownload = "no compatible download is available for this operating system";

// The cached library when it is fresh enough, else a new one, which replaces the cache. Answers
// the token to go on with: the one given, or the newer sign-in's that the library was asked for
// again with after the shop refused the one given. A refusal never ends the session here; only the
// library command and the session's own refresh do that.
std::variant<std::string, CommandError> ensure_fresh_library(AppState& state, std::string token) {
  // The cache is fresh when it exists and is at most kLibraryFreshSeconds old. For example, if the
  // limit were 600, a library fetched at 1000 would stay fresh until 1600.
  const bool fresh = state.library_cache.with([](const std::optional<shop::Library>& cache) {
    // A signed difference: a fetch time in the future also counts as fresh.
    return cache &&
           static_cast<std::int64_t>(unix_now()) - static_cast<std::int64_t>(cache->fetched_at) <= kLibraryFreshSeconds;
  });
  if (fresh) return token;
  std::optional<shop::ShopResult<shop::Library>> fetched;
  std::string last_asked_with;
  const auto asked = session::ask_with_newer_sign_in(
      std::move(token),
      [&](const std::string& asked_with) {
        fetched = shop::fetch_library(state, asked_with);
        last_asked_with = asked_with;
        return !*fetched && std::holds_alternative<shop::SignedOut>(fetched->error());
      },
      [&](const std::string& refused) { return session::newer_token(state, refused); });
  // Changed ends the attempt with the sign-in-changed message, and the fetched library is not
  // stored.
  if (asked == session::TokenAsk::Changed) return command_error("shop", std::string(shop::kSignInChanged));
  // A refusal that stands is the shop's SignedOut: "this PC is signed out".
  if (!*fetched) return shop::shop_command_error(std::move(*fetched).error());
  // The new library replaces the cache before any item is looked up, and the token returned is the
  // one that fetched it.
  state.library_cache.set(std::move(*fetched).value());
  return last_asked_with;
}

Outcome answer(std::variant<InstalledProduct, CommandError> outcome) {
  if (auto* error = std::get_if<CommandError>(&outcome)) return std::move(*error);
  return json::to_json(std::get<InstalledProduct>(outcome));
}

Outcome install_product(Context& context, const Args& args) {
  // No folder is passed, so this goes the shop-file way; sim may be absent.
  return answer(install_from_library(context, InstallRequest{args.text("slug"), args.opt_text("sim"), std::nullopt}));
}

Outcome install_product_at_location(Context& context, const Args& args) {
  const std::string& slug = args.text("slug");
  const auto folder = context.state.app_folders.with(
      [&](const std::map<std::string, std::string>& folders) -> std::optional<std::string> {
        const auto it = folders.find(slug);
        if (it == folders.end()) return std::nullopt;
        return it->second;
      });
  // A folder must already be stored in app_folders for this slug.
  if (!folder) return command_error("invalid", "choose an install folder first");
  auto outcome = install_from_library(context, InstallRequest{slug, std::nullopt, folder});
  // The stored folder is dropped only after a success, so a failed try can be repeated without
  // choosing again.
  if (std::holds_alternative<InstalledProduct>(outcome)) {
    context.state.app_folders.with([&](std::map<std::string, std::string>& folders) { folders.erase(slug); });
  }
  return answer(std::move(outcome));
}

Outcome install_cancel(Context& context, const Args& args) {
  const std::string& slug = args.text("slug");
  // Only a slug in progress is flagged; an unknown slug is ignored, and the answer is null either
  // way.
  context.state.in_progress.with([&](std::map<std::string, CancelFlag>& map) {
    const auto it = map.find(slug);
    if (it == map.end()) return;
    it->second->store(true);
    log::info(log::target::commands, "install {}: cancel requested", slug);
  });
  return json::Json(nullptr);
}

}  // namespace

JobEnvironment job_environment(Context& context, shop::LibraryItem item, std::string token, CancelFlag cancel) {
  JobEnvironment env;
  env.item = std::move(item);
  env.base_url = context.state.base_url;
  env.download_client = &context.state.download_client;
  env.token = std::move(token);
  // These lambdas hold a reference to the state, so the environment must not outlive it.
  env.newer_token = [&state = context.state](const std::string& refused) {
    return session::newer_token(state, refused);
  };
  env.cancel = std::move(cancel);
  env.shell = &context.shell;
  env.runtime = &context.runtime;
  env.product_name = [&state = context.state](const std::string& slug) { return product_name(state, slug); };
  return env;
}

Result<InstalledProduct> dispatch_install(const JobEnvironment& env) {
  const auto& download = env.item.download;
  // A request with a folder ends here. With background set or a download, it gets the folder
  // message; otherwise it gets the no-compatible-download message.
  if (env.folder) {
    if (env.background || download) return fail("this install cannot change program folders");
    return fail(kNoCompatibleDownload);
  }
  // Only zip downloads are placed by this path.
  if (!download || download->kind != "zip") return fail(kNoCompatibleDownload);

  const std::string& slug = env.item.product.slug;
  // What the install changed or left beyond its own product, told with its "done".
  std::optional<std::string> note;
  // The lambda runs at once, and its result decides which progress event follows.
  auto road = [&]() -> Result<InstalledProduct> {
    auto placed = install_shop_file(env, env.sim);
    if (!placed) return placed.failure();
    // The record is written once the new version is in place and before what it replaced is
    // deleted; a record that cannot be written undoes the placement.
    auto recorded = env.runtime->run_blocking([&] { return record_placement(placed->record, placed->placement); });
    if (!recorded) return recorded.failure();
    if (!*recorded) return recorded->failure();
    const PlacementOutcome& outcome = **recorded;
    // Without a product_name function, the slug itself names each product in the note.
    const ProductName name_of = env.product_name ? env.product_name : [](const std::string& s) { return s; };
    note = joined_note({shared_note("replaced", outcome.replaced, name_of), stayed_note(outcome.stayed)});
    if (note) log::info(log::target::install, "install {}: {}", slug, *note);
    return std::move(placed->record);
  }();
  // The record changed: a download kept for another try of this product is of no more use.
  if (road) remove_kept_downloads(slug);
  if (road) {
    emit_install_progress(*env.shell, InstallProgress{slug, "done", 0, std::nullopt, road->path, note});
  } else if (road.error() == "cancelled") {
    emit_install_progress(*env.shell, InstallProgress{slug, "cancelled", 0, std::nullopt, std::nullopt});
  } else {
    emit_install_progress(*env.shell, InstallProgress{slug, "failed", 0, std::nullopt, road.error()});
  }
  return road;
}

std::variant<InstalledProduct, CommandError> install_from_library(Context& context, const InstallRequest& request) {
  AppState& state = context.state;
  auto signed_in = session::require_sign_in(state);
  if (auto* refused = std::get_if<CommandError>(&signed_in)) return *refused;
  auto library = ensure_fresh_library(state, std::get<std::string>(std::move(signed_in)));
  if (auto* refused = std::get_if<CommandError>(&library)) return std::move(*refused);
  std::string token = std::get<std::string>(std::move(library));
  auto item = find_library_item(state, request.slug);
  if (!item) return command_error("invalid", "that product is not in your library");

  // Registration comes after the library lookup, so a product not in the library never takes a
  // place in the map.
  auto cancel = try_register(state, request.slug);
  if (!cancel) return command_error("invalid", "that product is already being installed");
  // The installed version is read before the install, so the report gets the version that was
  // there before.
  const auto earlier = find_installed(request.slug);
  const std::optional<std::string> earlier_version = earlier ? std::optional(earlier->version) : std::nullopt;

  JobEnvironment env = job_environment(context, std::move(*item), std::move(token), *cancel);
  env.sim = request.sim;
  env.folder = request.folder;
  auto outcome = dispatch_install(env);
  // Unregistering happens right after dispatch on both outcomes, before reporting.
  unregister(state, request.slug);

  if (outcome) {
    report::report_install_outcome(context, request.slug, earlier_version, *outcome);
    return std::move(outcome).value();
  }
  report::report_install_outcome(context, request.slug, earlier_version, outcome.error());
  // A cancellation comes back with kind "cancelled"; every other failure comes back with kind
  // "io".
  if (outcome.error() == "cancelled") return command_error("cancelled", "cancelled");
  return command_error("io", outcome.error());
}

std::vector<commands::Command> install_commands() {
  using commands::Arg;
  using commands::ArgType;
  using commands::Runs;
  // install_cancel runs at once rather than as a task, so it can set the flag while an install
  // task is still running.
  return {
      {"install_product", Runs::Task, {Arg{"slug", ArgType::Text}, Arg{"sim", ArgType::Text, true}}, install_product},
      {"install_product_at_location", Runs::Task, {Arg{"slug", ArgType::Text}}, install_product_at_location},
      {"install_cancel", Runs::AtOnce, {Arg{"slug", ArgType::Text}}, install_cancel},
  };
}

}  // namespace manager::install
