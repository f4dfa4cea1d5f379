/*
 * Builds the clauses an install or uninstall reports. shared_note groups shared names by their
 * exact list of other owners, stayed_note tells each item a deletion left behind, and joined_note
 * joins the non-empty clauses. Clauses are joined by "; ", and spoken_list builds the lists inside
 * them.
 */
#include "install/placement/notes.h"

#include <map>

#include <fmt/format.h>

namespace manager::install {
namespace {

// "a", "a and b", "a, b and c".
std::string spoken_list(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // For three items, i=1 adds ", " and i=2 adds " and ", giving "a, b and c"; a single item gets
    // no separator.
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

}  // namespace

std::string shared_note(std::string_view verb, const std::vector<SharedName>& shared, const ProductName& name_of) {
  // Groups in the order their first name comes, each the names shared with one set of products.
  std::vector<std::pair<const std::vector<std::string>*, std::vector<std::string>>> groups;
  std::map<std::vector<std::string>, std::size_t> group_of;
  for (const SharedName& name : shared) {
    // The ordered owners list is the key, so [x, y] and [y, x] form separate groups. The key
    // pointer kept in groups stays valid because map nodes never move.
    const auto [at, added] = group_of.try_emplace(name.owners, groups.size());
    if (added) groups.emplace_back(&at->first, std::vector<std::string>{});
    groups[at->second].second.push_back(name.name);
  }
  std::string note;
  for (const auto& [owners, names] : groups) {
    std::vector<std::string> products;
    for (const std::string& owner : *owners) products.push_back(name_of(owner));
    if (!note.empty()) note += "; ";
    note += fmt::format("{} {}, which {} also placed", verb, spoken_list(names), spoken_list(products));
  }
  return note;
}

std::string stayed_note(const std::vector<Stayed>& stayed) {
  std::string note;
  for (const Stayed& s : stayed) {
    if (!note.empty()) note += "; ";
    // An empty `of` counts as the item's own name, so the first message is chosen whenever the two
    // match.
    const std::string& of = s.item.of.empty() ? s.item.name : s.item.of;
    if (s.item.name == of) {
      // Never set aside: it stands under its own name.
      note += fmt::format("could not remove {}: {}; the Manager tries again at its next start", of, s.why);
    } else {
      note += fmt::format(
          "could not delete all of {}: {}; what is left stays as {} until the Manager tries again at "
          "its next start",
          of, s.why, s.item.name);
    }
  }
  return note;
}

std::optional<std::string> joined_note(const std::vector<std::string>& parts) {
  std::string note;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!note.empty()) note += "; ";
    note += part;
  }
  if (note.empty()) return std::nullopt;
  return note;
}

}  // namespace manager::install
