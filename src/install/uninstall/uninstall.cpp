#include "install/uninstall/uninstall.h"

#include <filesystem>

#include <fmt/format.h>

#include "install/arp/arp.h"
#include "install/feed/source.h"
#include "install/mod/in_progress.h"
#include "install/run/run.h"
#include "install/unpack/unpack.h"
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

namespace fs = std::filesystem;
using commands::command_error;
using commands::Outcome;

// The Windows settings page that owns uninstalls of vendor setup programs.
constexpr std::string_view kAppsAndFeatures = "ms-settings:appsfeatures";

std::string path_text(const fs::path& p) {
  return json::utf8_lossy(p.string());
}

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
    const auto record = find_installed(slug);
    if (!record) return command_error("io", "that product is not recorded as installed on this PC");
    outcome.kind = record->kind;

    if (record->kind == "zip") {
      auto removed = context.runtime.run_blocking([&record] { return remove_placed(*record); });
      if (!removed) return commands::io_error(removed.failure());
      if (!*removed) return commands::io_error(removed->failure());
      if (auto dropped = remove_installed(slug); !dropped) return commands::io_error(dropped.failure());
      log::info(log::target::install, "uninstall {}: zip removed", slug);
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
  }
  // Only once the slug is free again, and only for what is really gone.
  if (outcome.removed) report::start_report(context, "remove", report::ReportProduct{slug, std::nullopt, std::nullopt});
  return json::to_json(outcome);
}

}  // namespace

Status remove_placed(const InstalledProduct& record) {
  if (!record.target) return fail("the install record has no folder");
  const fs::path target(*record.target);
  for (const auto& name : record.placed) {
    if (!is_placeable_name(name)) {
      return fail(fmt::format("the install record names something the Manager will not touch ({})", name));
    }
    const fs::path item = target / name;
    std::error_code ec;
    const auto own = fs::symlink_status(item, ec);
    if (ec || !fs::exists(own)) continue;  // already gone
    std::error_code followed;
    const bool is_folder = fs::is_directory(fs::status(item, followed));
    // A link is removed itself, whatever it points to; only a real folder is removed with its content.
    if (is_folder && !fs::is_symlink(own)) {
      fs::remove_all(item, ec);
    } else {
      fs::remove(item, ec);
    }
    if (ec) {
      if (is_folder) {
        return fail(fmt::format("could not remove {}: {} (is the simulator running?)", path_text(item),
                                files::errno_text(ec.value())));
      }
      return fail(fmt::format("could not remove {}: {}", path_text(item), files::errno_text(ec.value())));
    }
  }
  return {};
}

std::vector<commands::Command> uninstall_commands() {
  return {
      {"uninstall_product", commands::Runs::Task, {commands::Arg{"slug", commands::ArgType::Text}}, uninstall_product}};
}

}  // namespace manager::install
