// Whether the move from the older Manager is available in this build. It is not: the gate is
// closed, every step behind it refuses, and the view is a fixed disabled one. Only the tests open
// it (migration/testing.h), to run the move's logic; no setting, argument or file can.
#pragma once

#include "json/result.h"

namespace manager::migration {

inline constexpr const char* kNotEnabled = "Migration is not enabled in this build.";

// Nothing when the move is available, else "Migration is not enabled in this build.".
Status ensure_enabled();

}  // namespace manager::migration
