// Talking to the shop's web API: the request builders, the one answer rule that turns every HTTP
// answer into either the expected record or a ShopError, and the ShopError's texts and kinds.
//
// Nothing here retries, caches or logs; each caller decides what a failure means. Building a
// request and judging an answer touch no shared state, so any thread may call anything here.
// Callers copy what they need from AppState (base address, token) and hold no lock across a call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/command.h"
#include "json/record.h"
#include "shop/http_client.h"

namespace manager {
struct AppState;
}

namespace manager::shop {

// The outcome of a shop call that did not produce its record. The variants keep this order.
struct NotLive {
  std::string path;  // the endpoint is not switched on yet
};
struct SignedOut {};
struct Answered {
  std::uint16_t status = 0;
  std::string detail;
};
struct Unreachable {
  std::string text;  // the HTTP layer's error
};
struct Unreadable {
  std::string text;  // the HTTP layer's error, or kDecodeError
};
using ShopError = std::variant<NotLive, SignedOut, Answered, Unreachable, Unreadable>;

// The detail of a failed answer whose body names none.
inline constexpr std::string_view kNoDetails = "no details";
// Why a 2xx body is not the expected record; the record reader's own reason is not passed on.
inline constexpr std::string_view kDecodeError = "error decoding response body";

// The display text of a ShopError.
std::string shop_error_text(const ShopError& error);
// The CommandError kind of a ShopError.
std::string_view shop_error_kind(const ShopError& error);
// The page's CommandError for a ShopError: the shop's own sentence for a 404 or 409 that carries
// one, else the display text.
commands::CommandError shop_command_error(ShopError error);

// The `error` text of a failed answer's body, or "no details" when the body is not JSON, not an
// object of that shape, or has no `error` text.
std::string shop_error_detail(std::string_view body);

// A request bound to the client that sends it.
struct ShopRequest {
  const HttpClient* client = nullptr;
  Request request;
};

// GET base address + path on the API client, accepting JSON. `path` begins with "/".
ShopRequest shop_get_json(const AppState& state, std::string_view path);
// POST of a JSON body on the API client, written compactly with every object's keys in ascending
// byte order.
ShopRequest shop_post_json(const AppState& state, std::string_view path, const json::Json& body);
// The same POST with a JSON text written by the caller (a record in its own key order).
ShopRequest shop_post_body(const AppState& state, std::string_view path, std::string json_text);
// The signed-in user's token; never shown by the HTTP layer.
void add_bearer_token(ShopRequest& request, std::string token);
// Appends name and value pairs to the URL's query, form-encoded.
void add_query(ShopRequest& request, const std::vector<std::pair<std::string, std::string>>& pairs);

// application/x-www-form-urlencoded text of one name or value: letters, digits and "*-._" stay,
// a blank becomes "+", every other byte "%XX".
std::string form_encode(std::string_view text);

// What a shop call answers: the expected record or a ShopError.
template <class T>
class ShopResult {
 public:
  ShopResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}          // NOLINT
  ShopResult(ShopError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& value() const& { return std::get<0>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const ShopError& error() const& { return std::get<1>(state_); }
  ShopError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, ShopError> state_;
};

// The answer rule on an answer that arrived: the 2xx body for the record reader, or the ShopError.
// `path` is the request's path without base address and query; only the 404 rule reads it.
std::variant<std::string, ShopError> judge_answer(const Response& response, std::string_view path);

// Sends the request once and applies the answer rule, reading a 2xx body as T.
template <class T>
ShopResult<T> shop_call(const ShopRequest& request, std::string_view path) {
  auto response = request.client->send(request.request);
  if (!response) return ShopError(Unreachable{response.error()});
  auto judged = judge_answer(*response, path);
  if (auto* error = std::get_if<ShopError>(&judged)) return std::move(*error);
  auto record = json::read_text<T>(std::get<std::string>(judged));
  if (!record) return ShopError(Unreadable{std::string(kDecodeError)});
  return std::move(record).value();
}

}  // namespace manager::shop

namespace manager::shop {

// Parses `address` as an absolute URL, appends the query pair (form-encoded) and answers the URL's
// standard serialisation; the failure says why the address does not parse.
Result<std::string> add_query_to_address(std::string_view address, std::string_view name, std::string_view value);

}  // namespace manager::shop
