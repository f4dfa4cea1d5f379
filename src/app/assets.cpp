/*
 * Serves the embedded page files: a request path is mapped to a table entry, its Brotli data is
 * inflated to the stored size, and its media type is picked by extension. For HTML the configured
 * policy is parsed into directives, each style nonce placeholder in the body is replaced by a
 * fresh random number that also goes into "style-src", the table's script hashes go into
 * "script-src", and the directives are written back out as the response's policy.
 */
#include "app/assets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <openssl/rand.h>

namespace manager::app {
namespace {

// Matched as a case-sensitive suffix of the path, so "logo.PNG" falls through to the default; no
// entry is a suffix of another, so the order does not change the result.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kMediaTypes{{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain"},
}};

// Returns -1 for anything that is not a hex digit, which percent_decode takes as "not an escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the "%": "%2F" becomes "/", while "a%4" and "%zz" are copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Any byte can come out here, so "%2F" becomes a real "/" before lookup_asset strips
        // slashes.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Fills all eight bytes of the number; OpenSSL's RAND_bytes reports success with 1, and anything
// else becomes a failure.
Result<std::uint64_t> random_number() {
  std::uint64_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
    return fail("the system's random source failed");
  }
  return n;
}

// Splits "a b; c d" into its directives, each a name and its sources.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// "default-src 'self';  img-src data:" gives {default-src: ['self']} and {img-src: [data:]}. Only
// ";" ends a directive and only " " separates words, and the first word is the name.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    const auto end = policy.find(';');
    std::string_view part = policy.substr(0, end);
    policy = end == std::string_view::npos ? std::string_view() : policy.substr(end + 1);
    Directive d;
    while (!part.empty()) {
      const auto start = part.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      part.remove_prefix(start);
      const auto stop = part.find(' ');
      std::string word(part.substr(0, stop));
      part = stop == std::string_view::npos ? std::string_view() : part.substr(stop);
      if (d.name.empty())
        d.name = std::move(word);
      else
        d.sources.push_back(std::move(word));
    }
    // Parts with no words, such as the gap in ";;", add no directive.
    if (!d.name.empty()) out.push_back(std::move(d));
  }
  return out;
}

// Writes the directives back joined by "; " and single spaces, so the spacing of the configured
// text is not kept.
std::string write_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

// Returns the first directive of that name, or appends an empty one at the end. A later append can
// move the vector, so an earlier reference must not be used after it.
Directive& directive(std::vector<Directive>& directives, std::string_view name) {
  const auto it =
      std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
  if (it != directives.end()) return *it;
  directives.push_back(Directive{std::string(name), {}});
  return directives.back();
}

// Appends only when the exact text is not already there, so repeated hashes or nonces appear once.
void add_source(Directive& d, const std::string& source) {
  if (std::find(d.sources.begin(), d.sources.end(), source) == d.sources.end()) d.sources.push_back(source);
}

}  // namespace

// Binary search that relies on the table being sorted by path; only an exact match counts.
const Asset* find_asset(const AssetTable& table, std::string_view key) {
  const auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                                   [](const Asset& a, std::string_view k) { return a.path < k; });
  if (it == table.assets.end() || it->path != key) return nullptr;
  return &*it;
}

// "/docs/" becomes "docs", then "/docs", "/docs.html", "/docs/index.html" and finally
// "/index.html" are tried. Only one leading and one trailing slash are removed.
const Asset* lookup_asset(const AssetTable& table, std::string_view request_path) {
  std::string path = percent_decode(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "index.html";
  const std::string key = "/" + path;
  for (const auto& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (const Asset* asset = find_asset(table, candidate)) return asset;
  }
  return nullptr;
}

std::string_view media_type(std::string_view path) {
  for (const auto& [extension, type] : kMediaTypes) {
    if (path.size() >= extension.size() && path.substr(path.size() - extension.size()) == extension) return type;
  }
  return "application/octet-stream";
}

Result<std::string> decompress(const Asset& asset) {
  // The buffer is sized to the stored plain size, and that size is passed as the output capacity.
  std::string plain(asset.plain_size, '\0');
  std::size_t size = plain.size();
  const auto rc = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                          reinterpret_cast<std::uint8_t*>(plain.data()));
  // Data that does not decode, or decodes to a different number of bytes than recorded, is
  // reported as damaged.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) {
    return fail(fmt::format("the embedded file {} is damaged", asset.path));
  }
  return plain;
}

std::vector<std::string> csp_hashes(const AssetTable& table, std::string_view path) {
  std::vector<std::string> out;
  // The table's script hash comes first; then come the hashes of every inline-script entry whose
  // path equals the asset's path.
  if (!table.script_hash.empty()) out.emplace_back(table.script_hash);
  for (const auto& page : table.inline_scripts) {
    if (page.path != path) continue;
    for (const auto h : page.hashes) out.emplace_back(h);
  }
  return out;
}

Result<Served> serve_asset(const AssetTable& table, std::string_view policy, std::string_view request_path) {
  const Asset* asset = lookup_asset(table, request_path);
  if (asset == nullptr) return fail("the page is missing from this build");
  auto body = decompress(*asset);
  if (!body) return body.failure();
  Served served{std::move(*body), std::string(media_type(asset->path)), std::nullopt};
  // Non-HTML responses keep csp empty; every HTML response gets a policy, even one with no
  // placeholders.
  if (served.media_type != "text/html") return served;

  auto directives = parse_policy(policy);
  Directive& style = directive(directives, "style-src");
  // When "style-src" is missing it is created at the end, and "'self'" is put first among its
  // sources.
  if (std::find(style.sources.begin(), style.sources.end(), "'self'") == style.sources.end()) {
    style.sources.insert(style.sources.begin(), "'self'");
  }
  std::string html;
  // The view points into served.body, so the body may be replaced only after the loop and the
  // final append.
  std::string_view rest = served.body;
  for (auto at = rest.find(kStyleNoncePlaceholder); at != std::string_view::npos;
       at = rest.find(kStyleNoncePlaceholder)) {
    // Each placeholder gets its own number, and each number is added to "style-src" as
    // "'nonce-N'".
    auto nonce = random_number();
    if (!nonce) return nonce.failure();
    html.append(rest.substr(0, at));
    html += std::to_string(*nonce);
    add_source(style, fmt::format("'nonce-{}'", *nonce));
    rest.remove_prefix(at + kStyleNoncePlaceholder.size());
  }
  html.append(rest);
  served.body = std::move(html);
  // The "style" reference is not used after this call, which may append and move the vector.
  Directive& script = directive(directives, "script-src");
  for (const auto& h : csp_hashes(table, asset->path)) add_source(script, h);
  served.csp = write_policy(directives);
  return served;
}

}  // namespace manager::app
