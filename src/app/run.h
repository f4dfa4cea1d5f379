// The Manager's start-up: the steps before the shell (the older folder's move, the log, the
// application state), then the shell with its services, hooks and the application context, and
// the event loop, which owns the main thread until the process ends.
#pragma once

namespace manager {

[[noreturn]] void run();

}  // namespace manager
