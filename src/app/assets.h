// The page's files, Brotli-compressed into the program at build time, and how the shell serves
// them: the lookup order, the media type, and the content security policy of an HTML page with a
// fresh style nonce on every response.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"

namespace manager::app {

struct Asset {
  std::string_view path;  // the lookup key, beginning with "/"
  std::span<const unsigned char> brotli;
  std::size_t plain_size = 0;
};

// The hashes of the inline scripts of one HTML page.
struct HtmlScriptHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const Asset> assets;  // sorted by path
  // "'sha256-...'" of the page's script as stored.
  std::string_view script_hash;
  std::span<const HtmlScriptHashes> inline_scripts;
};

// The table the build generated from the page's output (linked only into the programs that serve
// the page).
const AssetTable& embedded_assets();

// The text that the page's HTML holds where each inline style element's nonce goes.
inline constexpr std::string_view kStyleNoncePlaceholder = "__MANAGER_STYLE_NONCE__";

const Asset* find_asset(const AssetTable& table, std::string_view key);

// The asset a request path names: the path percent-decoded, a trailing "/" dropped and an empty
// path read as "index.html"; then the path, the path + ".html", the path + "/index.html" and
// finally "/index.html". None only when the table has no page at all.
const Asset* lookup_asset(const AssetTable& table, std::string_view request_path);

// The media type by the path's extension.
std::string_view media_type(std::string_view path);

// The plain bytes of an asset.
Result<std::string> decompress(const Asset& asset);

// The hashes that apply to a path: the script hash, then the page's inline-script hashes.
std::vector<std::string> csp_hashes(const AssetTable& table, std::string_view path);

struct Served {
  std::string body;
  std::string media_type;
  // Sent as the response's Content-Security-Policy (HTML pages only).
  std::optional<std::string> csp;
};

// One response of the page's scheme. `policy` is the configured policy; for an HTML page each
// style nonce placeholder gets a fresh random number which is added to "style-src" (with "'self'"
// when missing), and the hashes go to "script-src".
Result<Served> serve_asset(const AssetTable& table, std::string_view policy, std::string_view request_path);

}  // namespace manager::app
