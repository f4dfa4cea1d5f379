/*
 * Looks up products in the cached library and keeps the in-progress map from slug to cancel flag.
 * The cache and the map are only touched inside the state's with calls, and each answer is a copy
 * taken inside such a call.
 */
#include "install/mod/in_progress.h"

#include <atomic>
#include <memory>

namespace manager::install {

std::optional<shop::LibraryItem> find_library_item(AppState& state, std::string_view slug) {
  return state.library_cache.with([&](const std::optional<shop::Library>& cache) -> std::optional<shop::LibraryItem> {
    if (!cache) return std::nullopt;
    for (const auto& item : cache->items) {
      // The item is copied out, so the caller keeps it even if the cache is replaced afterwards.
      if (item.product.slug == slug) return item;
    }
    return std::nullopt;
  });
}

std::string product_name(AppState& state, const std::string& slug) {
  const auto item = find_library_item(state, slug);
  return item && !item->product.title.empty() ? item->product.title : slug;
}

CancelFlag register_install(std::map<std::string, CancelFlag>& map, const std::string& slug, CancelFlag flag) {
  // try_emplace leaves an existing entry alone; the old flag is then swapped for the new one and
  // handed back. nullptr means the slug was new.
  auto [it, added] = map.try_emplace(slug, flag);
  if (added) return nullptr;
  CancelFlag before = it->second;
  it->second = std::move(flag);
  return before;
}

CancelFlag unregister_install(std::map<std::string, CancelFlag>& map, const std::string& slug) {
  const auto it = map.find(slug);
  if (it == map.end()) return nullptr;
  CancelFlag flag = it->second;
  map.erase(it);
  return flag;
}

std::optional<CancelFlag> try_register(AppState& state, const std::string& slug) {
  return state.in_progress.with([&](std::map<std::string, CancelFlag>& map) -> std::optional<CancelFlag> {
    // Test and insert happen in the same with call, so of two requests for one slug only one gets
    // a flag.
    if (map.contains(slug)) return std::nullopt;
    // A new flag starts false; install_cancel sets it to true.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    register_install(map, slug, flag);
    return flag;
  });
}

void unregister(AppState& state, const std::string& slug) {
  state.in_progress.with([&](std::map<std::string, CancelFlag>& map) { unregister_install(map, slug); });
}

bool is_in_progress(AppState& state, std::string_view slug) {
  return state.in_progress.with(
      [&](const std::map<std::string, CancelFlag>& map) { return map.find(std::string(slug)) != map.end(); });
}

}  // namespace manager::install
