// When the page's web process ends, the window loads the page again; this is the rule that
// decides whether it does, kept apart from GTK so that it is tested without a window.
//
// A process that ends long after the page came back (a crash while playing a clip, a memory
// limit after hours) is met with a reload every time. One that ends again while each reload is
// loading or soon after it has loaded would load the page for ever and draw nothing: after three
// such ends in a row the window shows a notice instead, with a button that tries again from a
// fresh count.
//
// Times come from the caller (the monotonic clock in the window, a made-up one in tests). Main
// thread only, like the window that asks it.
#pragma once

#include <chrono>
#include <optional>

namespace manager::platform {

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Step { Reload, ShowNotice };

  // An end this soon after a reload has loaded counts as the reload's failure, as does an end
  // while it is still loading, however long that takes on a loaded machine.
  static constexpr Clock::duration kQuickEnd = std::chrono::seconds(20);
  // Quick ends in a row that bring the notice: the end that reaches this count is met with the
  // notice instead of a reload, so the two quick ends before it are each met with a reload.
  static constexpr int kQuickEndsAllowed = 3;

  // The web process ended at `now`. Answers Reload when the page is to be loaded again at once,
  // or ShowNotice when it is not loaded again until try_again. While the notice is shown the
  // answer stays ShowNotice.
  Step ended(Clock::time_point now);

  // The page finished loading at `now`. Answers whether that was a reload (the launch's own load
  // is not one).
  bool loaded(Clock::time_point now);

  // The user asked from the notice to try again: the page is loaded again and the count of quick
  // ends starts afresh.
  void try_again();

  // Quick ends in a row so far.
  int quick_ends() const { return quick_ends_; }
  bool notice_shown() const { return notice_shown_; }

 private:
  bool reloading_ = false;  // a reload is loading
  std::optional<Clock::time_point> reload_loaded_at_;
  int quick_ends_ = 0;
  bool notice_shown_ = false;
};

}  // namespace manager::platform
