// The Linux self-updater (platform/updater.h): a JSON feed over HTTPS (docs/update-feed.md),
// packages signed with minisign and verified with libsodium, tar.gz packages unpacked with
// libarchive, and the program folder replaced by renames.
#pragma once

#include <memory>

#include "platform/updater.h"

namespace manager::platform {

std::unique_ptr<Updater> make_updater(UpdaterSettings settings);

}  // namespace manager::platform
