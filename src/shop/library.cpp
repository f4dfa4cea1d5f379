#include "shop/library.h"

#include "install/background/apps.h"
#include "lib/app_state.h"
#include "lib/runtime.h"
#include "lib/util.h"
#include "session/saved.h"
#include "session/signin.h"

namespace manager::shop {
namespace {

using json::Json;

constexpr std::string_view kLibraryPath = "/api/desktop/library";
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

// A refusal of a token that a newer sign-in replaced while the call was on its way says nothing
// about the newer one, so the library is asked for again with the token now held, once: the first
// ask and that one.
constexpr int kLibraryAsks = 2;
constexpr std::string_view kSignedOutAgain = "this PC was signed out; sign in again";
// Two sign-ins finished while two asks were on their way: nothing is known of the one now held.
constexpr std::string_view kSignInChanged = "the sign-in changed while the library was asked for; try again";

commands::Outcome library(commands::Context& context, const commands::Args& /*args*/) {
  AppState& state = context.state;
  for (int ask = 1;; ++ask) {
    auto token = session::require_sign_in(state);
    if (auto* refused = std::get_if<commands::CommandError>(&token)) return std::move(*refused);
    const std::string asked_with = std::get<std::string>(std::move(token));
    auto fetched = fetch_library(state, asked_with);
    if (fetched) {
      Json view = library_view_json(*fetched);
      state.library_cache.set(std::move(fetched).value());
      // Names the apps for the page from the library just stored, until the first pass has ended.
      context.runtime.spawn([&state, &shell = context.shell] { install::background_pass(state, shell); });
      return view;
    }
    if (!std::holds_alternative<SignedOut>(fetched.error())) return shop_command_error(std::move(fetched).error());
    // The shop no longer takes this token: the saved sign-in goes, unless a newer one replaced it
    // meanwhile; the cache stays as it was either way.
    if (session::end_session_refused(state, asked_with) != session::Refusal::Replaced) {
      return commands::command_error("signed-out", std::string(kSignedOutAgain));
    }
    if (ask == kLibraryAsks) return commands::command_error("shop", std::string(kSignInChanged));
  }
}

}  // namespace

ShopResult<Library> fetch_library(AppState& state, std::string token) {
  auto request = shop_get_json(state, kLibraryPath);
  add_query(request, {{"platform", std::string(kLibraryPlatform)}});
  add_bearer_token(request, std::move(token));
  auto answer = shop_call<LibraryAnswer>(request, kLibraryPath);
  if (!answer) return std::move(answer).error();

  const bool chosen_for_us = answer->platform == kLibraryPlatform;
  Library library;
  library.items = std::move(answer->items);
  for (LibraryItem& item : library.items) {
    // This Manager installs nothing through release feeds.
    item.install.reset();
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
