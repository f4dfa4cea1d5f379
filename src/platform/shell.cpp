// A shell without windows, tray or desktop services (a headless host) answers these; the real
// shell and the harness override them.
#include "platform/shell.h"

#include <cstdlib>

#include "platform/migration.h"
#include "platform/system_programs.h"
#include "platform/updater.h"

namespace manager::platform {
namespace {

// Every refusal below carries this one text, whether as a failed Status or Result or as an
// UpdateError, so a caller can tell a headless host's refusal apart from a real failure.
constexpr const char* kNoDesktop = "this shell has no desktop";

class NoLoginItems final : public LoginItems {
 public:
  Status enable() override { return fail(kNoDesktop); }
  Status disable() override { return fail(kNoDesktop); }
  // Asking fails too, rather than answering false, so no caller can take a missing desktop for
  // autostart being off.
  Result<bool> is_enabled() override { return fail(kNoDesktop); }
};

class NoPrograms final : public SystemPrograms {
 public:
  Status open(std::string_view /*address*/) override { return fail(kNoDesktop); }
  Result<std::string> computer_name_output() override { return fail(kNoDesktop); }
};

class NoUpdater final : public Updater {
 public:
  // A Stated fault with the text, not an empty offer, so a check never reads as "no update".
  UpdateResult<std::optional<UpdateOffer>> check(std::stop_token /*stop*/) override {
    return UpdateError{UpdateFault::Stated, std::string(kNoDesktop)};
  }
  UpdateResult<UpdatePackage> download(const UpdateOffer& /*offer*/, const DownloadProgress& /*progress*/) override {
    return UpdateError{UpdateFault::Stated, std::string(kNoDesktop)};
  }
  Status install(const UpdatePackage& /*package*/) override { return fail(kNoDesktop); }
};

class NoMigration final : public MigrationPlatform {
 public:
  Status run_powershell(const std::string& /*command*/) override { return fail(kNoDesktop); }
  // The list has no way to fail, so it answers empty: no app shows as installed.
  std::vector<std::string> installed_apps() override { return {}; }
  Result<AppProof> prove_app(std::string_view /*app*/) override { return fail(kNoDesktop); }
  Result<std::string> own_program() override { return fail(kNoDesktop); }
};

}  // namespace

Window* Shell::window(std::string_view /*label*/) {
  return nullptr;
}
bool Shell::has_tray(std::string_view /*id*/) {
  return false;
}
Status Shell::add_tray(const TrayDefinition& /*definition*/) {
  return fail(kNoDesktop);
}
Status Shell::set_tray_visible(std::string_view /*id*/, bool /*visible*/) {
  return fail(kNoDesktop);
}

LoginItems& Shell::login_items() {
  // One function-local static, built on first call and holding no state, so every Shell that keeps
  // this default shares it.
  static NoLoginItems none;
  return none;
}

SystemPrograms& Shell::programs() {
  static NoPrograms none;
  return none;
}

Updater& Shell::updater() {
  static NoUpdater none;
  return none;
}

MigrationPlatform& Shell::migration() {
  static NoMigration none;
  return none;
}

bool Shell::started_at_login() {
  return false;
}

Result<std::optional<std::filesystem::path>> Shell::pick_folder(const FolderRequest& /*request*/) {
  return fail(kNoDesktop);
}

void Shell::exit(int code) {
  // With no event loop to let go, this ends the process at once; objects with static storage are
  // still destroyed.
  std::exit(code);
}
Status Shell::restart() {
  return fail(kNoDesktop);
}

}  // namespace manager::platform
