#include "install/uninstall/uninstall.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "install/arp/arp.h"
#include "install/download/download.h"
#include "install/feed/source.h"
#include "install/mod/in_progress.h"
#include "install/mod/progress.h"
#include "install/placement/recover.h"
#include "install/placement/remove.h"
#include "install/run/run.h"
#include "lib/app_state.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/util.h"
#include "platform/shell.h"
#include "platform/system_programs.h"
#include "report/report.h"

namespace manager::install {
namespace {

using commands::command_error;
using commands::Outcome;

// The Windows settings page that owns uninstalls of vendor setup programs.
constexpr std::string_view kAppsAndFeatures = "ms-settings:appsfeatures";

// A record that a vendor setup program made: this build never runs an uninstaller, and it finds no
// system uninstall entries, so each entry counts as already gone.
Status drop_installer_record(const InstalledProduct& record) {
  for (const auto& entry : record.uninstall) {
    log::info(log::target::install, "uninstall {}: {} is already gone", record.slug, entry);
  }
  if (auto dropped = remove_installed(record.slug); !dropped) return dropped;
  log::info(log::target::install, "uninstall {}: {} uninstaller(s) ran and their entries are gone", record.slug, 0);
  return {};
}

Outcome uninstall_product(commands::Context& context, const commands::Args& args) {
  const std::string& slug = args.text("slug");
  if (!try_register(context.state, slug)) return command_error("invalid", "that product is being installed right now");

  UninstallOutcome outcome{slug, {}, false, false, std::nullopt};
  {
    InProgressGuard registered(context.state, slug);
    // A release-feed app is removed by its own uninstaller, found through the system's entry.
    if (auto app = resolve_app_item(context.state, slug); std::holds_alternative<AppItem>(app)) {
      const shop::InstallSource& source = std::get<AppItem>(app).source;
      if (auto invalid = validate_install_source(source)) return command_error("io", std::move(*invalid));
      auto entry = context.runtime.run_blocking([&source] { return find_uninstall_entry(source.app); });
      if (!entry) return commands::io_error(entry.failure());
      if (!*entry) return command_error("io", fmt::format("{} is not installed on this PC", source.name));
      // An uninstaller is a Windows program, which this platform cannot start.
      return command_error("io", fmt::format("the uninstaller could not be started: {}", kNoWindowsPrograms));
    }
    // Held from reading the records until they are written: an install placing a name this
    // product shares meanwhile would otherwise find it removed after its record says it is there.
    // Taken on this task's thread, never the main one; while another placement holds it, the page
    // is told why the removal does not go on.
    bool waited = false;
    PlacementLock placing = lock_placements([&] {
      waited = true;
      emit_install_progress(context.shell,
                            InstallProgress{slug, "removing", 0, std::nullopt, std::string(kWaitingForPlacement)});
    });
    if (waited) emit_install_progress(context.shell, InstallProgress{slug, "removing", 0, std::nullopt, std::nullopt});
    // Every record: a name that another product placed in the same folder is that product's too.
    const auto records = load_installed();
    const auto found =
        std::find_if(records.begin(), records.end(), [&](const InstalledProduct& r) { return r.slug == slug; });
    if (found == records.end()) return command_error("io", "that product is not recorded as installed on this PC");
    const InstalledProduct* record = &*found;
    outcome.kind = record->kind;

    if (record->kind == "zip") {
      auto removed = context.runtime.run_blocking([&] { return remove_placed(std::move(placing), *record, records); });
      if (!removed) return commands::io_error(removed.failure());
      if (!*removed) return commands::io_error(removed->failure());
      log::info(log::target::install, "uninstall {}: zip removed", slug);
      const auto name_of = [&](const std::string& owner) { return product_name(context.state, owner); };
      outcome.note = joined_note({kept_note((*removed)->kept, name_of), stayed_note((*removed)->stayed)});
      if (outcome.note) log::info(log::target::install, "uninstall {}: {}", slug, *outcome.note);
      outcome.removed = true;
    } else if (record->kind == "installer" && !record->uninstall.empty()) {
      // Whether the program runs is always "no" here: no program of a setup record runs on this
      // system.
      if (auto dropped = drop_installer_record(*record); !dropped) return commands::io_error(dropped.failure());
      outcome.removed = true;
    } else {
      if (auto dropped = remove_installed(slug); !dropped) return commands::io_error(dropped.failure());
      log::info(log::target::install, "uninstall {}: {} record dropped; Windows owns the uninstall", slug,
                record->kind);
      outcome.opened_windows = context.shell.programs().open(kAppsAndFeatures).ok();
    }
    // The record is gone: a download kept for another try has no more use. The slug is still
    // registered, so no download of it runs.
    (void)context.runtime.run_blocking([&slug] { remove_kept_downloads(slug); });
  }
  // Only once the slug is free again, and only for what is really gone.
  if (outcome.removed) report::start_report(context, "remove", report::ReportProduct{slug, std::nullopt, std::nullopt});
  return json::to_json(outcome);
}

}  // namespace

std::string kept_note(const std::vector<SharedName>& kept, const ProductName& name_of) {
  return shared_note("kept", kept, name_of);
}

std::vector<commands::Command> uninstall_commands() {
  return {
      {"uninstall_product", commands::Runs::Task, {commands::Arg{"slug", commands::ArgType::Text}}, uninstall_product}};
}

}  // namespace manager::install
