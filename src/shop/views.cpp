/*
 * Registers three task commands, each making one shop GET and turning its answer into JSON for the
 * page. Each builds the request with shop_get_json and parses it with shop_call into a record
 * type. On failure the error is handed to shop_command_error. Arguments are checked before any
 * request: listing refuses slugs that is_listing_address rejects, and search trims its query and
 * answers an empty array when it is too short.
 */
#include "shop/views.h"

#include <fmt/format.h>

#include "lib/app_state.h"
#include "lib/util.h"
#include "shop/client.h"
#include "shop/text.h"

namespace manager::shop {
namespace {

using commands::command_error;
using json::Json;

constexpr std::string_view kCatalogPath = "/api/desktop/catalog";
constexpr std::string_view kSearchPath = "/api/search";
constexpr std::size_t kMaxSlugBytes = 80;
// Shorter queries are answered empty at once, so single keystrokes never reach the shop.
constexpr std::size_t kMinQueryBytes = 2;

commands::Outcome catalog(commands::Context& context, const commands::Args& /*args*/) {
  auto answer = shop_call<CatalogAnswer>(shop_get_json(context.state, kCatalogPath), kCatalogPath);
  if (!answer) return shop_command_error(std::move(answer).error());
  return catalog_view_json(*answer, unix_now());
}

commands::Outcome listing(commands::Context& context, const commands::Args& args) {
  const std::string& slug = args.text("slug");
  // The slug is validated before it goes into the path, so it can only add letters, digits and
  // hyphens to the URL.
  if (!is_listing_address(slug)) return command_error("invalid", "not a listing address");
  const std::string path = fmt::format("/api/desktop/product/{}", slug);
  auto answer = shop_call<ListingAnswer>(shop_get_json(context.state, path), path);
  if (!answer) return shop_command_error(std::move(answer).error());
  Listing& page = answer->listing;
  // Every answer gets source "live", whatever the shop sent in that field.
  page.source = "live";
  return json::to_json(page);
}

commands::Outcome search(commands::Context& context, const commands::Args& args) {
  // The view points into the argument's own string, which outlives this call.
  const std::string_view query = trim_white_space(args.text("q"));
  // The minimum counts bytes after trimming. A single two-byte character such as "é" passes, while
  // " a " is answered with an empty array and no request.
  if (query.size() < kMinQueryBytes) return Json::array();
  auto request = shop_get_json(context.state, kSearchPath);
  // The trimmed view is copied into a std::string for the query.
  add_query(request, {{"q", std::string(query)}});
  auto answer = shop_call<SearchResponse>(request, kSearchPath);
  if (!answer) return shop_command_error(std::move(answer).error());
  return json::to_json(answer->items);
}

}  // namespace

bool is_listing_address(std::string_view slug) {
  // A leading hyphen is refused, but trailing and repeated hyphens are allowed.
  if (slug.empty() || slug.size() > kMaxSlugBytes || slug.front() == '-') return false;
  for (const char c : slug) {
    // The check works on bytes, so uppercase letters and every non-ASCII byte fail it.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Json catalog_view_json(const CatalogAnswer& answer, std::uint64_t fetched_at) {
  Json view = Json::object();
  view["products"] = json::to_json(answer.products);
  view["event"] = json::to_json(answer.event);
  view["source"] = "live";
  // The time comes from the caller; catalog passes unix_now().
  view["fetched_at"] = fetched_at;
  return view;
}

std::vector<commands::Command> view_commands() {
  using commands::Arg;
  using commands::ArgType;
  using commands::Runs;
  // Each entry gives the name, run mode, declared arguments and handler. The argument names match
  // those the handlers read with args.text.
  return {
      {"catalog", Runs::Task, {}, catalog},
      {"search", Runs::Task, {Arg{"q", ArgType::Text}}, search},
      {"listing", Runs::Task, {Arg{"slug", ArgType::Text}}, listing},
  };
}

}  // namespace manager::shop
