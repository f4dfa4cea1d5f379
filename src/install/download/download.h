// The shop-file road of an install: download the product's archive, verify it against the SHA-256
// the shop published, let the unpacker place it and build the installed record.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "install/placement/place.h"
#include "install/registry/registry.h"
#include "json/result.h"
#include "lib/app_state.h"
#include "shop/records.h"

namespace manager {
class Runtime;
}

namespace manager::platform {
class Shell;
}

namespace manager::install {

// What an install road is given; the road only reads it.
struct JobEnvironment {
  shop::LibraryItem item;
  std::optional<std::string> sim;
  std::optional<std::string> folder;
  bool background = false;
  std::string base_url;
  const shop::HttpClient* download_client = nullptr;
  std::string token;
  // The token that a newer sign-in holds in place of a refused one, or none when the refusal
  // stands (the session still holds that token, or none). Unset: every refusal stands.
  std::function<std::optional<std::string>(const std::string& refused)> newer_token;
  CancelFlag cancel;
  platform::Shell* shell = nullptr;
  Runtime* runtime = nullptr;
  // What the page calls a product, given its slug: for the notes of an install's answer.
  ProductName product_name;
};

// `downloads` in the application folder.
std::filesystem::path download_dir();

// The file name a Content-Disposition value suggests, if any ("filename*=" before "filename=").
std::optional<std::string> content_disposition_name(std::string_view value);

// A name that is safe as one file name inside a folder (possibly empty): at most 120 characters
// and 255 bytes, cut at a character boundary.
std::string safe_file_name(std::string_view name);

// Whether `name` in the downloads folder is a file that a download of `slug` made (partial, or
// verified and kept after a failed or cancelled unpacking) and that no download of another slug
// could have made.
bool is_kept_download_of(std::string_view name, std::string_view slug);

// Removes the slug's files from the downloads folder (`is_kept_download_of`); a failure is logged
// and the file stays. Call it only while the slug is registered as in progress, so that no download
// of it runs: after its record changed, or once it is uninstalled.
void remove_kept_downloads(std::string_view slug);

// What the shop-file road leaves for the job: the record to write and the placement that waits for
// it, holding what it replaced until the record is written (`record_placement`).
struct PlacedProduct {
  InstalledProduct record;
  PendingPlacement placement;
};

// Downloads, verifies and places the item's zip for `sim`; answers the record to write with its
// pending placement. No partial file outlives a failure; the verified file stays when unpacking
// fails, for another try.
Result<PlacedProduct> install_shop_file(const JobEnvironment& env, const std::optional<std::string>& sim);

}  // namespace manager::install
