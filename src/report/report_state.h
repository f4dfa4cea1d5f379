// The usage-report switch and the outcome of the last report, as the page sees them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "json/record.h"

namespace manager::report {

struct ReportState {
  bool enabled = true;
  // Whether this build sends reports at all.
  bool allowed = true;
  std::optional<std::uint64_t> last_sent_at;
  std::optional<std::string> last_event;
  std::optional<std::string> last_error;
};

}  // namespace manager::report

template <>
struct manager::json::Record<manager::report::ReportState> {
  using R = manager::report::ReportState;
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
      field("allowed", &R::allowed),
      field("last_sent_at", &R::last_sent_at, Rule::Optional),
      field("last_event", &R::last_event, Rule::Optional),
      field("last_error", &R::last_error, Rule::Optional),
  };
};
