// The library lookup and the in-progress map that installs, background installs and uninstalls
// share: a slug is in the map exactly while one of them runs for that product.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/app_state.h"
#include "shop/records.h"

namespace manager::install {

// A copy of the first cached library item whose product has `slug`; none without a cache. Never
// fetches.
std::optional<shop::LibraryItem> find_library_item(AppState& state, std::string_view slug);

// What the page calls a product: its title in the cached library, else its slug.
std::string product_name(AppState& state, const std::string& slug);

// Both take the map already locked.
CancelFlag register_install(std::map<std::string, CancelFlag>& map, const std::string& slug, CancelFlag flag);
CancelFlag unregister_install(std::map<std::string, CancelFlag>& map, const std::string& slug);

// Registers `slug` with a new cancel flag unless it is already there; answers the flag, or none
// when the slug was busy. The map's lock is held for the test and the insert only.
std::optional<CancelFlag> try_register(AppState& state, const std::string& slug);
void unregister(AppState& state, const std::string& slug);
bool is_in_progress(AppState& state, std::string_view slug);

// Unregisters the slug when it goes out of scope, on every way out.
class InProgressGuard {
 public:
  InProgressGuard(AppState& state, std::string slug) : state_(state), slug_(std::move(slug)) {}
  InProgressGuard(const InProgressGuard&) = delete;
  InProgressGuard& operator=(const InProgressGuard&) = delete;
  ~InProgressGuard() { unregister(state_, slug_); }

 private:
  AppState& state_;
  std::string slug_;
};

}  // namespace manager::install
