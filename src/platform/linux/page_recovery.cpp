#include "platform/linux/page_recovery.h"

namespace manager::platform {

PageRecovery::Step PageRecovery::ended(Clock::time_point now) {
  if (notice_shown_) return Step::ShowNotice;
  // The launch's own load is not a reload: a process that ends soon after start is met with
  // three reloads like any other.
  const bool quick = reloading_ || (reload_loaded_at_ && now - *reload_loaded_at_ <= kQuickEnd);
  quick_ends_ = quick ? quick_ends_ + 1 : 0;
  reload_loaded_at_.reset();
  if (quick_ends_ >= kQuickEndsAllowed) {
    notice_shown_ = true;
    reloading_ = false;
    return Step::ShowNotice;
  }
  reloading_ = true;
  return Step::Reload;
}

bool PageRecovery::loaded(Clock::time_point now) {
  if (!reloading_) return false;
  reloading_ = false;
  reload_loaded_at_ = now;
  return true;
}

void PageRecovery::try_again() {
  notice_shown_ = false;
  quick_ends_ = 0;
  reloading_ = true;
}

}  // namespace manager::platform
