// The Linux self-updater (platform/updater.h): a JSON feed over HTTPS (docs/update-feed.md),
// packages signed with minisign and verified with libsodium, tar.gz packages unpacked with
// libarchive, and the program folder swapped for the new one in one exchanging rename.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/updater.h"

namespace manager::platform {

std::unique_ptr<Updater> make_updater(UpdaterSettings settings);

// A seam for tests that end the process in the middle of an install: `pause` is called with each
// step the install reaches ("unpacked", "swapped") on the installing thread, and may stop there
// for good. The program never sets it.
void set_install_pause_for_tests(std::function<void(std::string_view point)> pause);

}  // namespace manager::platform
