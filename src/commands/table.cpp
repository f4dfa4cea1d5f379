// The command table: every module contributes the commands it owns.
#include "commands/dispatcher.h"
#include "desktop/desktop.h"
#include "install/background/commands.h"
#include "install/locations/commands.h"
#include "install/mod/job.h"
#include "install/registry/commands.h"
#include "install/uninstall/uninstall.h"
#include "migration/commands.h"
#include "report/report.h"
#include "session/signin.h"
#include "shop/library.h"
#include "shop/views.h"
#include "update/update.h"

namespace manager::commands {
namespace {

// Modules are appended in this order, which is the table order; find_command takes the first
// matching name, so if two modules gave the same name the earlier one here would win.
std::vector<Command> build_table() {
  std::vector<Command> table;
  auto add = [&](std::vector<Command> more) {
    for (auto& c : more) table.push_back(std::move(c));
  };
  add(install::registry_commands());
  add(install::location_commands());
  add(install::uninstall_commands());
  add(desktop::desktop_commands());
  add(session::session_commands());
  add(shop::view_commands());
  add(shop::library_commands());
  add(update::update_commands());
  add(install::install_commands());
  add(report::report_commands());
  add(install::apps_commands());
  add(migration::migration_commands());
  return table;
}

}  // namespace

const std::vector<Command>& command_table() {
  // Built once on first use, with thread-safe static initialisation, and kept to the end of the
  // process, which the pointers find_command hands out rely on.
  static const std::vector<Command> table = build_table();
  return table;
}

}  // namespace manager::commands
