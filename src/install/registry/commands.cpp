#include "install/registry/commands.h"

#include "install/arp/arp.h"
#include "install/registry/registry.h"
#include "lib/app_state.h"
#include "lib/runtime.h"

namespace manager::install {

namespace {

commands::Outcome installed_products(commands::Context& context, const commands::Args& /*args*/) {
  // Release-feed apps first have their "app" records brought in step with the system.
  const auto apps = collect_feed_apps(context.state);
  if (apps.empty()) return json::to_json(load_installed());
  auto records = context.runtime.run_blocking([&apps] { return sync_app_records(apps); });
  if (!records) return commands::io_error(records.failure());
  return json::to_json(*records);
}

}  // namespace

std::vector<commands::Command> registry_commands() {
  return {{"installed_products", commands::Runs::Task, {}, installed_products}};
}

}  // namespace manager::install
