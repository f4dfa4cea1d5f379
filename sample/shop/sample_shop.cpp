/*
 * Answers the shop's web API from the sample records, with each handler a member function that
 * route() installs on the shared HTTPS server core. The constructor digests every archive, builds
 * the catalogue from the published facts, checks that each named picture and clip exists, and only
 * then installs the routes. Sign-in runs in three steps: auth_start records a waiting code, then
 * activate (or the approve_after delay) answers it, and auth_token polls until it can trade the
 * code for a bearer token. That token gates the account, the library and the downloads. Handlers
 * run on the server's threads, so sign_ins_, tokens_ and reports_ are read and written under
 * mutex_, while rate_ and catalog_status_ are atomics read without it.
 */
#include "sample_shop.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace sample {
namespace {

using manager::testing::answer;
using manager::testing::answer_with;
using manager::testing::Behaviour;
using manager::testing::SeenRequest;

// What the shop gives a sign-in: how often the Manager may ask, and for how long the code holds.
constexpr std::int64_t kPollInterval = 2;
// auth_token treats a sign-in older than this as expired and erases it; both values are also sent
// to the client as interval and expires_in.
constexpr std::int64_t kCodeLifetime = 900;

// Steady seconds, so a change of the wall clock cannot stretch or shorten a sign-in; only
// differences of these values mean anything.
std::int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Two lowercase digits per byte, high half first: 0xA7 gives "a7", so the output is twice as long
// as the input.
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// random_hex(24) gives the 48-digit device code and random_hex(32) the 64-digit token; throws when
// OpenSSL cannot supply random bytes.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("no random bytes");
  return hex(raw.data(), raw.size());
}

// Eight letters in two groups, from letters that spell no words and cannot be misread.
std::string random_user_code() {
  // Twenty letters; each random byte picks one by its remainder modulo 20, and a dash goes before
  // the fifth letter, giving a code shaped like "BCDF-GHJK".
  static constexpr std::string_view kLetters = "BCDFGHJKLMNPQRSTVWXZ";
  std::array<unsigned char, 8> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("no random bytes");
  std::string code;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i == 4) code += '-';
    code += kLetters[raw[i] % kLetters.size()];
  }
  return code;
}

// The shop's address as the client reached it: its own, or the one a client came to through a
// forwarding proxy (as the call-latency benchmark puts in front of it), so that the sign-in page it
// names lies on the shop that client knows. A Host header that is not a plain host and port is
// not taken.
std::string reached_at(const SeenRequest& request, const std::string& own) {
  // A plain Host header is non-empty and uses only letters, digits, dots, dashes, colons and
  // brackets, so a port or an IPv6 literal passes. Any other header, or none, falls back to the
  // shop's own address, and the scheme is always https.
  const std::string host = request.header("host");
  const bool plain = !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
  return plain ? "https://" + host : own;
}

// Reads in 1 MiB chunks until the stream fails at end of file; the size adds up gcount(), so the
// last, partial chunk is counted too. Throws when the file cannot be opened.
FileFacts digest_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("the sample data lacks " + path.string() + "; build the project to make it");
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  FileFacts facts;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    EVP_DigestUpdate(ctx.get(), buffer.data(), n);
    facts.size += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  facts.sha256 = hex(digest, length);
  return facts;
}

// A well-formed digest that is not the file's: its last digit moved on by one.
std::string wrong_digest(std::string digest) {
  // Works on lowercase hex as hex() writes it: "…f" becomes "…0", "…9" becomes "…a", and "…3"
  // becomes "…4", so the text keeps its length and stays valid hex.
  char& last = digest.back();
  last = last == 'f' ? '0' : (last == '9' ? 'a' : static_cast<char>(last + 1));
  return digest;
}

// Gives -1 for anything that is not a hex digit, which form_decode uses to leave a malformed
// escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '+' becomes a space, and %XX is decoded only when two hex digits follow; "%4" at the end or
// "%zz" is copied literally. For example "a+b%21" gives "a b!".
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first value of `name` in the request's query, form-decoded.
std::optional<std::string> query(const SeenRequest& request, std::string_view name) {
  // The target holds the path and the query; with no '?' there is no value to find.
  const auto mark = request.target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(request.target).substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // The key is decoded before it is compared, so "%71=x" matches "q". A key with no '=' gives an
    // empty string, as "q=" does, and for a repeated key the first one wins.
    if (form_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    // No '&' is left, so this was the last pair.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Escapes the five characters that HTML treats specially, so that titles, texts and the echoed
// request target are shown as text rather than read as markup.
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The body is the record serialized compactly by dump(), keeping the ordered_json key order.
Behaviour json_answer(int status, const Json& body) {
  return answer(status, body.dump());
}

// Every API error has the same shape, {"error": text}, with the given status.
Behaviour error_answer(int status, const std::string& text) {
  return json_answer(status, Json{{"error", text}});
}

// The title is escaped and used twice, in the page's <title> and in its heading.
Behaviour html_page(int status, const std::string& title, const std::string& text) {
  const std::string body =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
      " - sample shop</title><style>body{font:17px/1.5 sans-serif;background:#0a0911;color:#eee;margin:0;"
      "display:grid;place-items:center;min-height:100vh}main{max-width:34em;padding:2em}"
      "small{color:#999}</style></head><body><main><small>DarodeVev sample shop</small><h1>" +
      html_escape(title) + "</h1><p>" + html_escape(text) + "</p></main></body></html>";
  return answer_with(status, body, {}, "text/html; charset=utf-8");
}

// Parses without exceptions, so a malformed body comes back discarded; arrays and scalars are
// refused as well, and callers answer 400 for either.
std::optional<Json> parse_object(const std::string& body) {
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Served inline at /media/avatar.svg rather than from the data folder's media.
constexpr const char* kAvatar =
    "<svg xmlns='http://www.w3.org/2000/svg' width='128' height='128' viewBox='0 0 128 128'>"
    "<defs><linearGradient id='g' x1='0' y1='0' x2='1' y2='1'><stop offset='0' stop-color='#ff8a3d'/>"
    "<stop offset='1' stop-color='#d6336c'/></linearGradient></defs><rect width='128' height='128' rx='64' "
    "fill='url(#g)'/><text x='64' y='84' text-anchor='middle' font-family='sans-serif' font-size='56' "
    "font-weight='700' fill='white'>AL</text></svg>";

}  // namespace

// rate_ is a shared atomic, so paced downloads and the download-rate hook all use the same value.
SampleShop::SampleShop(manager::testing::FakeShop& server, ShopSettings settings, std::int64_t now)
    : server_(server),
      settings_(std::move(settings)),
      base_url_(server.base_url()),
      rate_(std::make_shared<std::atomic<std::uint64_t>>(settings_.download_rate)) {
  // published differs from true_facts_ only in the digest of files marked wrong_digest.
  std::map<std::string, FileFacts> published;
  for (const auto& file : sample_files()) {
    FileFacts facts = digest_file(settings_.data_dir / "downloads" / file.file);
    true_facts_[file.file] = facts;
    if (file.wrong_digest) facts.sha256 = wrong_digest(facts.sha256);
    published[file.file] = facts;
  }
  // The catalogue is built from the published facts, so a marked archive's record carries the
  // altered digest while the file itself is served unchanged.
  catalogue_ = build_catalogue(now, base_url_, published);
  // Every media name must be a regular file; one missing name throws before any route is
  // installed.
  for (auto& name : media_of(catalogue_, base_url_)) {
    if (!std::filesystem::is_regular_file(settings_.data_dir / "media" / name)) {
      throw std::runtime_error("the sample data lacks media/" + name + "; build the project to make it");
    }
    media_.insert(std::move(name));
  }

  route("GET", "/api/desktop/catalog", &SampleShop::catalog);
  route("GET", "/api/desktop/product/", &SampleShop::product, true);
  route("GET", "/api/search", &SampleShop::search);
  route("POST", "/api/desktop/auth/start", &SampleShop::auth_start);
  route("POST", "/api/desktop/auth/token", &SampleShop::auth_token);
  route("GET", "/api/desktop/account", &SampleShop::account);
  route("GET", "/api/desktop/library", &SampleShop::library);
  route("POST", "/api/desktop/report", &SampleShop::report);
  route("GET", "/downloads/", &SampleShop::download, true);
  route("GET", "/media/avatar.svg", &SampleShop::avatar);
  route("GET", "/media/", &SampleShop::media, true);
  route("GET", "/activate", &SampleShop::activate);
  route("GET", "/", &SampleShop::page, true);
  // These routes are registered only when test_hooks is set.
  if (settings_.test_hooks) {
    route("GET", "/__sample/reports", &SampleShop::hook_reports);
    route("POST", "/__sample/download-rate", &SampleShop::hook_download_rate);
    route("POST", "/__sample/catalog-status", &SampleShop::hook_catalog_status);
  }
}

void SampleShop::route(const std::string& method, const std::string& path,
                       Behaviour (SampleShop::*handler)(const Seen&), bool prefix) {
  // Captures this, so the SampleShop must live as long as the server can run these routes. The log
  // line names the method, the target and the status the handler chose.
  auto run = [this, handler](const Seen& request) {
    Behaviour b = (this->*handler)(request);
    if (settings_.log) settings_.log(request.method + " " + request.target + " " + std::to_string(b.status));
    return b;
  };
  if (prefix) {
    server_.on_prefix(method, path, std::move(run));
  } else {
    server_.on(method, path, std::move(run));
  }
}

// The header must start with exactly "Bearer ", case included, and the rest must be a token that
// auth_token issued. Tokens are never removed, so one stays valid for the life of the process.
bool SampleShop::signed_in(const Seen& request) const {
  const std::string header = request.header("authorization");
  static constexpr std::string_view kBearer = "Bearer ";
  if (!header.starts_with(kBearer)) return false;
  std::lock_guard lock(mutex_);
  return tokens_.count(header.substr(kBearer.size())) > 0;
}

Behaviour SampleShop::catalog(const Seen& /*request*/) {
  // A status other than 200, set through the catalog-status hook, is answered as an error; for
  // example, after 503 is stored every catalogue request gets 503 until 200 is stored again.
  if (const int status = catalog_status_.load(); status != 200) {
    return error_answer(status, "The catalog is resting for a moment.");
  }
  return json_answer(200, Json{{"products", catalogue_.products}, {"event", catalogue_.event}});
}

Behaviour SampleShop::product(const Seen& request) {
  // The rest of the path after the prefix is the slug; an empty or unknown slug gets a 404.
  const std::string slug = request.path.substr(std::string_view("/api/desktop/product/").size());
  const auto it = catalogue_.listings.find(slug);
  if (it == catalogue_.listings.end()) return error_answer(404, "There is no product at that address.");
  return json_answer(200, Json{{"listing", it->second}});
}

Behaviour SampleShop::search(const Seen& request) {
  // The query is lowercased, and an empty q matches nothing rather than everything.
  const std::string q = lower(query(request, "q").value_or(""));
  Json items = Json::array();
  for (const auto& p : catalogue_.products) {
    std::string haystack;
    // The four fields are joined with newlines, so a match cannot straddle two fields unless q
    // itself holds a newline.
    for (const char* key : {"title", "vendor", "kind", "summary"}) haystack += lower(p[key].get<std::string>()) + "\n";
    if (!q.empty() && haystack.find(q) != std::string::npos) {
      items.push_back(Json{{"slug", p["slug"]}, {"title", p["title"]}, {"vendor", p["vendor"]}, {"kind", p["kind"]}});
    }
  }
  return json_answer(200, Json{{"items", items}});
}

Behaviour SampleShop::auth_start(const Seen& request) {
  const auto body = parse_object(request.body);
  if (!body || !(*body)["device_name"].is_string()) return error_answer(400, "The sign-in needs the device's name.");
  // The device code is what the client keeps and polls with; the user code is what the person sees
  // and what the page is matched on.
  const std::string device_code = random_hex(24);
  const std::string user_code = random_user_code();
  {
    std::lock_guard lock(mutex_);
    sign_ins_[device_code] = SignIn{user_code, steady_seconds()};
  }
  // verify_url lies on the host the client reached, so a client behind a proxy is sent to a page
  // it can open.
  return json_answer(200, Json{{"device_code", device_code},
                               {"user_code", user_code},
                               {"verify_url", reached_at(request, base_url_) + "/activate?code=" + user_code},
                               {"interval", kPollInterval},
                               {"expires_in", kCodeLifetime}});
}

Behaviour SampleShop::auth_token(const Seen& request) {
  const auto body = parse_object(request.body);
  if (!body || !(*body)["device_code"].is_string()) return error_answer(400, "The poll needs the device code.");
  std::lock_guard lock(mutex_);
  const auto it = sign_ins_.find((*body)["device_code"].get<std::string>());
  const std::int64_t now = steady_seconds();
  // An unknown code and a lapsed one look alike to the client; a lapsed entry is erased, so later
  // polls also get "expired".
  if (it == sign_ins_.end() || now - it->second.started > kCodeLifetime) {
    if (it != sign_ins_.end()) sign_ins_.erase(it);
    return json_answer(200, Json{{"status", "expired"}});
  }
  SignIn& sign_in = it->second;
  // Automatic approval is checked only when a poll comes: with approve_after 8, a poll ten seconds
  // after the start approves and signs in at once.
  if (sign_in.state == SignIn::State::Waiting && settings_.approve_after > 0 &&
      now - sign_in.started >= settings_.approve_after) {
    sign_in.state = SignIn::State::Approved;
  }
  switch (sign_in.state) {
    case SignIn::State::Waiting: return json_answer(200, Json{{"status", "pending"}});
    // A denial is answered once and then erased, so a later poll with that code gets "expired".
    case SignIn::State::Denied: sign_ins_.erase(it); return json_answer(200, Json{{"status", "denied"}});
    case SignIn::State::Approved: break;
  }
  // A code signs in once.
  sign_ins_.erase(it);
  const std::string token = random_hex(32);
  tokens_.insert(token);
  Json ok{{"status", "ok"}, {"token", token}};
  // The account's fields follow status and token in the answer, in the account record's own key
  // order.
  for (const auto& [key, value] : catalogue_.account.items()) ok[key] = value;
  return json_answer(200, ok);
}

Behaviour SampleShop::account(const Seen& request) {
  if (!signed_in(request)) return error_answer(401, "Sign in again.");
  return json_answer(200, catalogue_.account);
}

Behaviour SampleShop::library(const Seen& request) {
  if (!signed_in(request)) return error_answer(401, "Sign in again.");
  // The platform is only echoed back, or null when absent; the items are the same either way.
  const Json platform = query(request, "platform") ? Json(*query(request, "platform")) : Json(nullptr);
  return json_answer(200, Json{{"items", catalogue_.library}, {"platform", platform}});
}

Behaviour SampleShop::report(const Seen& request) {
  const auto body = parse_object(request.body);
  if (!body || !(*body)["install_id"].is_string() || !(*body)["version"].is_string() || !(*body)["event"].is_string()) {
    return error_answer(400, "A report is a JSON object with install_id, version and event.");
  }
  // Reports are taken with or without a sign-in; signed_in records whether a valid token came with
  // it, and the whole body is kept as the payload.
  const bool authorized = signed_in(request);
  {
    std::lock_guard lock(mutex_);
    reports_.push_back(Json{{"event", (*body)["event"]}, {"signed_in", authorized}, {"payload", *body}});
  }
  return json_answer(200, Json{{"ok", true}});
}

Behaviour SampleShop::download(const Seen& request) {
  if (!signed_in(request)) return error_answer(401, "Sign in again.");
  // The name must equal a listed file exactly; only the paced file gets the shared rate, and every
  // other file is sent at full speed.
  const std::string name = request.path.substr(std::string_view("/downloads/").size());
  for (const auto& file : sample_files()) {
    if (file.file != name) continue;
    Behaviour b = manager::testing::file_body(settings_.data_dir / "downloads" / file.file, "application/zip",
                                              file.paced ? rate_ : nullptr);
    b.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + file.file + "\"");
    return b;
  }
  return error_answer(404, "That file is not on the sample shop.");
}

Behaviour SampleShop::avatar(const Seen& /*request*/) {
  return answer_with(200, kAvatar, {}, "image/svg+xml");
}

Behaviour SampleShop::media(const Seen& request) {
  const std::string name = request.path.substr(std::string_view("/media/").size());
  // Only the files the catalogue names: a request cannot reach anything else in the data folder.
  if (media_.count(name) == 0) return answer_with(404, "", {}, "text/plain");
  // Only .svg and .webm are served; a named file with any other extension still gets a 404.
  static const std::map<std::string, std::string, std::less<>> kTypes = {{".svg", "image/svg+xml"},
                                                                         {".webm", "video/webm"}};
  const auto dot = name.rfind('.');
  // The extension runs from the last dot: "clip.webm" gives ".webm", and a name with no dot looks
  // up the empty string and is refused.
  const auto type = kTypes.find(dot == std::string::npos ? std::string() : name.substr(dot));
  if (type == kTypes.end()) return answer_with(404, "", {}, "text/plain");
  return manager::testing::file_body(settings_.data_dir / "media" / name, type->second);
}

// Any answer other than "deny", or none at all, approves. Only a waiting sign-in matches, so a
// code already answered or unknown gets the 404 page. The approval reaches the client at its next
// auth_token poll.
Behaviour SampleShop::activate(const Seen& request) {
  const std::string code = query(request, "code").value_or("");
  const bool deny = query(request, "answer").value_or("") == "deny";
  std::lock_guard lock(mutex_);
  for (auto& [device_code, sign_in] : sign_ins_) {
    if (sign_in.user_code != code || sign_in.state != SignIn::State::Waiting) continue;
    sign_in.state = deny ? SignIn::State::Denied : SignIn::State::Approved;
    return deny ? html_page(200, "Sign-in declined", "This PC was not signed in. You can close this page.")
                : html_page(200, "This PC is signed in",
                            "You are signed in as " + catalogue_.account["name"].get<std::string>() +
                                ". Go back to the DarodeVev Manager; you can close this page.");
  }
  return html_page(404, "No such sign-in", "That code is not waiting for an answer. Start again from the Manager.");
}

Behaviour SampleShop::page(const Seen& request) {
  // An endpoint of the web API that the sample shop does not have answers as the real shop does
  // for one it has not switched on: a bare 404.
  if (request.path.starts_with("/api/")) return answer(404);
  // The request target is echoed on the page and escaped by html_page.
  return html_page(
      200, "The shop's page",
      "Here the shop would show " + request.target + ". This is the sample shop, which has only the Manager's side.");
}

Behaviour SampleShop::hook_reports(const Seen& /*request*/) {
  std::lock_guard lock(mutex_);
  // Copies the reports under the lock, so a report arriving now is either wholly in the answer or
  // wholly out of it.
  return json_answer(200, Json(reports_));
}

Behaviour SampleShop::hook_download_rate(const Seen& request) {
  const auto body = parse_object(request.body);
  // is_number_unsigned refuses negative and fractional values; 0 is accepted and means full speed.
  // The answer reads back the stored rate.
  if (!body || !(*body)["bytes_per_second"].is_number_unsigned()) {
    return error_answer(400, "Give bytes_per_second, a whole number.");
  }
  rate_->store((*body)["bytes_per_second"].get<std::uint64_t>());
  return json_answer(200, Json{{"bytes_per_second", rate_->load()}});
}

Behaviour SampleShop::hook_catalog_status(const Seen& request) {
  const auto body = parse_object(request.body);
  if (!body || !(*body)["status"].is_number_integer()) return error_answer(400, "Give status, a whole number.");
  const int status = (*body)["status"].get<int>();
  // The range 200 to 599 is accepted; storing 200 makes the catalogue answer normally again.
  if (status < 200 || status > 599) return error_answer(400, "Give an HTTP status from 200 to 599.");
  catalog_status_.store(status);
  return json_answer(200, Json{{"status", status}});
}

}  // namespace sample
