// A shell that records what the desktop code asks of it and answers as a test sets it up. Steps
// posted to the main thread wait in a queue until the test runs them.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "platform/system_programs.h"

namespace manager::testing {

// Each mutating call appends its name to log and applies its state change under one mutex, then
// always reports success.
class RecordingWindow final : public platform::Window {
 public:
  Status show() override {
    // show sets visible to shows_work, so with shows_work false the call is logged yet is_visible
    // stays false.
    return record("show", [&] { visible = shows_work; });
  }
  Status hide() override {
    return record("hide", [&] { visible = false; });
  }
  Status minimise() override {
    return record("minimise", [&] { minimised = true; });
  }
  Status unminimise() override {
    return record("unminimise", [&] { minimised = false; });
  }
  Status focus() override {
    return record("focus", [] {});
  }
  // Read under the mutex record holds, so a state change and its log entry are seen together.
  Result<bool> is_visible() override {
    std::lock_guard lock(mutex);
    return visible;
  }
  Result<bool> is_minimised() override {
    std::lock_guard lock(mutex);
    return minimised;
  }
  Status set_min_size(platform::LogicalSize size) override {
    return record(fmt_size("min_size", size.width, size.height), [] {});
  }
  Status set_size(platform::LogicalSize size) override {
    return record(fmt_size("size", size.width, size.height), [] {});
  }
  Status set_position(platform::PhysicalPosition p) override {
    return record("position " + std::to_string(p.x) + "," + std::to_string(p.y), [] {});
  }
  // Answered without the lock; a test resets monitor to report none.
  Result<std::optional<platform::Monitor>> current_monitor() override { return monitor; }

  // Returns a copy, so a test can slice and compare it without holding the lock.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return log;
  }

  std::mutex mutex;
  std::vector<std::string> log;
  bool visible = false;
  bool minimised = false;
  // A window that never appears, as a broken compositor would leave it.
  bool shows_work = true;
  // At 1920x1080 and scale 1 the desktop code places the window at 1560x960, position 180,60.
  std::optional<platform::Monitor> monitor = platform::Monitor{1920, 1080, 0, 0, 1.0};

 private:
  // Truncates to int, so a size of 1560.0 logs as "1560".
  static std::string fmt_size(const char* what, double w, double h) {
    return std::string(what) + " " + std::to_string(static_cast<int>(w)) + "x" + std::to_string(static_cast<int>(h));
  }
  template <class F>
  Status record(std::string call, F change) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(call));
    change();
    return {};
  }
};

class FakePrograms final : public platform::SystemPrograms {
 public:
  Status open(std::string_view address) override {
    opened.emplace_back(address);
    return {};
  }
  // Answers name as set; the default carries a trailing newline for computer_name to trim.
  Result<std::string> computer_name_output() override { return name; }
  std::vector<std::string> opened;
  Result<std::string> name = std::string("Test Mac\n");
};

class RecordingShell final : public platform::Shell {
 public:
  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), payload);
  }
  // Only queues; nothing runs until run_steps.
  void run_on_main(std::function<void()> step) override {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  // Runs the steps queued so far, as the main loop would.
  std::size_t run_steps() {
    // The queue is swapped out under the lock and run outside it, so a step that posts another
    // does not block on mutex_, and that new step waits for the next call; the count is of steps
    // run this round.
    std::deque<std::function<void()>> steps;
    {
      std::lock_guard lock(mutex_);
      steps.swap(steps_);
    }
    for (auto& s : steps) s();
    return steps.size();
  }
  // nullptr unless the label is "main" and has_window is set.
  platform::Window* window(std::string_view label) override { return label == "main" && has_window ? &main : nullptr; }
  bool has_tray(std::string_view id) override { return trays.count(std::string(id)) > 0; }
  // With tray_error set, fails with that message and records no tray.
  Status add_tray(const platform::TrayDefinition& definition) override {
    if (tray_error) return fail(*tray_error);
    added_tray = definition;
    trays[definition.id] = true;
    return {};
  }
  // Also adds an id never passed to add_tray, so has_tray then answers true for it.
  Status set_tray_visible(std::string_view id, bool visible) override {
    trays[std::string(id)] = visible;
    return {};
  }
  platform::SystemPrograms& programs() override { return programs_; }
  // Records the code only; the test process keeps running.
  void exit(int code) override { exit_code = code; }

  RecordingWindow main;
  bool has_window = true;
  std::optional<std::string> tray_error;
  std::optional<platform::TrayDefinition> added_tray;
  std::map<std::string, bool> trays;
  std::optional<int> exit_code;
  std::vector<std::pair<std::string, json::Json>> events;
  FakePrograms programs_;

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> steps_;
};

}  // namespace manager::testing
