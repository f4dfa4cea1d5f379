// The older Manager's system for the move's tests: records every PowerShell text it is given and
// answers what the test set (installed apps, proofs, the running program's path).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/migration.h"

namespace manager::testing {

class RecordingMigration final : public platform::MigrationPlatform {
 public:
  // Decides each PowerShell run; empty: every run succeeds.
  std::function<Status(const std::string& command)> powershell;
  // Called before each proof is answered (a test may change a proof between the two passes).
  std::function<void(std::string_view app)> on_prove;

  Status run_powershell(const std::string& command) override {
    std::function<Status(const std::string&)> decide;
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
      decide = powershell;
    }
    return decide ? decide(command) : Status{};
  }
  std::vector<std::string> installed_apps() override {
    std::lock_guard lock(mutex_);
    return apps_;
  }
  Result<platform::AppProof> prove_app(std::string_view app) override {
    if (on_prove) on_prove(app);
    std::lock_guard lock(mutex_);
    const auto it = proofs_.find(std::string(app));
    if (it == proofs_.end()) return fail(std::string(platform::kInstallationMissing));
    return it->second;
  }
  Result<std::string> own_program() override { return own_; }

  void set_apps(std::vector<std::string> apps) {
    std::lock_guard lock(mutex_);
    apps_ = std::move(apps);
  }
  void set_proof(const std::string& app, platform::AppProof proof) {
    std::lock_guard lock(mutex_);
    proofs_[app] = std::move(proof);
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  // Where the running Manager's program is, as the Windows Manager would see it.
  std::string own_ = "C:\\Users\\o'Neil\\AppData\\Local\\DarodeVev Manager\\DarodeVev Manager.exe";

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<std::string> apps_;
  std::map<std::string, platform::AppProof> proofs_;
};

}  // namespace manager::testing
