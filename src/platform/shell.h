// What the Manager needs of the desktop shell that hosts the page. The real shell is GTK with
// WebKitGTK (src/platform/linux); the test harness has its own that writes to stdout.
#pragma once

#include <functional>
#include <string_view>

#include "json/record.h"

namespace manager::platform {

class Shell {
 public:
  virtual ~Shell() = default;

  // Delivers an event to every page. Callable from any thread; events arrive in the order they
  // were emitted. A failure to deliver is ignored.
  virtual void emit(std::string_view event, const json::Json& payload) = 0;

  // Runs `step` on the main thread, later, without waiting for it. Callable from any thread.
  virtual void run_on_main(std::function<void()> step) = 0;
};

}  // namespace manager::platform
