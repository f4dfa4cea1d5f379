/*
 * Runs the `library` command: it checks for a sign-in, fetches the account's library with that
 * token, trims each item to what this Manager handles, stores it in the library cache and returns
 * its JSON view. A token the shop refuses goes through session::ask_with_newer_sign_in, which may
 * try a newer sign-in. The cache is written only after a successful fetch, and a background
 * install pass starts after that.
 */
#include "shop/library.h"

#include "install/background/apps.h"
#include "lib/app_state.h"
#include "lib/runtime.h"
#include "lib/util.h"
#include "session/newer_sign_in.h"
#include "session/saved.h"
#include "session/signin.h"

namespace manager::shop {
namespace {

using json::Json;

constexpr std::string_view kLibraryPath = "/api/desktop/library";
// The only download kind fetch_library keeps, compared exactly: "ZIP" or "dmg" are dropped.
constexpr std::string_view kZip = "zip";

Json download_json(const DownloadRef& d) {
  Json out = Json::object();
  out["url"] = d.url;
  out["sha256"] = d.sha256;
  out["size"] = d.size;
  out["kind"] = d.kind;
  out["quiet_args"] = json::to_json(d.quiet_args);
  out["app"] = json::to_json(d.app);
  return out;
}

Json install_json(const InstallSource& i) {
  Json out = Json::object();
  out["kind"] = i.kind;
  out["manifest"] = i.manifest;
  out["app"] = i.app;
  out["name"] = i.name;
  return out;
}

constexpr std::string_view kSignedOutAgain = "this PC was signed out; sign in again";

commands::Outcome library(commands::Context& context, const commands::Args& /*args*/) {
  AppState& state = context.state;
  auto token = session::require_sign_in(state);
  if (auto* refused = std::get_if<commands::CommandError>(&token)) return std::move(*refused);
  // Each call of the first callback writes this, so after the ask it holds the answer to the last
  // token tried.
  std::optional<ShopResult<Library>> fetched;
  const auto asked = session::ask_with_newer_sign_in(
      std::get<std::string>(std::move(token)),
      [&](const std::string& asked_with) {
        fetched = fetch_library(state, asked_with);
        // True only for a SignedOut failure; any other failure, or a success, gives false and
        // stays in `fetched`.
        return !*fetched && std::holds_alternative<SignedOut>(fetched->error());
      },
      [&](const std::string& refused) -> std::optional<std::string> {
        // The shop no longer takes this token: the saved sign-in goes, unless a newer one replaced
        // it meanwhile; the cache stays as it was either way.
        if (session::end_session_refused(state, refused) != session::Refusal::Replaced) return std::nullopt;
        return session::newer_token(state, refused);
      });
  if (asked == session::TokenAsk::Refused) return commands::command_error("signed-out", std::string(kSignedOutAgain));
  if (asked == session::TokenAsk::Changed) return commands::command_error("shop", std::string(kSignInChanged));
  // Any failure other than a refused token becomes the command's error, and the cache is left as
  // it was.
  if (!*fetched) return shop_command_error(std::move(*fetched).error());
  // Built before the next line moves the value out of `fetched`.
  Json view = library_view_json(**fetched);
  state.library_cache.set(std::move(*fetched).value());
  // Names the apps for the page from the library just stored, until the first pass has ended.
  context.runtime.spawn([&state, &shell = context.shell] { install::background_pass(state, shell); });
  return view;
}

}  // namespace

ShopResult<Library> fetch_library(AppState& state, std::string token) {
  auto request = shop_get_json(state, kLibraryPath);
  add_query(request, {{"platform", std::string(kLibraryPlatform)}});
  add_bearer_token(request, std::move(token));
  auto answer = shop_call<LibraryAnswer>(request, kLibraryPath);
  if (!answer) return std::move(answer).error();

  // platform is optional: an answer without it compares unequal, so a missing word drops every
  // download just as a different word does.
  const bool chosen_for_us = answer->platform == kLibraryPlatform;
  Library library;
  library.items = std::move(answer->items);
  for (LibraryItem& item : library.items) {
    // This Manager installs nothing through release feeds.
    item.install.reset();
    // Example: with platform "mac", a "zip" download stays and a "dmg" one goes; with platform
    // "win" both go. Items without a download pass unchanged.
    if (!chosen_for_us || (item.download && item.download->kind != kZip)) item.download.reset();
  }
  library.source = "live";
  library.fetched_at = unix_now();
  return library;
}

Json library_view_json(const Library& library) {
  Json items = Json::array();
  for (const LibraryItem& item : library.items) {
    Json entry = Json::object();
    entry["product"] = json::to_json(item.product);
    entry["entitlement_id"] = item.entitlement_id;
    entry["purchased_at"] = item.purchased_at;
    // Absent parts become JSON null rather than missing keys; for a library from fetch_library,
    // install is always null.
    entry["download"] = item.download ? download_json(*item.download) : Json(nullptr);
    entry["install"] = item.install ? install_json(*item.install) : Json(nullptr);
    items.push_back(std::move(entry));
  }
  Json view = Json::object();
  view["items"] = std::move(items);
  view["source"] = library.source;
  view["fetched_at"] = library.fetched_at;
  return view;
}

std::vector<commands::Command> library_commands() {
  return {{"library", commands::Runs::Task, {}, library}};
}

}  // namespace manager::shop
