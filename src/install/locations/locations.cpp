/*
 * Maps simulator ids to display names and, for X-Plane 12 only, finds its folder on disk and the
 * place a product goes inside it. find_sim_folder prefers the folder saved in settings and falls
 * back to X-Plane's own install list. location_of, target_folder and plan_targets build on that
 * lookup, and check_chosen_folder vets what the folder picker returned. Nothing is cached: every
 * lookup reads the settings file and the disk again.
 */
#include "install/locations/locations.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "install/locations/settings.h"
#include "lib/files.h"
#include "lib/util.h"

namespace manager::install {
namespace {

namespace fs = std::filesystem;

// An id outside this table is shown as "this simulator".
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSimNames{{
    {"xp12", "X-Plane 12"},
    {"msfs2020", "MSFS 2020"},
    {"msfs2024", "MSFS 2024"},
    {"p3d", "Prepar3D"},
    {"fsx", "FSX"},
    {"dcs", "DCS"},
}};

// Product kind to the subfolder of the X-Plane folder it goes into, and the words that name it.
struct KindFolder {
  std::string_view kind;
  std::string_view subfolder;  // relative to the X-Plane folder; empty for the folder itself
  std::string_view label;
};
// The first entry whose kind matches wins. A kind not listed goes into the X-Plane folder itself,
// labelled kOwnFolderLabel.
constexpr std::array<KindFolder, 5> kKindFolders{{
    {"livery", "Aircraft", "the Aircraft folder"},
    {"aircraft", "Aircraft", "the Aircraft folder"},
    {"scenery", "Custom Scenery", "Custom Scenery"},
    {"plugin", "Resources/plugins", "Resources\\plugins"},
    {"utility", "Resources/plugins", "Resources\\plugins"},
}};
constexpr std::string_view kOwnFolderLabel = "the X-Plane folder";

// The error_code overloads keep a missing or unreadable path from throwing; such a path counts as
// not a directory.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> detect_xplane12() {
  // Without HOME there is nowhere to look, so nothing is detected.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  auto text = files::read_file(fs::path(home) / "Library" / "Preferences" / "x-plane_install_12.txt");
  // A missing file, or text that is not UTF-8, means nothing is detected.
  if (!text || !json::is_utf8(*text)) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Each line is cleaned before use. A line that ends in a slash and a carriage return yields
    // the folder without either, and a line left empty is skipped.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    while (!line.empty() && (line.back() == '/' || line.back() == '\\')) line.remove_suffix(1);
    if (line.empty()) continue;
    const fs::path folder(line);
    // The first line naming a folder that passes is_xplane12_folder wins; lines that fail are
    // skipped.
    if (is_xplane12_folder(folder)) return folder;
  }
  return std::nullopt;
}

}  // namespace

std::string_view sim_display_name(std::string_view id) {
  for (const auto& [sim, name] : kSimNames) {
    if (sim == id) return name;
  }
  return "this simulator";
}

bool is_xplane12_folder(const fs::path& folder) {
  return is_dir(folder / "X-Plane.app") || is_file(folder / "X-Plane.exe") || is_dir(folder / "Custom Scenery") ||
         is_dir(folder / "Resources" / "plugins");
}

std::optional<SimFolder> find_sim_folder(std::string_view id) {
  const Settings settings = load_settings();
  // A saved folder is used for any id, not only X-Plane 12. A saved folder that is no longer a
  // directory is passed over, which for X-Plane 12 leads to detection.
  if (const auto it = settings.locations.find(std::string(id)); it != settings.locations.end() && is_dir(it->second)) {
    return SimFolder{it->second, "saved"};
  }
  if (id != kXPlane12) return std::nullopt;
  if (auto detected = detect_xplane12()) return SimFolder{std::move(*detected), "detected"};
  return std::nullopt;
}

InstallLocation location_of(std::string_view id) {
  // This starts with no folder and source "none"; both are filled only when a folder is found.
  InstallLocation location{std::string(id), std::string(sim_display_name(id)), std::nullopt, "none"};
  if (auto found = find_sim_folder(id)) {
    location.folder = json::utf8_lossy(found->folder.string());
    location.source = found->source;
  }
  return location;
}

Result<Destination> target_folder(const shop::Product& product, std::string_view sim) {
  const std::string_view name = sim_display_name(sim);
  // The checks run in this order, so a product not sold for a simulator gets that message even
  // when the Manager cannot install for that simulator anyway.
  if (std::find(product.sims.begin(), product.sims.end(), sim) == product.sims.end()) {
    return fail(fmt::format("{} is not sold for {}", product.title, name));
  }
  if (sim != kXPlane12) {
    return fail(fmt::format("the Manager cannot install for {} yet; download it from your library on the shop", name));
  }
  const auto found = find_sim_folder(sim);
  if (!found) {
    return fail(fmt::format("no {} folder is known on this PC; choose one under Settings, Simulator folders", name));
  }
  for (const auto& rule : kKindFolders) {
    // For example, a scenery product goes to Custom Scenery under the found folder, labelled
    // "Custom Scenery".
    if (rule.kind == product.kind) return Destination{found->folder / rule.subfolder, std::string(rule.label)};
  }
  return Destination{found->folder, std::string(kOwnFolderLabel)};
}

std::vector<PlanOption> plan_targets(const shop::LibraryItem& item) {
  std::vector<PlanOption> options;
  for (const auto& sim : item.product.sims) {
    // Only X-Plane 12 is supported; other simulators are listed with no folder or label.
    PlanOption option{sim, std::string(sim_display_name(sim)), std::nullopt, std::nullopt, sim == kXPlane12};
    if (option.supported) {
      // A failed target_folder, such as when no folder is known, leaves the folder and label
      // absent while the option stays supported.
      if (auto dest = target_folder(item.product, sim)) {
        option.folder = json::utf8_lossy(dest->folder.string());
        option.what = dest->label;
      }
    }
    options.push_back(std::move(option));
  }
  return options;
}

std::string choose_sim_folder_title(std::string_view id) {
  return fmt::format("Choose the {} folder the Manager installs into", sim_display_name(id));
}

ChosenFolder check_chosen_folder(std::string_view id, const std::optional<fs::path>& picked) {
  // No path from the picker means the dialog was closed, which is not a refusal.
  if (!picked) return ChosenFolder{true, {}, std::nullopt};
  if (id != kXPlane12) {
    return ChosenFolder{false, {}, fmt::format("{} is not supported on this operating system", sim_display_name(id))};
  }
  // Each refusal leaves closed false and the folder empty, so callers test refusal before using
  // folder.
  if (!is_dir(*picked)) return ChosenFolder{false, {}, "that is not a folder"};
  if (!is_xplane12_folder(*picked)) {
    return ChosenFolder{false, {}, "choose the X-Plane 12 folder itself, containing the X-Plane application"};
  }
  return ChosenFolder{false, *picked, std::nullopt};
}

}  // namespace manager::install
