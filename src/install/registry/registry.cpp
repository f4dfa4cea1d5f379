/*
 * Keeps the list of installed products in installed.json under the app folder, and answers which
 * folders are the same. Reads parse the whole file on each call: load_installed treats a missing
 * or unparsable file as an empty list, while readable_installed tells that case apart.
 * upsert_installed and remove_installed hold the process-wide lock from load to save, so their
 * read-modify-write steps never interleave within the process. Folder questions compare device and
 * inode when both folders exist, else normalised text. other_owners_of builds on those to find
 * which other records placed the same names in the same folder.
 */
#include "install/registry/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "lib/files.h"
#include "lib/log.h"
#include "paths/paths.h"

namespace manager::install {
namespace {

// Serialises every read-modify-write of installed.json inside the process.
std::mutex& registry_lock() {
  // A function-local static is built once, on first use, and C++ makes that first build
  // thread-safe.
  static std::mutex lock;
  return lock;
}

void drop_slug(std::vector<InstalledProduct>& products, std::string_view slug) {
  // Removes every record of the slug, not just the first, so duplicate records collapse into the
  // one that is appended next.
  std::erase_if(products, [&](const InstalledProduct& p) { return p.slug == slug; });
}

// A folder as one path: "." and ".." parts resolved as text, and a trailing "/" dropped.
std::filesystem::path folder_key(const std::filesystem::path& folder) {
  std::filesystem::path normal = folder.lexically_normal();
  // "/a/b/" normalises to "/a/b/" with an empty filename, and parent_path turns it into "/a/b".
  // "/" has no relative path, so the root is kept as it is.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

std::filesystem::path installed_path() {
  return paths::app_dir() / "installed.json";
}

std::vector<InstalledProduct> load_installed() {
  auto text = files::read_file(installed_path());
  // A missing file and a parse failure both read as no products.
  if (!text) return {};
  auto file = json::read_text<InstalledFile>(*text);
  if (!file) return {};
  return std::move(file->products);
}

std::optional<std::vector<InstalledProduct>> readable_installed() {
  auto text = files::read_file(installed_path());
  if (!text) return std::nullopt;
  auto file = json::read_text<InstalledFile>(*text);
  if (!file) return std::nullopt;
  return std::move(file->products);
}

std::optional<InstalledProduct> find_installed(std::string_view slug) {
  for (auto& p : load_installed()) {
    // Answers the first record of the slug, in file order.
    if (p.slug == slug) return p;
  }
  return std::nullopt;
}

Status save_installed(const std::vector<InstalledProduct>& products) {
  const auto path = installed_path();
  const std::string text = json::pretty(json::to_json(InstalledFile{products}));
  // A record that read as empty for being unreadable still names what other installs placed: it is
  // kept beside the new one, where a person can recover it, instead of being written over.
  const auto readable = [](std::string_view old) { return json::read_text<InstalledFile>(old).ok(); };
  return files::replace_state_file(path, files::temp_path(path, "json.tmp"), text, readable, log::target::install);
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return folder_key(a) == folder_key(b);
}

bool FolderIdentity::operator==(const FolderIdentity& other) const {
  // Device and inode are used only when both folders exist. If either one is absent, the
  // normalised texts decide, so a disconnected folder still matches a record with the same text.
  if (on_disk && other.on_disk) return device == other.device && inode == other.inode;
  return text == other.text;
}

FolderIdentity folder_identity(const std::filesystem::path& folder) {
  FolderIdentity identity;
  identity.text = folder_key(folder);
  struct stat st {};
  // stat follows links. A path that exists but is not a directory counts as not on disk and falls
  // back to its text.
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    identity.on_disk = true;
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.inode = static_cast<std::uint64_t>(st.st_ino);
  }
  return identity;
}

bool same_folder_on_disk(const std::filesystem::path& a, const std::filesystem::path& b) {
  return folder_identity(a) == folder_identity(b);
}

std::vector<std::string> other_owners(const std::vector<InstalledProduct>& products, std::string_view slug,
                                      const std::filesystem::path& target, std::string_view name) {
  auto owners = other_owners_of(products, slug, target, {std::string(name)});
  const auto found = owners.find(name);
  // An empty list when no other record lists the name.
  return found == owners.end() ? std::vector<std::string>{} : std::move(found->second);
}

std::map<std::string, std::vector<std::string>, std::less<>> other_owners_of(
    const std::vector<InstalledProduct>& products, std::string_view slug, const std::filesystem::path& target,
    const std::vector<std::string>& names) {
  const FolderIdentity folder = folder_identity(target);
  const std::set<std::string_view> wanted(names.begin(), names.end());
  // Records share a few targets: each text is looked at on disk once.
  std::map<std::string, bool, std::less<>> same;
  std::map<std::string, std::vector<std::string>, std::less<>> owners;
  for (const InstalledProduct& p : products) {
    // The product's own records and records without a target never count as owners.
    if (p.slug == slug || !p.target) continue;
    // The cache is keyed by the raw target text. Three records with target "/X/Custom Scenery"
    // stat that folder once, and the second and third reuse the answer.
    auto [at, added] = same.try_emplace(*p.target, false);
    if (added) at->second = folder_identity(*p.target) == folder;
    if (!at->second) continue;
    for (const std::string& name : p.placed) {
      if (!wanted.contains(name)) continue;
      // The entry is created only when another record lists a wanted name, so names nobody else
      // placed stay out of the map.
      auto& slugs = owners[name];
      // A record that lists a name twice is one owner.
      if (slugs.empty() || slugs.back() != p.slug) slugs.push_back(p.slug);
    }
  }
  return owners;
}

Status upsert_installed(const InstalledProduct& record) {
  // The lock covers load through save, so two writers in this process cannot lose each other's
  // change; it does nothing about other processes.
  std::lock_guard lock(registry_lock());
  auto products = load_installed();
  drop_slug(products, record.slug);
  products.push_back(record);
  return save_installed(products);
}

Status remove_installed(std::string_view slug) {
  std::lock_guard lock(registry_lock());
  auto products = load_installed();
  // The file is saved even when no record matched.
  drop_slug(products, slug);
  return save_installed(products);
}

}  // namespace manager::install
