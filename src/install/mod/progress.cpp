/*
 * Turns one progress record into JSON and emits it through the shell as an event.
 */
#include "install/mod/progress.h"

#include "platform/shell.h"

namespace manager::install {

void emit_install_progress(platform::Shell& shell, const InstallProgress& progress) {
  shell.emit(kInstallProgressEvent, json::to_json(progress));
}

}  // namespace manager::install
