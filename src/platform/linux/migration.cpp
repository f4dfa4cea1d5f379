// The move from the older Manager on this system: there is no PowerShell, no uninstall registry
// and no older Manager here, so each Windows step answers its fixed refusal and starts nothing.
#include "platform/migration.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "lib/files.h"
#include "platform/linux/services.h"

namespace manager::platform {
namespace {

class LinuxMigration final : public MigrationPlatform {
 public:
  Status run_powershell(const std::string& /*command*/) override { return fail(std::string(kWindowsOnly)); }
  std::vector<std::string> installed_apps() override { return {}; }
  Result<AppProof> prove_app(std::string_view /*app*/) override { return fail(std::string(kInstallationMissing)); }
  Result<std::string> own_program() override {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(files::errno_text(ec.value()));
    return path.string();
  }
};

}  // namespace

std::unique_ptr<MigrationPlatform> make_migration_platform() {
  return std::make_unique<LinuxMigration>();
}

}  // namespace manager::platform
