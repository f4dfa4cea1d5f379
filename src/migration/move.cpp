/*
 * Carries out the move's journal steps: starting the move, confirming or pausing the account, and
 * finishing it by retiring the older Manager. Each step checks the gate, reads the journal fresh
 * and writes it back whole. guide runs start_move first when an account is given. finish needs the
 * hand-off flag, the maker's signature on the running program and two matching proofs for each
 * product before the legacy script runs for real.
 */
#include "migration/move.h"

#include <algorithm>

#include "lib/util.h"
#include "migration/gate.h"
#include "migration/handoff.h"
#include "migration/products.h"
#include "migration/retire.h"
#include "migration/seam.h"
#include "platform/migration.h"
#include "shop/library.h"

namespace manager::migration {

bool is_guided_account(const Journal& journal, std::string_view email) {
  // An empty e-mail never matches, so a signed-out caller is never taken for the guided account.
  return !email.empty() && journal.guided_account && *journal.guided_account == email;
}

Result<MigrationView> start_move(platform::MigrationPlatform& system) {
  if (auto gate = ensure_enabled(); !gate) return gate.failure();
  auto journal = read_journal();
  if (!journal) return journal.failure();
  // A journal that has already started is left unchanged, so a repeated start only rebuilds the
  // view.
  if (journal->started == 0) {
    std::vector<std::string> products = gather_products(system);
    // The dry run checks that the older Manager can be retired before the user is asked for
    // anything; it changes nothing.
    if (auto checked = run_legacy_script(system, false); !checked) return checked.failure();
    // The new journal starts from the defaults: no proofs, not complete and no guided account.
    Journal started;
    started.started = unix_now();
    started.products = std::move(products);
    if (auto written = write_journal(started); !written) return written.failure();
  }
  return build_view(system);
}

Result<MigrationView> guide(platform::MigrationPlatform& system, const std::optional<std::string>& email) {
  if (auto gate = ensure_enabled(); !gate) return gate.failure();
  if (email) {
    if (auto started = start_move(system); !started) return started.failure();
  }
  auto journal = read_journal();
  if (!journal) return journal.failure();
  // A nullopt email stores no account, which is the paused state.
  journal->guided_account = email;
  if (auto written = write_journal(*journal); !written) return written.failure();
  return build_view(system);
}

Status finish(platform::MigrationPlatform& system, const shop::Library& library) {
  if (auto gate = ensure_enabled(); !gate) return gate;
  auto journal = read_journal();
  if (!journal) return journal.failure();
  // Finishing twice succeeds without running anything again.
  if (journal->complete) return {};
  if (!handoff_is_ready()) return fail(kOpenNewManager);
  if (journal->started == 0 || journal->products.empty()) return fail(kInstalledProductsChanged);

  // The Manager that retires the older one must itself be the maker's.
  auto own = system.own_program();
  if (!own) return own.failure();
  if (auto signed_by_maker = verify_signature(system, *own); !signed_by_maker) return signed_by_maker;

  const std::vector<std::string> installed_apps = system.installed_apps();
  std::map<std::string, Proof> kept;
  for (const std::string& slug : journal->products) {
    auto app = migration_product(slug);
    if (!app) return app.failure();
    if (auto authorized = library_authorizes(library, slug, *app); !authorized) return authorized;
    auto proof = prove_installation(system, slug);
    if (!proof) return proof.failure();
    kept.insert_or_assign(slug, std::move(proof).value());
    // The first app missing from the installed list fails the whole finish, even after its proof
    // was taken.
    if (std::find(installed_apps.begin(), installed_apps.end(), *app) == installed_apps.end()) {
      return fail(std::string(platform::kInstallationMissing));
    }
  }
  // Proven a second time, so that nothing that changed while the first pass ran is retired on the
  // strength of an older proof.
  const std::uint64_t now = unix_now();
  for (const std::string& slug : journal->products) {
    auto again = prove_installation(system, slug);
    if (!again) return again.failure();
    const Proof& first = kept.at(slug);
    // A first proof taken at 0 or later than now, or one whose version or hash differs from the
    // second proof, fails with kAppChanged.
    if (first.at == 0 || first.at > now || first.version != again->version || first.exe_hash != again->exe_hash) {
      return fail(kAppChanged);
    }
  }

  // The script now runs for real, and the journal is marked complete only after it succeeds.
  if (auto retired = run_legacy_script(system, true); !retired) return retired;
  journal->complete = true;
  return write_journal(*journal);
}

shop::ShopResult<shop::Library> fetch_move_library(AppState& state, std::string token) {
  const detail::LibrarySource source = detail::library_source().copy();
  // A library source set in the seam replaces the shop fetch; when no source is set, the shop is
  // asked.
  if (source) return source(state, std::move(token));
  return shop::fetch_library(state, std::move(token));
}

}  // namespace manager::migration
