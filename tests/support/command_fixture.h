// Runs commands through the real dispatcher against a real AppState in a fresh HOME, with a shell
// that records what it is asked.
#pragma once

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatcher.h"
#include "lib/app_state.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/startup.h"
#include "paths/paths.h"
#include "platform/keychain.h"
#include "platform/migration.h"
#include "platform/shell.h"
#include "platform/system_programs.h"
#include "platform/updater.h"
#include "temp_home.h"

namespace manager::testing {

// Records every address it is asked to open; opening fails while a failure text is set. The
// computer's name is what `set_name_output` says (none: the name program fails).
class RecordingPrograms : public platform::SystemPrograms {
 public:
  Status open(std::string_view address) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(address);
    if (open_failure_) return fail(*open_failure_);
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
  std::optional<std::string> name_output_ = std::string("Test Computer\n");
};

class RecordingShell : public platform::Shell {
 public:
  // Called with every event as it is emitted, on the emitting thread (tests use it to act at a
  // chosen moment, such as cancelling when unpacking begins).
  std::function<void(std::string_view, const json::Json&)> on_emit;

  platform::SystemPrograms& programs() override { return programs_; }
  RecordingPrograms& recorded() { return programs_; }

  // The move's Windows-only steps: a test's own, else the headless shell's refusals.
  platform::MigrationPlatform* migration_platform = nullptr;
  platform::MigrationPlatform& migration() override {
    return migration_platform != nullptr ? *migration_platform : Shell::migration();
  }
  // The self-updater: a test's own, else the headless shell's.
  platform::Updater* updater_service = nullptr;
  platform::Updater& updater() override { return updater_service != nullptr ? *updater_service : Shell::updater(); }

  void emit(std::string_view event, const json::Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
    }
    if (on_emit) on_emit(event, payload);
  }
  // Steps run at once on the caller's thread: tests have no event loop.
  void run_on_main(std::function<void()> step) override { step(); }

  Result<std::optional<std::filesystem::path>> pick_folder(const platform::FolderRequest& request) override {
    std::lock_guard lock(mutex_);
    picker_requests_.push_back(request);
    return picked_;
  }

  std::vector<std::pair<std::string, json::Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<platform::FolderRequest> picker_requests() const {
    std::lock_guard lock(mutex_);
    return picker_requests_;
  }
  // What the folder picker answers next; none means it was closed.
  void answer_picker(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(mutex_);
    picked_ = std::move(folder);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Json>> events_;
  std::vector<platform::FolderRequest> picker_requests_;
  std::optional<std::filesystem::path> picked_;
  RecordingPrograms programs_;
};

// Calls a command through the real dispatcher and waits for its answer; an unknown name answers
// the shell's refusal.
inline commands::Answer call_command(AppState& state, platform::Shell& shell, Runtime& runtime, std::string_view name,
                                     const json::Json& args) {
  std::promise<commands::Answer> answered;
  auto answer = answered.get_future();
  commands::Context context{state, shell, runtime};
  if (!commands::dispatch_command(context, name, args,
                                  [&answered](commands::Answer a) { answered.set_value(std::move(a)); })) {
    return {false, json::Json(commands::command_not_found_text(name))};
  }
  return answer.get();
}

class CommandFixture {
 public:
  // The shop's address is a closed port on the loopback: nothing a test does reaches a real host.
  CommandFixture() : CommandFixture(startup::Options{"https://127.0.0.1:9", std::nullopt}) {}
  explicit CommandFixture(const startup::Options& options) : state_(startup::build_app_state(options, keychain_)) {
    log::install_file_logger(paths::log_file_path());
  }
  ~CommandFixture() { log::shutdown(); }

  // The messages of manager.log so far, without seconds and level.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    const std::string text = slurp(paths::log_file_path());
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = text.substr(start, nl - start);
      messages.push_back(line.substr(line.find(' ') + 7));
    }
    return messages;
  }

  // Calls a command and waits for its answer; an unknown name answers the shell's refusal.
  commands::Answer call(std::string_view name, const json::Json& args = json::Json::object()) {
    return call_command(*state_, shell_, runtime_, name, args);
  }

  AppState& state() { return *state_; }
  RecordingShell& shell() { return shell_; }
  TempHome& home() { return home_; }
  Runtime& runtime() { return runtime_; }
  // Replaces the state (for a state whose clients have their own time limits).
  void set_state(std::unique_ptr<AppState> state) {
    state_ = std::move(state);
    state_->keychain = &keychain_;
  }

 private:
  TempHome home_;
  platform::MemoryKeychain keychain_;
  RecordingShell shell_;
  std::unique_ptr<AppState> state_;
  // Last, so that its tasks are joined while everything they use still exists.
  Runtime runtime_;
};

}  // namespace manager::testing
