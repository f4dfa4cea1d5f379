// The saved sign-in and a sign-in waiting for the browser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "json/record.h"

namespace manager::session {

// The saved sign-in; also the keychain item's content (compact JSON).
struct Session {
  std::string token;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> avatar;
  std::uint64_t since = 0;
};

// A device-code sign-in started and not yet approved, denied or expired.
struct PendingSignIn {
  std::string device_code;
  std::string user_code;
  std::string verify_url;
  std::uint64_t expires_at = 0;
  std::uint64_t interval = 1;
};

// The shop's answer to "/api/desktop/auth/start".
struct AuthStart {
  std::string device_code;
  std::string user_code;
  std::string verify_url;
  std::uint64_t interval = 0;
  std::uint64_t expires_in = 0;
};

// The shop's answer to "/api/desktop/auth/token".
struct AuthPoll {
  std::string status;
  std::optional<std::string> token;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> avatar;
};

// The shop's answer to "/api/desktop/account".
struct Account {
  std::string email;
  std::string name;
  std::optional<std::string> avatar;
};

}  // namespace manager::session

template <>
struct manager::json::Record<manager::session::AuthStart> {
  using A = manager::session::AuthStart;
  static constexpr auto fields = std::tuple{
      field("device_code", &A::device_code), field("user_code", &A::user_code),   field("verify_url", &A::verify_url),
      field("interval", &A::interval),       field("expires_in", &A::expires_in),
  };
};

template <>
struct manager::json::Record<manager::session::AuthPoll> {
  using A = manager::session::AuthPoll;
  static constexpr auto fields = std::tuple{
      field("status", &A::status),
      field("token", &A::token, Rule::Optional),
      field("email", &A::email, Rule::Optional),
      field("name", &A::name, Rule::Optional),
      field("avatar", &A::avatar, Rule::Optional),
  };
};

template <>
struct manager::json::Record<manager::session::Account> {
  using A = manager::session::Account;
  static constexpr auto fields = std::tuple{
      field("email", &A::email),
      field("name", &A::name),
      field("avatar", &A::avatar, Rule::Optional),
  };
};

template <>
struct manager::json::Record<manager::session::Session> {
  using S = manager::session::Session;
  static constexpr auto fields = std::tuple{
      field("token", &S::token),
      field("email", &S::email),
      field("name", &S::name, Rule::Optional),
      field("avatar", &S::avatar, Rule::Optional),
      field("since", &S::since),
  };
};
