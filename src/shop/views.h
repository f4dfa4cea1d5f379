// The catalogue, product pages and search for the page. Each command asks the shop once, without
// a bearer token, and keeps nothing.
#pragma once

#include <string_view>
#include <vector>

#include "commands/command.h"
#include "shop/records.h"

namespace manager::shop {

// A listing slug: 1 to 80 bytes of "a"-"z", "0"-"9" and "-", not starting with "-".
bool is_listing_address(std::string_view slug);

// The answer of `catalog`: products, event, source "live", fetched_at.
json::Json catalog_view_json(const CatalogAnswer& answer, std::uint64_t fetched_at);

// `catalog`, `listing`, `search`.
std::vector<commands::Command> view_commands();

}  // namespace manager::shop
