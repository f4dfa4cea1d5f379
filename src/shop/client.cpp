/*
 * Builds requests to the shop's HTTP API and turns its answers into text or errors the page can
 * show. shop_get_json and shop_post_json or shop_post_body fill a ShopRequest with the base URL,
 * JSON headers and a body whose object keys are sorted; add_bearer_token and add_query adjust it
 * before it is sent. judge_answer sorts a Response into the body text or one ShopError
 * alternative, reading the body's optional `error` through ApiError. shop_error_text,
 * shop_error_kind and shop_command_error render that variant. form_encode is the encoding shared
 * by add_query and add_query_to_address.
 */
#include "shop/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "lib/app_state.h"

namespace manager::shop {
namespace {

// The body of a failed answer.
struct ApiError {
  // Left empty when the body has no "error" member (Rule::Optional below), so error_in_body
  // answers none.
  std::optional<std::string> error;
};

// A 404 under this prefix means the endpoint is not switched on yet, unless the shop says why.
constexpr std::string_view kDesktopApi = "/api/desktop/";

// Inherits each lambda's call operator so one object overloads on every ShopError alternative; the
// guide below lets Visit{...} deduce the lambda types.
template <class... F>
struct Visit : F... {
  using F::operator()...;
};
template <class... F>
Visit(F...) -> Visit<F...>;

}  // namespace
}  // namespace manager::shop

template <>
struct manager::json::Record<manager::shop::ApiError> {
  static constexpr auto fields = std::tuple{field("error", &manager::shop::ApiError::error, Rule::Optional)};
};

namespace manager::shop {

std::string shop_error_text(const ShopError& error) {
  return std::visit(
      Visit{
          [](const NotLive& e) { return fmt::format("the shop does not answer {} yet", e.path); },
          [](const SignedOut&) { return std::string("this PC is signed out"); },
          [](const Answered& e) { return fmt::format("the shop answered {}: {}", e.status, e.detail); },
          [](const Unreachable& e) { return fmt::format("could not reach the shop: {}", e.text); },
          [](const Unreadable& e) { return fmt::format("the shop's answer could not be read: {}", e.text); },
      },
      error);
}

std::string_view shop_error_kind(const ShopError& error) {
  // Indexed by the variant's alternative index: the static_assert catches a change in count but
  // not a reordering, so entries must follow ShopError's declaration order.
  static constexpr std::string_view kinds[] = {"not-live", "signed-out", "shop", "network", "shop"};
  static_assert(std::size(kinds) == std::variant_size_v<ShopError>);
  return kinds[error.index()];
}

commands::CommandError shop_command_error(ShopError error) {
  const std::string_view kind = shop_error_kind(error);
  if (auto* answered = std::get_if<Answered>(&error)) {
    // The shop's own sentence reaches the page unchanged.
    if ((answered->status == 404 || answered->status == 409) && answered->detail != kNoDetails) {
      return commands::command_error(kind, std::move(answered->detail));
    }
  }
  return commands::command_error(kind, shop_error_text(error));
}

namespace {

// The `error` text of a failed answer's body, when it holds one.
std::optional<std::string> error_in_body(std::string_view body) {
  auto parsed = json::read_text<ApiError>(body);
  if (!parsed) return std::nullopt;
  return std::move(parsed->error);
}

}  // namespace

std::string shop_error_detail(std::string_view body) {
  return error_in_body(body).value_or(std::string(kNoDetails));
}

std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Letters, digits and * - . _ stay, a space becomes "+", every other byte becomes %XX in
  // uppercase hex, so "a b@c" gives "a+b%40c" and a multi-byte UTF-8 character gives one %XX per
  // byte.
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

ShopRequest shop_get_json(const AppState& state, std::string_view path) {
  ShopRequest r;
  r.client = &state.http_client;
  r.request.method = Method::Get;
  r.request.url = state.base_url + std::string(path);
  r.request.server = kTheShop;
  r.request.headers.emplace_back("accept", "application/json");
  return r;
}

namespace {

// The value with the keys of every object in ascending byte order.
json::Json sorted_keys(const json::Json& value) {
  // Arrays keep their element order; only the keys inside objects, at any depth, are sorted.
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& item : value) out.push_back(sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  json::Json out = json::Json::object();
  for (const auto& key : keys) out[key] = sorted_keys(value.at(key));
  return out;
}

}  // namespace

ShopRequest shop_post_json(const AppState& state, std::string_view path, const json::Json& body) {
  // Sorting makes the sent text independent of the order in which the caller inserted keys.
  return shop_post_body(state, path, json::compact(sorted_keys(body)));
}

ShopRequest shop_post_body(const AppState& state, std::string_view path, std::string json_text) {
  // Starting from the GET request keeps its URL and accept header; POST only changes the method
  // and adds content-type and body.
  ShopRequest r = shop_get_json(state, path);
  r.request.method = Method::Post;
  r.request.headers.emplace_back("content-type", "application/json");
  r.request.body = std::move(json_text);
  return r;
}

void add_bearer_token(ShopRequest& request, std::string token) {
  request.request.bearer_token = std::move(token);
}

void add_query(ShopRequest& request, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string& url = request.request.url;
  for (const auto& [name, value] : pairs) {
    // The first pair opens the query and later ones join with "&": "/x" with (a,1),(b,c d) gives
    // "/x?a=1&b=c+d".
    url.push_back(url.find('?') == std::string::npos ? '?' : '&');
    url += form_encode(name);
    url.push_back('=');
    url += form_encode(value);
  }
}

std::variant<std::string, ShopError> judge_answer(const Response& response, std::string_view path) {
  const std::uint16_t status = response.head.status;
  // Checked before anything else, for every path: a 401 is SignedOut whatever its body says.
  if (status == 401) return ShopError(SignedOut{});
  // A body that could not be read whole holds no usable detail.
  const std::optional<std::string> error = response.body_error ? std::nullopt : error_in_body(response.body);
  // A 404 under /api/desktop/ with no error text is NotLive; with {"error":"No such game"} it is
  // Answered 404 with that text, which shop_command_error passes through. A 404 elsewhere falls to
  // the last line.
  if (status == 404 && path.starts_with(kDesktopApi)) {
    if (!error) return ShopError(NotLive{std::string(path)});
    return ShopError(Answered{status, *error});
  }
  if (status >= 200 && status <= 299) {
    // A success whose body could not be read whole is an error, not a partial body.
    if (response.body_error) return ShopError(Unreadable{*response.body_error});
    return response.body;
  }
  // Every other status, such as 3xx or 5xx, is Answered, with kNoDetails when the body carries no
  // error text.
  return ShopError(Answered{status, error.value_or(std::string(kNoDetails))});
}

namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};

}  // namespace

Result<std::string> add_query_to_address(std::string_view address, std::string_view name, std::string_view value) {
  // curl_url answers null when it cannot allocate; the owner frees the handle on every return
  // below.
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return fail("out of memory");
  const std::string text(address);
  // Any scheme parses; whether the address may be opened is decided elsewhere.
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  const std::string pair = form_encode(name) + "=" + form_encode(value);
  // The pair is already encoded here, and CURLU_APPENDQUERY adds it after any existing query with
  // an "&", so "…?via=join" with email a@b gives "…?via=join&email=a%40b".
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY); rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  char* raw = nullptr;
  if (const CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &raw, CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  // The text libcurl hands back must be released with curl_free, so it is copied into a
  // std::string before the owner frees it.
  const std::unique_ptr<char, CurlTextFree> owned(raw);
  return std::string(owned.get());
}

}  // namespace manager::shop
