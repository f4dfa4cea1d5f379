// The notes an install or an uninstall adds to its answer: what it changed, or left, beyond its own
// product. Each note is a clause without a final full stop; the page starts it with a capital and
// ends it with one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/placement/own_items.h"

namespace manager::install {

// A placed name that other records list in the same folder too.
struct SharedName {
  std::string name;
  // The other records' slugs, in the order of installed.json.
  std::vector<std::string> owners;
};

// What the page calls a product, given its slug.
using ProductName = std::function<std::string(const std::string& slug)>;

// "kept Shared Library, which KDFW Scenery also placed" with `verb` "kept" (an uninstall that left a
// name for other products) or "replaced" (an install that put its own copy in place of theirs).
// Names shared with the same products are told together; groups are joined by "; ".
std::string shared_note(std::string_view verb, const std::vector<SharedName>& shared, const ProductName& name_of);

// What a deletion left behind: "could not delete all of KDFW v1: Permission denied (os error 13);
// what is left stays as .darodevev-replaced-KDFW v1 until the Manager tries again at its next start".
std::string stayed_note(const std::vector<Stayed>& stayed);

// The non-empty parts joined by "; ", or none when every part is empty.
std::optional<std::string> joined_note(const std::vector<std::string>& parts);

}  // namespace manager::install
