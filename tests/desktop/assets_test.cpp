// Serving the page: the lookup order, media types, the policy with a fresh style nonce per HTML
// response and the script hash, on a small table made here and on the table the build embedded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/assets.h"
#include "app/context.h"
#include "lib/avatar_service.h"
#include "lib/startup.h"
#include "session/signin.h"

namespace manager::app {
namespace {

using ::testing::HasSubstr;

// Compresses with the default quality and window into a buffer of the worst-case size plus slack;
// size goes in as the room and comes back as the bytes written, and a failed compression fails the
// calling test.
std::vector<unsigned char> brotli(std::string_view plain) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Gives the base64 SHA-256 of the bytes, the text a CSP hash source carries after 'sha256-. The
// 32-byte digest encodes to 44 characters plus a NUL, which fit in the 64-byte buffer.
std::string base64_sha256(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, digest, 32);
  return reinterpret_cast<char*>(text);
}

// A small page: an HTML page with two inline styles, a script, a nested page and a font.
class Fixture : public ::testing::Test {
 protected:
  struct File {
    std::string path;
    std::string text;
  };
  // Each file is compressed and paired with its unpacked size. The two index.html styles carry the
  // nonce placeholder that serving replaces, and the font is built with an explicit length of 7 so
  // its NUL byte stays in.
  Fixture() {
    files = {
        {"/a.js", "console.log(1)"},
        {"/docs.html", "<p>docs</p>"},
        {"/f.woff2", std::string("wOF2\0\x01\x02", 7)},
        {"/guide/index.html", "<p>guide</p>"},
        {"/index.html",
         "<style nonce=\"__MANAGER_STYLE_NONCE__\">a{}</style><style nonce=\"__MANAGER_STYLE_NONCE__\">b{}"
         "</style><script type=\"module\" src=\"/a.js\"></script>"},
    };
    for (const auto& f : files) packed.push_back(brotli(f.text));
    for (std::size_t i = 0; i < files.size(); ++i)
      assets.push_back(Asset{files[i].path, packed[i], files[i].text.size()});
    // The table's script hash and a page's inline hashes both end up in that page's script-src.
    table = AssetTable{assets, "'sha256-abc'", pages};
  }
  std::vector<File> files;
  std::vector<std::vector<unsigned char>> packed;
  std::vector<Asset> assets;
  static constexpr std::string_view inline_hashes[] = {"'sha256-inline'"};
  // Only /index.html lists inline hashes; the other HTML files have none.
  const HtmlScriptHashes pages[1] = {{"/index.html", inline_hashes}};
  AssetTable table;
};

TEST_F(Fixture, LookupOrder) {
  // Empty and "/" give index.html, /docs finds docs.html, /guide finds guide/index.html and a
  // trailing slash is dropped; percent escapes are decoded, and a broken escape, an unknown path,
  // another letter case or a ".." segment falls back to index.html.
  const std::pair<const char*, const char*> cases[] = {
      {"/a.js", "/a.js"},
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/docs", "/docs.html"},
      {"/docs/", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/%61.js", "/a.js"},
      {"/%6", "/index.html"},
      {"/library", "/index.html"},
      {"/A.JS", "/index.html"},
      {"/../a.js", "/index.html"},
  };
  for (const auto& [request, expected] : cases) {
    const Asset* found = lookup_asset(table, request);
    ASSERT_NE(found, nullptr) << request;
    EXPECT_EQ(found->path, expected) << request;
  }
  // With no files there is nothing to fall back to, so lookup gives null.
  EXPECT_EQ(lookup_asset(AssetTable{}, "/"), nullptr);
}

TEST_F(Fixture, MediaTypes) {
  // The type comes from the extension alone, so paths absent from the table work too; an unknown
  // or missing extension gives application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/a.js", "text/javascript"},
      {"/x.css", "text/css"},
      {"/f.woff2", "font/woff2"},
      {"/l.svg", "image/svg+xml"},
      {"/p.webp", "image/webp"},
      {"/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(media_type(path), type) << path;
}

TEST_F(Fixture, HtmlGetsFreshNoncesAndThePolicy) {
  // A base policy whose style-src lacks 'self', which serving adds.
  const std::string policy = "default-src 'self'; script-src 'self'; style-src 'unsafe-inline'; object-src 'none'";
  std::set<std::string> seen;
  for (int load = 0; load < 3; ++load) {
    auto served = serve_asset(table, policy, "/");
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->media_type, "text/html");
    std::smatch m;
    // Captures the digits that replaced the placeholder in each of the two style tags.
    const std::regex nonce("nonce=\"(\\d+)\">a\\{\\}</style><style nonce=\"(\\d+)\">b");
    ASSERT_TRUE(std::regex_search(served->body, m, nonce)) << served->body;
    const std::string first = m[1], second = m[2];
    // Within one response each style tag gets a nonce of its own.
    EXPECT_NE(first, second);
    EXPECT_TRUE(seen.insert(first).second) << "a nonce came back";
    ASSERT_TRUE(served->csp.has_value());
    // script-src gains the table hash and then the page's inline hash; style-src gains 'self'
    // before 'unsafe-inline' and then each nonce in page order; the other directives keep their
    // place.
    EXPECT_EQ(*served->csp,
              "default-src 'self'; script-src 'self' 'sha256-abc' 'sha256-inline'; style-src 'self' "
              "'unsafe-inline' 'nonce-" +
                  first + "' 'nonce-" + second + "'; object-src 'none'");
  }
}

TEST_F(Fixture, OtherFilesAreServedAsStored) {
  auto font = serve_asset(table, "default-src 'self'", "/f.woff2");
  ASSERT_TRUE(font.ok());
  // The font comes back byte for byte, NUL included, with no policy since it is not HTML.
  EXPECT_EQ(font->body, files[2].text);
  EXPECT_FALSE(font->csp.has_value());
  auto docs = serve_asset(table, "default-src 'self'", "/docs");
  ASSERT_TRUE(docs.ok());
  // From a base holding only default-src, an HTML page with no nonces and no inline hashes gets
  // style-src 'self' and a script-src holding just the table hash.
  EXPECT_EQ(*docs->csp, "default-src 'self'; style-src 'self'; script-src 'sha256-abc'");
}

TEST_F(Fixture, DamagedDataIsAnError) {
  std::vector<unsigned char> junk{1, 2, 3, 4};
  // Four bytes that are not valid brotli, claiming an unpacked size of 10.
  Asset bad{"/index.html", junk, 10};
  EXPECT_FALSE(decompress(bad).ok());
  AssetTable only_bad{std::span<const Asset>(&bad, 1), "", {}};
  auto served = serve_asset(only_bad, "", "/");
  ASSERT_FALSE(served.ok());
  // Serving fails and names the damaged file by its path.
  EXPECT_EQ(served.error(), "the embedded file /index.html is damaged");
}

TEST(Context, DefinesTheApplication) {
  const AppContext c = build_context(embedded_assets(), startup::kShopBaseUrl);
  EXPECT_EQ(c.product_name, "DarodeVev Manager");
  EXPECT_EQ(c.package.version.major, 0u);
  EXPECT_EQ(c.package.version.minor, 2u);
  EXPECT_EQ(c.package.version.patch, 38u);
  EXPECT_EQ(c.package.description, "DarodeVev Manager: the desktop side of www.darodevevstore.com");
  EXPECT_EQ(c.identifier, "vada.vovovevad.evereva");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "DarodeVev Manager");
  EXPECT_EQ(w.width, 1560);
  EXPECT_EQ(w.height, 960);
  EXPECT_EQ(w.min_width, 1120);
  EXPECT_EQ(w.min_height, 720);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.file_drop);
  EXPECT_EQ(w.title_bar, TitleBarStyle::Overlay);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_EQ(w.buttons_position, (std::optional<std::pair<double, double>>(std::pair{16.0, 24.0})));
  EXPECT_EQ(w.background.r, 0x0a);
  EXPECT_EQ(w.background.g, 0x09);
  EXPECT_EQ(w.background.b, 0x11);
  EXPECT_EQ(w.background.a, 0xff);
  EXPECT_EQ(c.bundle_icons.front(), "icons/32x32.png");
  EXPECT_EQ(c.bundle_icons.size(), 5u);
  // The updater key is checked by its length only.
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_THAT(c.updater.endpoints.front(), HasSubstr("/shop-manager/macos/{{arch}}/latest.json"));
  EXPECT_EQ(c.default_window_icon.width, 32u);
  // A 32 by 32 icon at 4 bytes per pixel: 32 × 32 × 4 = 4,096.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
            "img-src 'self' data: https://www.darodevevstore.com https://www.gravatar.com; "
            "media-src https://www.darodevevstore.com; connect-src 'none'; object-src 'none'; base-uri 'none'; "
            "form-action 'none'");
  EXPECT_EQ(shop_origin(startup::kShopBaseUrl), kShopOrigin);
  // A version needs three parts of digits, no leading zero and nothing after them.
  EXPECT_FALSE(parse_version("0.02.1").ok());
  EXPECT_FALSE(parse_version("1.2").ok());
  EXPECT_FALSE(parse_version("1.2.3x").ok());
}

// The sources one directive of `csp` names.
std::vector<std::string> sources_of(const std::string& csp, std::string_view directive) {
  // Splits on "; ", takes each part's first word as the directive name and collects the rest of
  // its words; a directive named twice collects from both. For "a x; b y z" and "b", the first
  // part ends at 3, the next starts at 5 and runs to the end, giving {"y", "z"}.
  std::vector<std::string> found;
  for (std::size_t start = 0; start < csp.size();) {
    // find returns npos after the last directive, so min ends the last part at the end of the
    // string.
    const std::size_t end = std::min(csp.find("; ", start), csp.size());
    std::istringstream words(csp.substr(start, end - start));
    std::string name;
    words >> name;
    if (name == directive) {
      for (std::string source; words >> source;) found.push_back(source);
    }
    // Skips the "; " separator; after the last part start passes the size and the loop ends.
    start = end + 2;
  }
  return found;
}

// Covers, banners, gallery pictures and clips come from the shop the program talks to, whatever
// its address; an address that is not a plain https origin adds nothing to the policy.
TEST(ContentSecurityPolicy, NamesTheShopTheProgramTalksTo) {
  using Sources = std::vector<std::string>;
  const std::string avatars(kAvatarServiceOrigin);
  struct Case {
    std::string base;
    std::string origin;
  };
  // Path and query are dropped while ports and IPv6 brackets stay; plain http, an empty host, user
  // info, or text that would add a directive or a source gives no origin.
  const Case cases[] = {
      {startup::kShopBaseUrl, "https://www.darodevevstore.com"},
      {"https://127.0.0.1:47443", "https://127.0.0.1:47443"},
      {"https://localhost:8443/shop/", "https://localhost:8443"},
      {"https://[::1]:9000", "https://[::1]:9000"},
      {"https://shop.example?x=1", "https://shop.example"},
      {"http://127.0.0.1:47443", ""},
      {"https://", ""},
      {"https://user@shop.example", ""},
      {"https://shop.example; script-src *", ""},
      {"https://shop.example'unsafe-inline'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(shop_origin(c.base), c.origin);
    const std::string csp = content_security_policy(c.base);
    if (c.origin.empty()) {
      // With no origin, images come only from the page, data URLs and the avatar service, and
      // media-src is 'none'.
      EXPECT_EQ(sources_of(csp, "img-src"), (Sources{"'self'", "data:", avatars}));
      EXPECT_EQ(sources_of(csp, "media-src"), (Sources{"'none'"}));
    } else {
      EXPECT_EQ(sources_of(csp, "img-src"), (Sources{"'self'", "data:", c.origin, avatars}));
      EXPECT_EQ(sources_of(csp, "media-src"), (Sources{c.origin}));
    }
    // Everything else stays as it is for every shop.
    EXPECT_EQ(sources_of(csp, "script-src"), (Sources{"'self'"}));
    EXPECT_EQ(sources_of(csp, "default-src"), (Sources{"'self'"}));
    EXPECT_EQ(sources_of(csp, "connect-src"), (Sources{"'none'"}));
    // Nine separators mean ten directives for every base, so no base adds one.
    EXPECT_EQ(std::count(csp.begin(), csp.end(), ';'), 9);
  }
  // build_context takes its policy from content_security_policy for the same base.
  EXPECT_EQ(build_context(AssetTable{}, "https://127.0.0.1:47443").csp,
            content_security_policy("https://127.0.0.1:47443"));
}

// The session keeps an account picture only where the page's policy lets images load from, so a
// kept picture can always show: for the released shop and for a shop on the loopback address.
TEST(ContentSecurityPolicy, EveryPictureTheSessionKeepsIsOneThePageMayShow) {
  for (const std::string& shop : {std::string(startup::kShopBaseUrl), std::string("https://127.0.0.1:47443")}) {
    SCOPED_TRACE(shop);
    const std::vector<std::string> img_sources = sources_of(content_security_policy(shop), "img-src");
    // A picture may show when it starts with an https source followed by a slash, so a source
    // cannot match a longer host name that merely begins with it.
    const auto allowed = [&](const std::string& picture) {
      return std::any_of(img_sources.begin(), img_sources.end(), [&](const std::string& source) {
        return source.starts_with("https://") && picture.starts_with(source + "/");
      });
    };

    // check_avatar_url keeps only the first two, an https avatar-service picture under /avatar/
    // and a picture on the shop itself; another path on that service, plain http, a foreign host
    // and another host under the shop's domain are dropped.
    const std::string pictures[] = {
        "https://www.gravatar.com/avatar/0bc83cb571cd1c50ba6f3e8a78ef1346?s=80",
        shop + "/media/avatars/pilot.png",
        "https://www.gravatar.com/other/a.png",
        "http://www.gravatar.com/avatar/a",
        "https://pictures.example/avatar/a.png",
        "https://img.darodevevstore.com/avatar/a.png",
    };
    std::vector<std::string> kept;
    for (const std::string& picture : pictures) {
      if (auto k = session::check_avatar_url(shop, picture)) kept.push_back(*k);
    }
    EXPECT_EQ(kept, (std::vector<std::string>{pictures[0], pictures[1]}));
    for (const std::string& picture : kept) EXPECT_TRUE(allowed(picture)) << picture << " is kept but cannot show";
    // A picture on a host the shop does not own never may.
    EXPECT_FALSE(allowed("https://tracker.example.net/pixel.png"));
  }
}

TEST(EmbeddedPage, ServesThePageUnderItsPolicy) {
  const AssetTable& table = embedded_assets();
  const AppContext c = build_context(table, startup::kShopBaseUrl);
  std::string script_path;
  std::set<std::string> nonces;
  // "/library" is no embedded file, so it falls back to the page itself.
  for (const char* request : {"/", "/index.html", "/library"}) {
    auto page = serve_asset(table, c.csp, request);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_THAT(page->body, HasSubstr("<div id=\"root\"></div>"));
    EXPECT_THAT(page->body, HasSubstr("<title>DarodeVev Manager</title>"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page->body, m, std::regex("<style nonce=\"(\\d+)\">"))) << page->body;
    // Every load gets a nonce not seen before, and its policy names it.
    EXPECT_TRUE(nonces.insert(m[1]).second);
    EXPECT_THAT(*page->csp, HasSubstr("'nonce-" + std::string(m[1]) + "'"));
    // The embedded page lists no inline hashes: script-src holds 'self' and the table hash alone.
    EXPECT_THAT(*page->csp, HasSubstr("script-src 'self' " + std::string(table.script_hash) + ";"));
    std::smatch s;
    // The path of the module script the page loads, served after the loop.
    ASSERT_TRUE(std::regex_search(page->body, s, std::regex("<script type=\"module\" crossorigin src=\"([^\"]+)\"")));
    script_path = s[1];
  }
  auto script = serve_asset(table, c.csp, script_path);
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script->media_type, "text/javascript");
  EXPECT_FALSE(script->csp.has_value());
  // The table's hash is the SHA-256 of the served script, in CSP source form.
  EXPECT_EQ(std::string(table.script_hash), "'sha256-" + base64_sha256(script->body) + "'");
  // Every embedded file unpacks to its recorded size.
  for (const Asset& asset : table.assets) EXPECT_TRUE(decompress(asset).ok()) << asset.path;
}

}  // namespace
}  // namespace manager::app
