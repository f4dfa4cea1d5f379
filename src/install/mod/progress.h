// The `install-progress` event: how far one install is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "json/record.h"

namespace manager::platform {
class Shell;
}

namespace manager::install {

struct InstallProgress {
  std::string slug;
  // "downloading", "verifying", "unpacking", "done", "cancelled" or "failed"
  std::string stage;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> message;
};

inline constexpr const char* kInstallProgressEvent = "install-progress";

// Sent and forgotten: a failure to emit changes nothing in the install.
void emit_install_progress(platform::Shell& shell, const InstallProgress& progress);

}  // namespace manager::install

template <>
struct manager::json::Record<manager::install::InstallProgress> {
  using P = manager::install::InstallProgress;
  static constexpr auto fields = std::tuple{
      field("slug", &P::slug),
      field("stage", &P::stage),
      field("received", &P::received),
      field("total", &P::total, Rule::Optional),
      field("message", &P::message, Rule::Optional),
  };
};
