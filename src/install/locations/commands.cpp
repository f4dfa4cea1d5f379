/*
 * Serves the commands about where products go: the plan shown before an install, the known
 * simulator folders, and choosing or clearing a folder. Each runs as a task. File and dialog work
 * goes through the runtime's blocking runner, whose own failure is reported as an io error
 * separately from the failure of the work inside it. Folder choices are written through
 * update_settings and read back with location_of, so each answer reflects the settings file as
 * saved.
 */
#include "install/locations/commands.h"

#include "install/feed/feed_cache.h"
#include "install/feed/manifest.h"
#include "install/feed/source.h"
#include "install/locations/locations.h"
#include "install/locations/settings.h"
#include "install/mod/in_progress.h"
#include "lib/app_state.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "platform/shell.h"

namespace manager::install {
namespace {

using commands::Args;
using commands::command_error;
using commands::Context;
using commands::Outcome;

Outcome install_plan(Context& context, const Args& args) {
  const std::string& slug = args.text("slug");
  auto item = find_library_item(context.state, slug);
  if (!item) return command_error("invalid", "that product is not in your library");

  InstallPlan plan;
  plan.slug = slug;
  // This is read at the time of the call; an install may start or end right after.
  plan.installing = is_in_progress(context.state, slug);
  if (item->download) {
    plan.kind = item->download->kind;
    plan.size = item->download->size;
  } else if (item->install) {
    plan.kind = "app";
    // A fresh cached manifest saves a network fetch. Without one, the manifest is fetched now, and
    // a fetch failure only leaves the size out of the plan.
    if (auto cached = feed_cache_get(context.state, slug, kFeedFreshSeconds)) {
      plan.size = cached->size;
    } else if (auto manifest = fetch_manifest(item->install->manifest, context.state.download_client)) {
      // Only a size for the plan: the feed cache keeps what app_status asked for.
      plan.size = manifest->size;
    }
  }
  // Only zip downloads get folder options; an app or any other kind is planned without them.
  if (plan.kind == "zip") {
    auto options = context.runtime.run_blocking([&item] { return plan_targets(*item); });
    if (!options) return commands::io_error(options.failure());
    plan.options = std::move(options).value();
  }
  return json::to_json(plan);
}

Outcome install_locations(Context& context, const Args& /*args*/) {
  auto locations = context.runtime.run_blocking([] { return std::vector<InstallLocation>{location_of(kXPlane12)}; });
  // A failed blocking task gives an empty list rather than an error.
  if (!locations) return json::Json::array();
  return json::to_json(*locations);
}

Outcome pick_install_location(Context& context, const Args& args) {
  const std::string& sim = args.text("sim");
  // Only X-Plane 12 can be chosen; any other id is refused before a dialog opens.
  if (sim != kXPlane12) return command_error("invalid", "unknown simulator");
  // The dialog runs on the main thread while this blocking task waits for it.
  auto chosen = context.runtime.run_blocking([&]() -> Result<ChosenFolder> {
    platform::FolderRequest request{choose_sim_folder_title(sim), std::nullopt};
    if (auto found = find_sim_folder(sim)) request.start = found->folder;
    auto picked = context.shell.pick_folder(request);
    if (!picked) return picked.failure();
    return check_chosen_folder(sim, *picked);
  });
  // The first check is the blocking task itself; the second is the picker or the folder check run
  // inside it.
  if (!chosen) return commands::io_error(chosen.failure());
  if (!*chosen) return commands::io_error(chosen->failure());
  const ChosenFolder& choice = chosen->value();
  if (choice.refusal) return command_error("invalid", *choice.refusal);
  // A closed dialog saves nothing, and the answer is the location as it stood.
  if (!choice.closed) {
    const std::string folder = json::utf8_lossy(choice.folder.string());
    if (auto saved = update_settings([&](Settings& s) { s.locations[sim] = folder; }); !saved) {
      return commands::io_error(saved.failure());
    }
    log::info(log::target::locations, "install folder for {}: {}", sim, folder);
  }
  return json::to_json(location_of(sim));
}

Outcome clear_install_location(Context& context, const Args& args) {
  const std::string& sim = args.text("sim");
  if (auto saved = update_settings([&](Settings& s) { s.locations.erase(sim); }); !saved) {
    return commands::io_error(saved.failure());
  }
  // Once the saved folder is erased, a detected X-Plane 12 folder may still be answered, with
  // source detected.
  auto location = context.runtime.run_blocking([&sim] { return location_of(sim); });
  if (!location) return commands::io_error(location.failure());
  return json::to_json(*location);
}

Outcome pick_app_install_location(Context& context, const Args& args) {
  auto app = resolve_app_item(context.state, args.text("slug"));
  // An item that is not an app installed through a feed gets the resolver's more specific refusal;
  // every other item is refused on the next line.
  if (auto* refused = std::get_if<commands::CommandError>(&app)) return std::move(*refused);
  return command_error("invalid", "this program does not support choosing a folder here");
}

}  // namespace

std::vector<commands::Command> location_commands() {
  using commands::Arg;
  using commands::ArgType;
  using commands::Runs;
  return {
      {"install_plan", Runs::Task, {Arg{"slug", ArgType::Text}}, install_plan},
      {"install_locations", Runs::Task, {}, install_locations},
      {"pick_install_location", Runs::Task, {Arg{"sim", ArgType::Text}}, pick_install_location},
      {"clear_install_location", Runs::Task, {Arg{"sim", ArgType::Text}}, clear_install_location},
      {"pick_app_install_location", Runs::Task, {Arg{"slug", ArgType::Text}}, pick_app_install_location},
  };
}

}  // namespace manager::install
