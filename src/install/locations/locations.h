// Where a simulator lives on this computer and where a product goes inside it. Only X-Plane 12
// has folders here; every other simulator is known by name only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "json/result.h"
#include "shop/records.h"

namespace manager::install {

inline constexpr std::string_view kXPlane12 = "xp12";

// The display name of a simulator id; "this simulator" for an id the shop does not know.
std::string_view sim_display_name(std::string_view id);

// A folder is an X-Plane 12 folder when it holds the application, the Windows program, a
// Custom Scenery folder or a Resources/plugins folder (links followed; unreadable counts as absent).
bool is_xplane12_folder(const std::filesystem::path& folder);

struct SimFolder {
  std::filesystem::path folder;
  std::string source;  // "saved" or "detected"
};

// The folder the user chose (when it is still a folder), else for X-Plane 12 the first X-Plane 12
// folder that X-Plane's own record of its installs names. Read afresh on every call.
std::optional<SimFolder> find_sim_folder(std::string_view id);

struct InstallLocation {
  std::string sim;
  std::string label;
  std::optional<std::string> folder;
  std::string source;  // "saved", "detected" or "none"
};

InstallLocation location_of(std::string_view id);

// Where a product goes: the folder and the label that names it in messages and records.
struct Destination {
  std::filesystem::path folder;
  std::string label;
};

// Computes (never creates or checks) the destination of a product for a simulator; the failure is
// the message for the user.
Result<Destination> target_folder(const shop::Product& product, std::string_view sim);

struct PlanOption {
  std::string sim;
  std::string label;
  std::optional<std::string> folder;
  std::optional<std::string> what;
  bool supported = false;
};

struct InstallPlan {
  std::string slug;
  std::optional<std::string> kind;
  std::optional<std::uint64_t> size;
  std::vector<PlanOption> options;
  bool installing = false;
};

std::vector<PlanOption> plan_targets(const shop::LibraryItem& item);

// The folder-picker's outcome: nothing chosen, a chosen folder, or a refusal message.
struct ChosenFolder {
  bool closed = false;
  std::filesystem::path folder;
  std::optional<std::string> refusal;
};

// Checks what the picker answered for a simulator id (the title and starting folder are
// choose_sim_folder_title and find_sim_folder).
ChosenFolder check_chosen_folder(std::string_view id, const std::optional<std::filesystem::path>& picked);
std::string choose_sim_folder_title(std::string_view id);

}  // namespace manager::install

template <>
struct manager::json::Record<manager::install::InstallLocation> {
  using L = manager::install::InstallLocation;
  static constexpr auto fields = std::tuple{
      field("sim", &L::sim),
      field("label", &L::label),
      field("folder", &L::folder, Rule::Optional),
      field("source", &L::source),
  };
};

template <>
struct manager::json::Record<manager::install::PlanOption> {
  using P = manager::install::PlanOption;
  static constexpr auto fields = std::tuple{
      field("sim", &P::sim),
      field("label", &P::label),
      field("folder", &P::folder, Rule::Optional),
      field("what", &P::what, Rule::Optional),
      field("supported", &P::supported),
  };
};

template <>
struct manager::json::Record<manager::install::InstallPlan> {
  using P = manager::install::InstallPlan;
  static constexpr auto fields = std::tuple{
      field("slug", &P::slug),       field("kind", &P::kind, Rule::Optional), field("size", &P::size, Rule::Optional),
      field("options", &P::options), field("installing", &P::installing),
  };
};
