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
  // "downloading", "verifying", "unpacking", "waiting" (for another install or removal to finish
  // placing; `message` says so), "done", "cancelled" or "failed"; an uninstall that waits for another
  // one tells it as "removing", with that message while it waits and without it once it goes on
  std::string stage;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> message;
  // "done" only: what the install changed or left beyond its own product ("replaced Shared
  // Library, which KDFW Scenery also placed"). Written only when there is one, so that every other
  // event keeps its five keys.
  std::optional<std::string> note = std::nullopt;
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
      field("note", &P::note, Rule::OptionalDefaultNone, Write::OmitWhenNone),
  };
};
