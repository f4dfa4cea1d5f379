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

}  // namespace manager::session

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
