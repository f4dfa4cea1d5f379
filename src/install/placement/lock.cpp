/*
 * Keeps one process-wide gate, a flag guarded by a mutex and a condition variable, that every
 * PlacementLock takes and gives back. acquire waits until the flag is clear, try_acquire sets it
 * only if it is clear already, and release clears it and wakes one waiter. A PlacementLock only
 * records whether it owns the flag, so moves hand that over and the destructor gives it back.
 */
#include "install/placement/lock.h"

#include <condition_variable>
#include <mutex>

namespace manager::install {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable free;
  bool held = false;
};

Gate& gate() {
  static Gate g;
  return g;
}

std::function<void(std::string_view)>& pause_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

PlacementLock PlacementLock::acquire() {
  return acquire_telling({});
}

PlacementLock PlacementLock::acquire_telling(const std::function<void()>& waiting) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  if (g.held && waiting) {
    // Told without the gate's mutex: the caller emits an event, which must not hold up a release.
    lock.unlock();
    waiting();
    lock.lock();
  }
  // The flag is checked again after the callback, since the holder may have released it in the
  // meantime.
  g.free.wait(lock, [&] { return !g.held; });
  g.held = true;
  PlacementLock taken;
  taken.held_ = true;
  return taken;
}

std::optional<PlacementLock> PlacementLock::try_acquire() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.held) return std::nullopt;
  g.held = true;
  PlacementLock taken;
  taken.held_ = true;
  return taken;
}

PlacementLock& PlacementLock::operator=(PlacementLock&& other) noexcept {
  if (this != &other) {
    // Gives back whatever this one held before taking the other's, so the gate is not left set
    // with no owner.
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void PlacementLock::release() {
  if (!held_) return;
  held_ = false;
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.held = false;
  }
  g.free.notify_one();
}

void set_placement_pause_for_tests(std::function<void(std::string_view point)> pause) {
  pause_hook() = std::move(pause);
}

void placement_paused(std::string_view point) {
  if (pause_hook()) pause_hook()(point);
}

}  // namespace manager::install
