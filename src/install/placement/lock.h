// The placement lock: one holder at a time changes what stands at the top level of a destination,
// and reads installed.json to decide what to change there.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace manager::install {

// The process-wide placement lock. An install holds it from its first rename through its record
// write; an uninstall from reading the records through writing them; the start-up sweep while it
// finishes what a run cut short. Nobody deletes anything large while holding it: what a placement
// set aside is deleted after the lock is released. Not bound to a thread (an install takes it on a
// worker and may release it on another), and never taken on the main thread.
class PlacementLock {
 public:
  // Waits until no one else holds it.
  static PlacementLock acquire();
  // Takes it only when it is free at once; never waits.
  static std::optional<PlacementLock> try_acquire();
  // Takes it, calling `waiting` first when someone else holds it, so that the caller can say why
  // it does not go on.
  static PlacementLock acquire_telling(const std::function<void()>& waiting);

  PlacementLock() = default;
  PlacementLock(PlacementLock&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  PlacementLock& operator=(PlacementLock&& other) noexcept;
  PlacementLock(const PlacementLock&) = delete;
  PlacementLock& operator=(const PlacementLock&) = delete;
  ~PlacementLock() { release(); }
  void release();
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// What an install or uninstall tells the page while another one holds the placement lock.
inline constexpr std::string_view kWaitingForPlacement = "waiting for another install or removal to finish";

// A seam for tests that end the process at a chosen moment. Called with "staged" before a staged
// archive is placed, "placed" after each item is in place, "set-aside" after each item an uninstall
// moves out of the way, "commit" once the record is written and before anything set aside is
// deleted, and "deleting" after each file or folder a deletion removes. The program never sets it.
void set_placement_pause_for_tests(std::function<void(std::string_view point)> pause);
// Calls the seam, when set.
void placement_paused(std::string_view point);

}  // namespace manager::install
