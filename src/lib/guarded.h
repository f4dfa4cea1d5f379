// A value behind its own mutex. Sections are short: lock, copy or change, unlock; nothing waits
// (network, timer, dialog) while holding one.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace manager {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs `fn` with the value under the lock and answers what it answers.
  template <class F>
  decltype(auto) with(F&& fn) {
    const auto lock = take();
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  decltype(auto) with(F&& fn) const {
    const auto lock = take();
    return std::forward<F>(fn)(value_);
  }

  T copy() const {
    const auto lock = take();
    return value_;
  }

  void set(T value) {
    const auto lock = take();
    value_ = std::move(value);
  }

  // Called on a thread that finds the lock taken, just before it waits for it. A seam for tests
  // that must know a section has reached the lock before they let the section holding it go on
  // (no clock tells that). May be set or cleared at any time, from any thread.
  void on_wait(std::function<void()> probe) {
    std::lock_guard lock(probe_mutex_);
    on_wait_ = std::move(probe);
  }

 private:
  std::unique_lock<std::mutex> take() const {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      call_probe();
      lock.lock();
    }
    return lock;
  }

  // Only on the path that waits anyway, so a section that finds the lock free pays nothing for it.
  void call_probe() const {
    std::function<void()> call;
    {
      std::lock_guard lock(probe_mutex_);
      call = on_wait_;
    }
    if (call) call();
  }

  mutable std::mutex mutex_;
  mutable std::mutex probe_mutex_;
  std::function<void()> on_wait_;
  T value_{};
};

}  // namespace manager
