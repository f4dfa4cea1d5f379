// The Manager's start-up: the steps before the shell (the older folder's move, the log, the
// application state), then the shell with its services, hooks and the application context, and
// the event loop, which owns the main thread until the process ends.
#pragma once

#include "lib/startup.h"

namespace manager {

// `options` name the shop: the released program passes the defaults (the shop's constant address,
// the system's certificates); the sample build passes the sample shop's.
[[noreturn]] void run(const startup::Options& options);

}  // namespace manager
