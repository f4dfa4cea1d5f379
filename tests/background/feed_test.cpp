// Release feeds: the version order, the address and source checks, the manifest record, the feed
// cache, and fetching a manifest from a real HTTPS server on loopback that answers, refuses, stalls
// and trickles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "fake_shop.h"
#include "install/feed/feed_cache.h"
#include "install/feed/manifest.h"
#include "install/feed/source.h"
#include "lib/app_state.h"
#include "shop/http_client.h"

namespace manager::install {
namespace {

using json::Json;
using testing::FakeShop;

// Each case is also checked reversed with the sign flipped. Lowercase "v" prefixes, surrounding
// blanks and "+build" are ignored, and missing parts count as zero. A part past the third is
// ignored, and one too large for 64 bits counts as zero. A release outranks its pre-releases, and
// numeric identifiers order below words. "rev.N" ranks above its release but below the next patch;
// "Rev" and a non-numeric "rev.x" do not.
TEST(CompareVersions, OrdersAsTheRulesSay) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"v1.2.10", "1.2.9", 1},
      {"  1.2 \t", "1.2.0", 0},
      {"1.2.3+build.7", "1.2.3", 0},
      {"1.0.0", "1.0.0-beta", 1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.11", "1.0.0-beta.2", 1},
      {"1.0.0-alpha", "1.0.0-beta", -1},
      {"1.0.0-rev.2", "1.0.0", 1},
      {"1.0.0-rev.2", "1.0.0-rev.10", -1},
      {"1.0.0-rev.2", "1.0.1", -1},
      {"1.0.0-rev.2", "1.0.0-beta", 1},
      {"1.0.0-rev.+3", "1.0.0-rev.2", 1},
      {"1.0.0-Rev.2", "1.0.0", -1},
      {"1.0.0-rev.x", "1.0.0", -1},
      {"V1.0.0", "0.0.1", -1},
      {"vv2", "2.0.0", 0},
      {"1.0.0-", "1.0.0", 0},
      {"1. 2 . 3", "1.2.3", 0},
      {"+1.2.3", "0.0.1", -1},  // the core ends at its first "+", so this one is 0.0.0
      {"1.2.3.9", "1.2.3", 0},
      {"18446744073709551616.1", "0.1", 0},
      {"18446744073709551615", "18446744073709551614", 1},
      {"1.0.0-alpha.1", "1.0.0-alpha", 1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.0.0-+2", "1.0.0-10", -1},
      {"1.0.0- 2", "1.0.0-10", -1},  // not a number without trimming: compared as bytes
      {"2.0.0-beta", "1.9.9", 1},
      {"", "0.0.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << '"' << c.a << "\" against \"" << c.b << '"';
    EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << '"' << c.b << "\" against \"" << c.a << '"';
  }
}

// Changes ASCII letters only; used to show that the host is matched regardless of case.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The host is matched case-insensitively and returned lowercased, while the path keeps its case.
// The scheme must be lowercase "https", and a port makes the host a different one. The path must
// end in ".json" with no query, fragment, "..", or empty segment.
TEST(CheckFeedUrl, AcceptsOnlyManifestsOnTheDownloadHost) {
  const std::string host(kDownloadHost);
  constexpr const char* kNotManifest = "the release feed address is not a manifest";
  struct Case {
    std::string url;
    std::string answer;  // the canonical address, or the refusal
    bool ok;
  };
  const Case cases[] = {
      {"https://" + host + "/feeds/app.json", "https://" + host + "/feeds/app.json", true},
      {"https://" + upper(host) + "/feeds/App.json", "https://" + host + "/feeds/App.json", true},
      {"http://" + host + "/feeds/app.json", "the release feed must be https", false},
      {"HTTPS://" + host + "/feeds/app.json", "the release feed must be https", false},
      {"https://elsewhere.example/feeds/app.json",
       "the shop named a release feed on elsewhere.example, which the Manager does not fetch from", false},
      {"https://" + host + ".elsewhere.example/app.json",
       "the shop named a release feed on " + host + ".elsewhere.example, which the Manager does not fetch from", false},
      {"https://" + host + ":8443/app.json",
       "the shop named a release feed on " + host + ":8443, which the Manager does not fetch from", false},
      {"https://" + host, kNotManifest, false},
      {"https://" + host + "/", kNotManifest, false},
      {"https://" + host + "/feeds/app.json?v=2", kNotManifest, false},
      {"https://" + host + "/feeds/app.json#top", kNotManifest, false},
      {"https://" + host + "/feeds/../app.json", kNotManifest, false},
      {"https://" + host + "/feeds//app.json", kNotManifest, false},
      {"https://" + host + "/feeds/app.txt", kNotManifest, false},
  };
  for (const auto& c : cases) {
    const auto checked = check_feed_url(c.url);
    ASSERT_EQ(checked.ok(), c.ok) << c.url;
    EXPECT_EQ(c.ok ? *checked : checked.error(), c.answer) << c.url;
  }
}

TEST(ValidateInstallSource, ChecksKindAppAndAddressInOrder) {
  const std::string good_manifest = "https://" + std::string(kDownloadHost) + "/feeds/wx.json";
  struct Case {
    shop::InstallSource source;
    std::optional<std::string> message;
  };
  // The checks run in a fixed order: kind, then app name, then address. The second case has all
  // three wrong and gets only the kind message.
  const Case cases[] = {
      {{"feed", good_manifest, "TarnelWx", "Tarnel Wx"}, std::nullopt},
      {{"msi", "http://x", "1Wx", "Tarnel Wx"},
       "the shop named an install source of a kind this Manager does not know (msi)"},
      {{"feed", "http://x", "1Wx", "Tarnel Wx"}, "the shop named an app the Manager will not install"},
      {{"feed", good_manifest, "W", "Tarnel Wx"}, "the shop named an app the Manager will not install"},
      {{"feed", "http://x/wx.json", "TarnelWx", "Tarnel Wx"}, "the release feed must be https"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_install_source(c.source), c.message) << c.source.kind;
}

TEST(ManifestRecord, ReadsTheFiveKeys) {
  const std::string sha(64, 'a');
  // Unknown keys such as "notes" are ignored, and relocation is optional.
  auto full = json::read_text<Manifest>(R"({"version":"2.1","exe":"bin/setup.exe","sha256":")" + sha +
                                        R"(","size":42,"relocation":1,"notes":"ignored"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->exe, "bin/setup.exe");
  EXPECT_EQ(full->size, 42u);
  EXPECT_EQ(full->relocation, 1u);
  // A null relocation reads the same as an absent one.
  for (const std::string text : {R"({"version":"2.1","exe":"s.exe","sha256":"x","size":1})",
                                 R"({"version":"2.1","exe":"s.exe","sha256":"x","size":1,"relocation":null})"}) {
    auto read = json::read_text<Manifest>(text);
    ASSERT_TRUE(read) << text;
    EXPECT_FALSE(read->relocation) << text;
  }
  // Missing size, a negative size, a repeated key and a numeric version are each refused.
  for (const std::string text :
       {R"({"version":"2.1","exe":"s.exe","sha256":"x"})", R"({"version":"2.1","exe":"s.exe","sha256":"x","size":-1})",
        R"({"version":"2.1","version":"2.2","exe":"s.exe","sha256":"x","size":1})",
        R"({"version":2,"exe":"s.exe","sha256":"x","size":1})"}) {
    EXPECT_FALSE(json::read_text<Manifest>(text)) << text;
  }
}

// State whose shop address (port 9 on loopback) is never contacted; the cache tests need no
// network.
std::unique_ptr<AppState> bare_state() {
  const shop::HttpClientConfig config;
  return std::make_unique<AppState>("https://127.0.0.1:9", shop::HttpClient(config), shop::HttpClient(config));
}

TEST(FeedCache, KeepsTheNewerAnswerAndHonoursTheAge) {
  auto state = bare_state();
  using std::chrono::seconds;
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(feed_cache_get(*state, "wx", kFeedAnyAge));

  // 700 s old is past the fresh limit but still returned for any age.
  feed_cache_put(*state, "wx", "2.0", 100, now - seconds(700));
  EXPECT_FALSE(feed_cache_get(*state, "wx", kFeedFreshSeconds)) << "700 s old";
  ASSERT_TRUE(feed_cache_get(*state, "wx", kFeedAnyAge));
  EXPECT_EQ(feed_cache_get(*state, "wx", kFeedAnyAge)->version, "2.0");

  feed_cache_put(*state, "wx", "2.1", std::nullopt, now - seconds(10));
  // The stored answer is 10 s old and this one 20 s, so the newer stored answer is kept.
  feed_cache_put(*state, "wx", "1.9", 90, now - seconds(20));  // older than the stored one: dropped
  const auto fresh = feed_cache_get(*state, "wx", kFeedFreshSeconds);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->version, "2.1");
  EXPECT_FALSE(fresh->size);
  EXPECT_FALSE(feed_cache_get(*state, "other", kFeedAnyAge));
}

// A manifest server: the fake shop on loopback, with the host it listens on as the download host.
class FetchManifest : public ::testing::Test {
 protected:
  // The shipped window of 20 s: a server that answers always answers well within it.
  FetchManifest() : client(shop::download_client_config(FakeShop::ca_file())) { how.host = std::string_view(host); }

  // The fake shop's own host stands in as the download host, so its addresses pass check_feed_url.
  std::string url(const std::string& path) const { return shop.base_url() + path; }
  Result<Manifest> fetch(const std::string& path) { return fetch_manifest(url(path), client, how); }

  static std::string manifest_text(const std::string& version = "2.1", std::uint64_t size = 4096,
                                   const std::string& sha = std::string(64, 'c'),
                                   const std::string& exe = "setup.exe") {
    return Json{{"version", version}, {"exe", exe}, {"sha256", sha}, {"size", size}}.dump();
  }

  FakeShop shop;
  // Declared after shop because it reads shop's address. how.host views this string, so it must
  // outlive every fetch.
  std::string host = shop.base_url().substr(std::string("https://").size());
  shop::HttpClient client;
  ManifestFetch how;
};

TEST_F(FetchManifest, AsksPlainlyAndAnswersTheManifest) {
  shop.on("GET", "/feeds/wx.json", testing::answer(200, manifest_text()));
  const auto manifest = fetch("/feeds/wx.json");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "2.1");
  EXPECT_EQ(manifest->size, 4096u);
  EXPECT_FALSE(manifest->relocation);
  const auto seen = shop.requests_to("/feeds/wx.json");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("cache-control"), "no-cache");
  // The manifest is asked for without the session's token.
  EXPECT_EQ(seen[0].header("authorization"), "");
}

TEST_F(FetchManifest, AnswersEachFailureWithItsMessage) {
  struct Case {
    const char* what;
    testing::Behaviour behaviour;
    std::string message;
    bool prefix = false;
    // The server cannot be done in time for certain (silent, or a byte per 250 ms for half a
    // minute), so a short window must fire; every other case answers well within the shipped one.
    bool times_out = false;
  };
  const std::string sha(64, 'c');
  const std::string slow = std::string(kReleaseServerTooSlow);
  const std::string text = manifest_text();
  // One byte over the ceiling, refused the same way whether the length is stated up front or only
  // seen as chunks arrive.
  const std::string past_ceiling(shop::kAnswerCeiling + 1, ' ');
  const std::string too_large = "the release manifest could not be read: the answer is larger than 32 MiB";
  const Case cases[] = {
      {"404", testing::answer(404, "gone"), "the release server answered 404 for the manifest"},
      {"302 is an answer", testing::redirect(302, "https://elsewhere.example/x.json"),
       "the release server answered 302 for the manifest"},
      {"not JSON", testing::answer(200, "<html>"), "the release manifest could not be read: ", true},
      {"no version", testing::answer(200, R"({"exe":"s.exe","sha256":")" + sha + R"(","size":1})"),
       "the release manifest could not be read: missing field `version`"},
      {"size 0", testing::answer(200, manifest_text("2.1", 0)), "the release manifest is incomplete"},
      {"63 characters", testing::answer(200, manifest_text("2.1", 1, std::string(63, 'c'))),
       "the release manifest is incomplete"},
      {"blank version", testing::answer(200, manifest_text(" \t", 1)), "the release manifest is incomplete"},
      {"blank exe", testing::answer(200, manifest_text("2.1", 1, sha, " ")), "the release manifest is incomplete"},
      {"cut short", testing::truncate_body(manifest_text().substr(0, 10), 400),
       "the release manifest could not be read: ", true},
      {"past the ceiling, stated", testing::answer(200, past_ceiling), too_large},
      {"past the ceiling, as it arrives", testing::chunked(past_ceiling), too_large},
      {"no status", testing::stall_before_headers(), slow, false, true},
      {"quick status, slow body", testing::trickle(text, text.size(), 250), slow, false, true},
      {"quick status, body stops", testing::stall_mid_body(text.substr(0, 10), 400), slow, false, true},
  };
  for (const auto& c : cases) {
    // Only the three stalling cases get a 400 ms window; the others must succeed or fail well
    // inside the shipped one.
    how.window = c.times_out ? std::chrono::milliseconds(400) : kReleaseServerWindow;
    shop.on("GET", "/feeds/wx.json", c.behaviour);
    const auto manifest = fetch("/feeds/wx.json");
    ASSERT_FALSE(manifest) << c.what;
    if (c.prefix)
      EXPECT_TRUE(manifest.error().starts_with(c.message)) << c.what << ": " << manifest.error();
    else
      EXPECT_EQ(manifest.error(), c.message) << c.what;
    // Lets any stalled handler finish before the next case installs its behaviour.
    shop.release_stalls();
  }
}

TEST_F(FetchManifest, RefusesAddressesBeforeAskingAnything) {
  shop.on("GET", "/feeds/wx.json", testing::answer(200, manifest_text()));
  // The download host is set elsewhere, so the server's own host is refused before any request is
  // made.
  how.host = "downloads.example";
  const auto other_host = fetch("/feeds/wx.json");
  ASSERT_FALSE(other_host);
  EXPECT_EQ(other_host.error(), "the shop named a release feed on " + host + ", which the Manager does not fetch from");
  how.host = std::string_view(host);
  EXPECT_EQ(fetch("/feeds/wx.txt").error(), "the release feed address is not a manifest");
  EXPECT_TRUE(shop.requests().empty());
}

TEST_F(FetchManifest, NoServerIsAnUnreachableReleaseServer) {
  how.host = "127.0.0.1:9";
  // Port 9 on loopback is used as an address where no server answers; the error only has to start
  // with the unreachable prefix.
  const auto manifest = fetch_manifest("https://127.0.0.1:9/feeds/wx.json", client, how);
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().starts_with("could not reach the release server: ")) << manifest.error();
}

}  // namespace
}  // namespace manager::install
