// The self-update's state as the page sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "json/record.h"

namespace manager::update {

inline constexpr const char* kCurrentVersion = "0.2.38";

struct UpdateStatus {
  std::string status = "idle";
  std::string current = kCurrentVersion;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> message;
  std::optional<std::uint64_t> checked_at;
  // True while the start-up update task or an install is at work; the page keeps its cover up.
  bool holding = true;
  // Counts every change; the page keeps the newest.
  std::uint64_t seq = 0;
};

}  // namespace manager::update

template <>
struct manager::json::Record<manager::update::UpdateStatus> {
  using U = manager::update::UpdateStatus;
  static constexpr auto fields = std::tuple{
      field("status", &U::status),
      field("current", &U::current),
      field("version", &U::version, Rule::Optional),
      field("notes", &U::notes, Rule::Optional),
      field("received", &U::received),
      field("total", &U::total, Rule::Optional),
      field("message", &U::message, Rule::Optional),
      field("checked_at", &U::checked_at, Rule::Optional),
      field("holding", &U::holding),
      field("seq", &U::seq),
  };
};
