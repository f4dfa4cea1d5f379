#include "migration/products.h"

#include <algorithm>

#include <fmt/format.h>

#include "install/feed/source.h"
#include "install/registry/registry.h"
#include "lib/util.h"
#include "platform/migration.h"

namespace manager::migration {
namespace {

// What ends a PowerShell literal in single quotes: the ASCII quote and the four typographic single
// quotes U+2018, U+2019, U+201A and U+201B (in UTF-8).
constexpr std::string_view kSingleQuotes[] = {"'", "\xe2\x80\x98", "\xe2\x80\x99", "\xe2\x80\x9a", "\xe2\x80\x9b"};

// A text as a PowerShell literal in single quotes: inside them only the quotes above are special,
// and a doubled one stands for itself, so no path can end the literal early.
std::string single_quoted(std::string_view text) {
  std::string quoted = "'";
  for (std::size_t i = 0; i < text.size();) {
    const auto quote = std::find_if(std::begin(kSingleQuotes), std::end(kSingleQuotes),
                                    [&](std::string_view q) { return text.substr(i).starts_with(q); });
    const std::size_t length = quote == std::end(kSingleQuotes) ? 1 : quote->size();
    quoted += text.substr(i, length);
    if (quote != std::end(kSingleQuotes)) quoted += *quote;
    i += length;
  }
  quoted += '\'';
  return quoted;
}

}  // namespace

Result<std::string> migration_product(std::string_view slug) {
  for (const ProductRow& row : kProductTable) {
    if (row.slug == slug) return std::string(row.app);
  }
  return fail(kUnknownProduct);
}

std::vector<std::string> gather_products(platform::MigrationPlatform& system) {
  const std::vector<std::string> apps = system.installed_apps();
  std::vector<std::string> slugs;
  for (const ProductRow& row : kProductTable) {
    if (std::find(apps.begin(), apps.end(), row.app) != apps.end()) slugs.emplace_back(row.slug);
  }
  return slugs;
}

Status library_authorizes(const shop::Library& library, std::string_view slug, std::string_view app) {
  if (library.source == "fixture") return fail(kSampleData);
  const bool owned = std::any_of(library.items.begin(), library.items.end(), [&](const shop::LibraryItem& item) {
    return item.product.slug == slug && item.install && item.install->app == app &&
           !install::validate_install_source(*item.install);
  });
  if (owned) return {};
  return fail(kLinkPurchase);
}

bool library_covers(const shop::Library& library, std::string_view slug) {
  auto app = migration_product(slug);
  return app && library_authorizes(library, slug, *app).ok();
}

Result<Proof> prove_installation(platform::MigrationPlatform& system, std::string_view slug) {
  auto app = migration_product(slug);
  if (!app) return app.failure();
  if (!install::find_installed(slug)) return fail(kInstallFirst);
  auto proof = system.prove_app(*app);
  if (!proof) return proof.failure();
  return Proof{unix_now(), std::move(proof->version), std::move(proof->exe_hash)};
}

bool product_ready(platform::MigrationPlatform& system, std::string_view slug) {
  return prove_installation(system, slug).ok();
}

std::string signature_query(std::string_view path) {
  // The subject is a distinguished name; the common name must be exactly the company, quoted or
  // not, as one whole component.
  return fmt::format(
      "$sig = Get-AuthenticodeSignature -LiteralPath {}; "
      "if ($sig.Status -ne 'Valid' -or $null -eq $sig.SignerCertificate -or "
      "$sig.SignerCertificate.Subject -notmatch '(^|,\\s*)CN=(\"{}\"|{})(\\s*,|$)') {{ throw {} }}",
      single_quoted(path), kMakerCompany, kMakerCompany, single_quoted(kSignatureNotVerified));
}

Status verify_signature(platform::MigrationPlatform& system, std::string_view path) {
  return system.run_powershell(signature_query(path));
}

}  // namespace manager::migration
