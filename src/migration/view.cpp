/*
 * Builds the page's migration view from the gate, the journal and the installed products, then
 * adds which journal products can be proved installed.
 */
#include "migration/view.h"

#include "migration/gate.h"
#include "migration/handoff.h"
#include "migration/products.h"

namespace manager::migration {

MigrationView disabled_view() {
  return MigrationView{};
}

Result<MigrationView> build_view(platform::MigrationPlatform& system) {
  // A closed gate answers the default view as success, without reading the journal file.
  if (!ensure_enabled()) return disabled_view();
  auto journal = read_journal();
  if (!journal) return journal.failure();

  MigrationView view;
  view.enabled = true;
  // A started move works through its own list; before it starts, what the system has now counts.
  const bool has_products = journal->started != 0 ? !journal->products.empty() : !gather_products(system).empty();
  // Example: a started journal with no products gives eligible false and kProductsChanged. An
  // unstarted one with no installed apps gives kNoLegacyApps.
  view.eligible = !journal->complete && has_products;
  if (journal->complete) {
    view.reason = kMoveComplete;
  } else if (!has_products) {
    view.reason = journal->started != 0 ? kProductsChanged : kNoLegacyApps;
  }
  view.requested = handoff_requested();
  view.email_hint = journal->guided_account;
  view.journal = std::move(journal).value();
  return view;
}

Result<AdvanceReply> advance_reply(platform::MigrationPlatform& system, std::string phase, std::string message) {
  auto view = build_view(system);
  if (!view) return view.failure();
  AdvanceReply reply;
  // Each product is proved again here; a failed proof only keeps it out of ready.
  for (const std::string& slug : view->journal.products) {
    if (product_ready(system, slug)) reply.ready.push_back(slug);
  }
  reply.view = std::move(view).value();
  reply.phase = std::move(phase);
  reply.message = std::move(message);
  return reply;
}

}  // namespace manager::migration
