// The older Manager's products as the move knows them: the product table, the library's consent
// to move a product, and the proof that a product's program is installed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"
#include "migration/journal.h"
#include "shop/records.h"

namespace manager::platform {
class MigrationPlatform;
}

namespace manager::migration {

struct ProductRow {
  std::string_view slug;  // the shop product's slug
  std::string_view app;   // the older Manager's app name
};

// Looked up by exact slug, first match wins, in this order.
inline constexpr ProductRow kProductTable[] = {
    {"tarnelwx-msfs-2024", "TarnelWx2024"},
    {"tarnelwx-x-plane-12", "TarnelWxXP"},
    {"tarnelwx-msfs-2020", "TarnelWx2020"},
};

inline constexpr const char* kUnknownProduct = "Unknown migration product";
inline constexpr const char* kSampleData = "Sample data cannot authorize migration";
inline constexpr const char* kLinkPurchase =
    "Link your existing purchase to this shop account before continuing. No new purchase is needed.";
inline constexpr const char* kInstallFirst = "Install this product through the new Manager first";
inline constexpr const char* kSignatureNotVerified =
    "The installed program signature could not be verified. The old Manager has been kept.";
// The company whose name the signer of the maker's programs carries as its common name.
inline constexpr std::string_view kMakerCompany = "DarodeVev";

// The app name of a slug of the product table, or "Unknown migration product".
Result<std::string> migration_product(std::string_view slug);

// The older Manager's products on this computer, as the slugs of the product table whose apps the
// system lists as installed, in table order.
std::vector<std::string> gather_products(platform::MigrationPlatform& system);

// Nothing when the library holds the slug with a valid release-feed install source of that app;
// sample data never authorizes a move.
Status library_authorizes(const shop::Library& library, std::string_view slug, std::string_view app);
bool library_covers(const shop::Library& library, std::string_view slug);

// A proof taken now: the product's installed record (made by this Manager) and the system's proof
// of its app.
Result<Proof> prove_installation(platform::MigrationPlatform& system, std::string_view slug);
bool product_ready(platform::MigrationPlatform& system, std::string_view slug);

// The PowerShell command that refuses unless the program file at `path` carries a valid
// Authenticode signature whose signer's common name is the maker's company.
std::string signature_query(std::string_view path);
// Runs the signature query through the system's PowerShell.
Status verify_signature(platform::MigrationPlatform& system, std::string_view path);

}  // namespace manager::migration
