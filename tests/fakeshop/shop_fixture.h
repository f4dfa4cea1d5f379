// Runs commands through the real dispatcher against an AppState whose shop is a FakeShop: the
// clients trust the fake shop's certificate, their time limits are short, and the shell records
// the events it is given and the addresses it is asked to open.
//
// Link manager_commands, manager_fakeshop and GTest; include after fake_shop.h.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatcher.h"
#include "../support/command_fixture.h"
#include "fake_shop.h"
#include "lib/app_state.h"
#include "lib/runtime.h"
#include "platform/keychain.h"
#include "platform/shell.h"
#include "platform/system_programs.h"

namespace manager::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "manager-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Records every address it is asked to open; opening fails while a failure text is set.
class RecordedPrograms final : public platform::SystemPrograms {
 public:
  Status open(std::string_view address) override {
    std::lock_guard lock(mutex_);
    if (open_failure_) return fail(*open_failure_);
    opened_.emplace_back(address);
    return {};
  }
  Result<std::string> computer_name_output() override {
    std::lock_guard lock(mutex_);
    if (!name_output_) return fail("no name program here");
    return *name_output_;
  }

  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  void fail_opening(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    open_failure_ = std::move(text);
  }
  void set_name_output(std::optional<std::string> output) {
    std::lock_guard lock(mutex_);
    name_output_ = std::move(output);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> open_failure_;
  std::optional<std::string> name_output_;
};

class ShopShell final : public platform::Shell {
 public:
  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  // Steps run at once on the caller's thread: tests have no event loop.
  void run_on_main(std::function<void()> step) override { step(); }
  platform::SystemPrograms& programs() override { return programs_; }

  RecordedPrograms& recorded() { return programs_; }
  std::vector<std::pair<std::string, json::Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Json>> events_;
  RecordedPrograms programs_;
};

// Time limits short enough for tests that wait them out.
struct TestLimits {
  std::chrono::milliseconds api_total{3000};
  std::chrono::milliseconds download_connect{3000};
  std::chrono::milliseconds download_idle{1000};
};

class ShopFixture {
 public:
  explicit ShopFixture(TestLimits limits = {}, Transport transport = Transport::Https)
      : shop_(transport), state_(make_state(shop_.base_url(), limits)) {
    state_->keychain = &keychain_;
  }

  // Calls a command and waits for its answer; an unknown name answers the shell's refusal.
  commands::Answer call(std::string_view name, const json::Json& args = json::Json::object()) {
    return call_command(*state_, shell_, runtime_, name, args);
  }

  FakeShop& shop() { return shop_; }
  AppState& state() { return *state_; }
  ShopShell& shell() { return shell_; }
  RecordedPrograms& programs() { return shell_.recorded(); }
  platform::MemoryKeychain& keychain() { return keychain_; }

  static std::unique_ptr<AppState> make_state(const std::string& base, TestLimits limits) {
    auto api = shop::api_client_config(base, FakeShop::ca_file());
    api.total_timeout = limits.api_total;
    auto download = shop::download_client_config(FakeShop::ca_file());
    download.connect_timeout = limits.download_connect;
    download.read_idle_timeout = limits.download_idle;
    return std::make_unique<AppState>(base, shop::HttpClient(api), shop::HttpClient(download));
  }

 private:
  // First: HOME points into it before anything reads or writes the application folder.
  TempHome home_;
  FakeShop shop_;
  platform::MemoryKeychain keychain_;
  ShopShell shell_;
  std::unique_ptr<AppState> state_;
  // Last, so that its tasks are joined while everything they use still exists.
  Runtime runtime_;
};

}  // namespace manager::testing
