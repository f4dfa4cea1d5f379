/*
 * Fetches a release manifest over HTTP and orders version texts. `compare_versions` reads each
 * text into three numeric core parts, an optional pre-release after the first dash, and a revision
 * when that pre-release starts with "rev.", then compares core, revision and pre-release
 * identifiers in that order. `fetch_manifest` checks the feed address, streams the answer with the
 * abandon hook and chunk hook sharing one deadline, and refuses a non-2xx status, a late,
 * oversized or unreadable body, and a manifest lacking version, exe, a 64-character sha256 or a
 * size.
 */
#include "install/feed/manifest.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "shop/http_client.h"

namespace manager::install {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSha256HexLength = 64;

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Decimal digits only, after at most one leading "+", fitting in 64 bits.
std::optional<std::uint64_t> read_number(std::string_view text) {
  // `from_chars` takes no sign, so one "+" is dropped here; a trailing character or a value past
  // 2^64-1 makes the whole text unreadable, as with "12a".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "1..2" gives "1", "", "2", and an empty text gives one empty piece.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto dot = text.find('.');
    pieces.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return pieces;
    text.remove_prefix(dot + 1);
  }
}

// A version text as the comparison reads it; views into the caller's text.
struct Version {
  std::uint64_t core[3] = {0, 0, 0};
  std::optional<std::string_view> pre;
  std::optional<std::uint64_t> revision;
};

constexpr std::string_view kRevision = "rev.";

Version read_version(std::string_view text) {
  Version v;
  text = trim_blanks(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  const auto dash = text.find('-');
  // A lone trailing dash gives no pre-release; text after the dash keeps any "+build", so
  // "1.2.3-beta+7" has pre-release "beta+7".
  if (dash != std::string_view::npos && dash + 1 < text.size()) v.pre = text.substr(dash + 1);
  std::string_view core = text.substr(0, dash);
  core = core.substr(0, core.find('+'));
  const auto pieces = split_dots(core);
  // Missing, extra or unreadable pieces count as 0 or are ignored, so "1.2" equals "1.2.0" and
  // "x.1" reads as 0.1.0.
  for (std::size_t i = 0; i < 3 && i < pieces.size(); ++i) v.core[i] = read_number(trim_blanks(pieces[i])).value_or(0);
  // "1.0-rev.3" gets revision 3; "rev.x" keeps the pre-release but no revision.
  if (v.pre && v.pre->starts_with(kRevision)) v.revision = read_number(v.pre->substr(kRevision.size()));
  return v;
}

int order(std::uint64_t a, std::uint64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const auto na = read_number(a);
  const auto nb = read_number(b);
  // Two numbers compare by value (9 before 10); otherwise bytes decide, so "10" comes before
  // "alpha".
  if (na && nb) return order(*na, *nb);
  const int bytes = a.compare(b);
  return bytes < 0 ? -1 : (bytes > 0 ? 1 : 0);
}

}  // namespace

int compare_versions(std::string_view a_text, std::string_view b_text) {
  const Version a = read_version(a_text);
  const Version b = read_version(b_text);
  for (std::size_t i = 0; i < 3; ++i) {
    if (const int c = order(a.core[i], b.core[i]); c != 0) return c;
  }
  // A revision is a re-release of the same version, so it counts as newer than the version itself.
  if (a.revision && b.revision) return order(*a.revision, *b.revision);
  if (a.revision) return 1;
  if (b.revision) return -1;
  // No pre-release outranks one: "1.0.0" is newer than "1.0.0-beta".
  if (!a.pre && !b.pre) return 0;
  if (!a.pre) return 1;
  if (!b.pre) return -1;
  const auto ia = split_dots(*a.pre);
  const auto ib = split_dots(*b.pre);
  for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    if (const int c = compare_identifiers(ia[i], ib[i]); c != 0) return c;
  }
  // With equal shared identifiers the longer list wins: "beta" is older than "beta.1".
  return order(ia.size(), ib.size());
}

Result<Manifest> fetch_manifest(std::string_view url, const shop::HttpClient& client, const ManifestFetch& how) {
  auto address = check_feed_url(url, how.host);
  if (!address) return address.failure();

  shop::Request request;
  request.url = std::move(address).value();
  request.headers = {{"accept", "application/json"}, {"cache-control", "no-cache"}};

  // The first window runs until the status arrives, the second from then until the body is whole.
  // The client calls all three hooks on this thread.
  Clock::time_point window_start = Clock::now();
  // Once set, `too_late` stays set, so every later hook call answers that the time is up.
  bool too_late = false;
  auto past_window = [&] {
    if (Clock::now() - window_start > how.window) too_late = true;
    return too_late;
  };
  request.abandon = past_window;

  std::uint16_t status = 0;
  shop::AnswerCollector answer;
  const shop::StreamEnd end = client.stream(
      request,
      [&](const shop::Head& head) {
        // Moving the start here opens the body's window, so a slow head does not shorten the time
        // the body gets.
        window_start = Clock::now();
        status = head.status;
        // A non-2xx status stops before any body is gathered; `status` keeps it for the failure
        // text.
        if (status < 200 || status > 299) return shop::Step::Stop;
        return answer.head(head);
      },
      [&](std::span<const char> chunk) { return past_window() ? shop::Step::Stop : answer.chunk(chunk); });

  // Checked first so that a stop for time reports the slow server, whatever the stream end shows.
  if (too_late) return fail(std::string(kReleaseServerTooSlow));
  if (!end.answered) {
    return fail(fmt::format("could not reach the release server: {}", end.error.value_or("no answer")));
  }
  if (status < 200 || status > 299) return fail(fmt::format("the release server answered {} for the manifest", status));
  if (answer.too_large()) {
    return fail(fmt::format("the release manifest could not be read: {}", shop::answer_too_large_text()));
  }
  if (end.error) return fail(fmt::format("the release manifest could not be read: {}", *end.error));
  auto manifest = json::read_text<Manifest>(answer.take_body());
  if (!manifest) return fail(fmt::format("the release manifest could not be read: {}", manifest.error()));
  // A blank version or exe counts as missing, as does a size of zero or a sha256 not exactly 64
  // characters long.
  if (trim_blanks(manifest->version).empty() || trim_blanks(manifest->exe).empty() ||
      manifest->sha256.size() != kSha256HexLength || manifest->size == 0) {
    return fail("the release manifest is incomplete");
  }
  return manifest;
}

}  // namespace manager::install
