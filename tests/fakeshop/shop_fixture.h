// Runs commands through the real dispatcher against an AppState whose shop is a FakeShop: the
// clients trust the fake shop's certificate, their time limits are the test's, and the shell
// records the events it is given and the addresses it is asked to open.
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

#include "../support/command_fixture.h"
#include "commands/dispatcher.h"
#include "fake_shop.h"
#include "lib/app_state.h"
#include "lib/runtime.h"
#include "platform/keychain.h"
#include "platform/shell.h"
#include "platform/system_programs.h"

namespace manager::testing {

// A limit that only guards against a test hanging: far beyond what any machine, however loaded,
// takes to answer on the loopback.
inline constexpr std::chrono::milliseconds kNeverArrives = std::chrono::seconds(90);

// The clients' time limits. A test that must see one fire shortens it and points it at a server
// that stays silent for certain; every other limit stays a "never arrives" guard.
struct TestLimits {
  std::chrono::milliseconds api_total = kNeverArrives;
  std::chrono::milliseconds download_connect = kNeverArrives;
  std::chrono::milliseconds download_idle = kNeverArrives;
};

// Which of the shop's listeners is the Manager's shop address.
enum class Listener {
  Main,
  // The resetting listener (FakeShop::raw_base_url), answering only what it is given per path.
  Resetting,
};

class ShopFixture {
 public:
  explicit ShopFixture(TestLimits limits = {}, Transport transport = Transport::Https,
                       Listener listener = Listener::Main)
      : shop_(transport),
        state_(make_state(listener == Listener::Main ? shop_.base_url() : shop_.raw_base_url(), limits)) {
    state_->keychain = &keychain_;
  }

  // Calls a command and waits for its answer; an unknown name answers the shell's refusal.
  commands::Answer call(std::string_view name, const json::Json& args = json::Json::object()) {
    return call_command(*state_, shell_, runtime_, name, args);
  }

  FakeShop& shop() { return shop_; }
  AppState& state() { return *state_; }
  RecordingShell& shell() { return shell_; }
  Runtime& runtime() { return runtime_; }
  RecordingPrograms& programs() { return shell_.recorded(); }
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
  RecordingShell shell_;
  std::unique_ptr<AppState> state_;
  // Last, so that its tasks are joined while everything they use still exists.
  Runtime runtime_;
};

}  // namespace manager::testing
