#include "platform/linux/page_recovery.h"

namespace manager::platform {

PageRecovery::Step PageRecovery::ended(Clock::time_point now) {
  if (notice_shown_) return Step::ShowNotice;
  // The launch's own load is not a reload: a process that ends soon after start is met with
  // three reloads like any other.
  const bool quick = reloaded_at_ && now - *reloaded_at_ <= kQuickEnd;
  quick_ends_ = quick ? quick_ends_ + 1 : 0;
  if (quick_ends_ >= kQuickEndsAllowed) {
    notice_shown_ = true;
    reloaded_at_.reset();
    return Step::ShowNotice;
  }
  reloaded_at_ = now;
  return Step::Reload;
}

void PageRecovery::try_again(Clock::time_point now) {
  notice_shown_ = false;
  quick_ends_ = 0;
  reloaded_at_ = now;
}

}  // namespace manager::platform
