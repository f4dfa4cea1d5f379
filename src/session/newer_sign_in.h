// A shop call made with the session's token that meets a sign-in finished while it was on its way.
//
// The shop's refusal (401) of a token says nothing about a newer sign-in that replaced it
// meanwhile, so such a call is made again with the newer token instead of telling the user that
// this PC is signed out. The library command, the install's library fetch and its download share
// this rule; only what each does with a refusal that stands differs.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "lib/app_state.h"

namespace manager::session {

// A call is made at most this often: the first ask and, when a newer sign-in replaced the refused
// token, one more with the newer one. Two sign-ins finishing during two asks leave nothing known of
// the one now held; the caller says so rather than ask on.
inline constexpr int kAsksForNewerSignIn = 2;

// How a call made with the session's token ended.
enum class TokenAsk {
  Answered,  // the shop did not refuse the token; the call's own result tells the rest
  Refused,   // the shop refused a token that no newer sign-in replaced
  Changed,   // refused twice, a newer sign-in having replaced the token each time
};

// Makes a call with `token` (the session's, as the caller copied it). `ask(token)` makes it and
// answers whether the shop refused that token. `newer(refused)` answers the token that a newer
// sign-in holds in its place, or none when the refusal stands; a caller that ends a refused session
// does so there, where it decides. With a newer token the call is made again, from the start.
template <class Ask, class Newer>
TokenAsk ask_with_newer_sign_in(std::string token, Ask&& ask, Newer&& newer) {
  for (int asks = 1;; ++asks) {
    if (!ask(std::as_const(token))) return TokenAsk::Answered;
    std::optional<std::string> next = newer(std::as_const(token));
    if (!next) return TokenAsk::Refused;
    if (asks == kAsksForNewerSignIn) return TokenAsk::Changed;
    token = std::move(*next);
  }
}

// The token of the session held now when it is not `refused`; none when the session still holds
// `refused` or there is none. Reads only: a caller that merely reports a refusal (an install)
// leaves the session as it is.
inline std::optional<std::string> newer_token(AppState& state, const std::string& refused) {
  return state.session.with([&](const std::optional<Session>& s) -> std::optional<std::string> {
    if (!s || s->token == refused) return std::nullopt;
    return s->token;
  });
}

}  // namespace manager::session
