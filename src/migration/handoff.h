// The hand-off with the older Manager: when it hands the move over it holds a nonce, and once the
// new Manager's page has come up the Manager answers with legacy-handoff-ready.json and remembers,
// for the rest of the process, that it has been opened (the finish step requires that).
#pragma once

#include <filesystem>

#include "json/result.h"

namespace manager::migration {

std::filesystem::path handoff_path();

// With a nonce held, writes {"nonce": ..., "ready": true} through a temporary file and a rename, so
// that the older Manager, waiting for the file to appear, never finds it empty or cut short; then
// sets the hand-off flag, also without a nonce.
// A failed write answers "could not write {}: {}" with the file's path and the system's text, and
// leaves the flag as it was.
Status mark_handoff_ready();

// Whether the new Manager has been opened in this process.
bool handoff_is_ready();

// Whether the older Manager handed a move over (a nonce is held).
bool handoff_requested();

}  // namespace manager::migration
