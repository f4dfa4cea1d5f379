// installed.json: the record of every product the Manager put on this computer. It is the only
// memory of what an install placed where.
//
// Reading never fails (any problem reads as an empty list). Read-modify-write operations are
// serialised inside the process by one lock, so writers for different products never lose each
// other's change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "json/result.h"

namespace manager::install {

struct InstalledProduct {
  std::string slug;
  std::string version;
  // "zip", "installer" or "app"
  std::string kind = "installer";
  std::optional<std::string> sim;
  std::optional<std::string> target;
  // Top-level names the install put directly inside `target`.
  std::vector<std::string> placed;
  // The system uninstall entries that belong to the product.
  std::vector<std::string> uninstall;
  std::string path;
  std::optional<std::string> sha256;
  std::uint64_t installed_at = 0;
  std::optional<std::string> app;
  std::optional<std::string> quiet_args;
};

// The whole file.
struct InstalledFile {
  std::vector<InstalledProduct> products;
};

std::filesystem::path installed_path();

std::vector<InstalledProduct> load_installed();
// The records when installed.json is there and can be read; none otherwise. For a question that
// "no records" must not answer by mistake (whether a record was written, or dropped).
std::optional<std::vector<InstalledProduct>> readable_installed();
std::optional<InstalledProduct> find_installed(std::string_view slug);
// Drops every record of the slug and appends the new one at the end.
Status upsert_installed(const InstalledProduct& record);
// Drops every record of the slug; the file is written even when nothing was dropped.
Status remove_installed(std::string_view slug);
// Replaces installed.json atomically; the failure is the system's error text.
Status save_installed(const std::vector<InstalledProduct>& products);

// Whether two folder texts name one folder as text alone: "." and ".." parts resolved as text and a
// trailing "/" ignored, so "/a/b" and "/a/b/" are one folder. The fallback of folder_identity.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Which folder a path names: the folder on disk (its device and inode, links followed) when it is
// there, else its text as same_folder reads it. Two records may reach one folder by different
// texts (one through a link to the X-Plane folder, one by the real path), and every "same folder"
// question must find them one, or an uninstall or an update would take the other product's items
// for its own. A folder that is not there (a disk not connected) can only be told by its text.
struct FolderIdentity {
  bool on_disk = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::filesystem::path text;  // as same_folder reads it; compared only when one of the two is not on disk

  bool operator==(const FolderIdentity& other) const;
};
FolderIdentity folder_identity(const std::filesystem::path& folder);
// Whether two folder texts name one folder, by folder_identity.
bool same_folder_on_disk(const std::filesystem::path& a, const std::filesystem::path& b);

// The slugs of the records other than `slug`'s that list `name` as placed in the folder `target`,
// in the order of `products`. Products often share a top-level folder (a maker's common library, a
// scenery library, "__MACOSX"), and such a folder belongs to every record that lists it: it is
// removed only once none does. Folders are compared by folder_identity.
std::vector<std::string> other_owners(const std::vector<InstalledProduct>& products, std::string_view slug,
                                      const std::filesystem::path& target, std::string_view name);
// `other_owners` for every name of `names` at once, in time near linear in all the placed names:
// a product can place many thousand names. Names that no other record lists are left out.
std::map<std::string, std::vector<std::string>, std::less<>> other_owners_of(
    const std::vector<InstalledProduct>& products, std::string_view slug, const std::filesystem::path& target,
    const std::vector<std::string>& names);

}  // namespace manager::install

template <>
struct manager::json::Record<manager::install::InstalledProduct> {
  using I = manager::install::InstalledProduct;
  static constexpr auto fields = std::tuple{
      field("slug", &I::slug),
      field("version", &I::version),
      field("kind", &I::kind, Rule::Default),
      field("sim", &I::sim, Rule::OptionalDefaultNone),
      field("target", &I::target, Rule::OptionalDefaultNone),
      field("placed", &I::placed, Rule::Default),
      field("uninstall", &I::uninstall, Rule::Default),
      field("path", &I::path),
      field("sha256", &I::sha256, Rule::OptionalDefaultNone),
      field("installed_at", &I::installed_at),
      field("app", &I::app, Rule::OptionalDefaultNone),
      field("quiet_args", &I::quiet_args, Rule::OptionalDefaultNone),
  };
};

template <>
struct manager::json::Record<manager::install::InstalledFile> {
  using F = manager::install::InstalledFile;
  static constexpr auto fields = std::tuple{field("products", &F::products)};
};
