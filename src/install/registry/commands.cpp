#include "install/registry/commands.h"

#include "install/registry/registry.h"
#include "lib/app_state.h"

namespace manager::install {

namespace {

commands::Outcome installed_products(commands::Context& /*context*/, const commands::Args& /*args*/) {
  // Items with an install source but no download would first have their app records brought in
  // step with the system; this build's library never carries install sources, so the records are
  // answered as the file holds them.
  return json::to_json(load_installed());
}

}  // namespace

std::vector<commands::Command> registry_commands() {
  return {{"installed_products", commands::Runs::Task, {}, installed_products}};
}

}  // namespace manager::install
