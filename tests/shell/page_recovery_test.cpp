// When the page's web process ends: reload, or after three quick ends in a row the notice, and a
// fresh start from its button. Times are made up; nothing sleeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/page_recovery.h"

namespace manager::platform {
namespace {

using namespace std::chrono_literals;
using Clock = PageRecovery::Clock;
using Step = PageRecovery::Step;

constexpr auto kQuick = PageRecovery::kQuickEnd;
constexpr auto kSlow = PageRecovery::kQuickEnd + 1ns;

// One happening, a time after the one before it: the web process ends, or the user presses the
// notice's button.
struct Happening {
  Clock::duration after;
  bool try_again = false;
};
Happening end_after(Clock::duration after) {
  return {after, false};
}
Happening try_again_after(Clock::duration after) {
  return {after, true};
}

// The rule's answer to each end, "R" (reload) or "N" (notice), in one string.
std::string answers(const std::vector<Happening>& happenings) {
  PageRecovery rule;
  // Hours after the launch, as a steady clock may stand anywhere.
  Clock::time_point now = Clock::time_point() + 5h;
  std::string out;
  for (const auto& h : happenings) {
    now += h.after;
    if (h.try_again) {
      rule.try_again(now);
      out += "T";
      continue;
    }
    out += rule.ended(now) == Step::Reload ? "R" : "N";
  }
  return out;
}

TEST(PageRecovery, ReloadsUntilThreeQuickEndsInARowThenShowsTheNoticeAndTryAgainStartsAfresh) {
  struct Case {
    const char* what;
    std::vector<Happening> happenings;
    const char* expected;
  };
  const Case cases[] = {
      {"ends long apart are reloaded for ever",
       {end_after(0s), end_after(kSlow), end_after(1h), end_after(kSlow), end_after(kSlow), end_after(kSlow)},
       "RRRRRR"},
      {"an end at once after launch is not a reload's failure; three reloads ending at once are",
       {end_after(0s), end_after(0s), end_after(0s), end_after(0s)}, "RRRN"},
      {"ends within the quick span of each reload lead to the notice after the third",
       {end_after(1s), end_after(1s), end_after(kQuick), end_after(kQuick)}, "RRRN"},
      {"the notice stays while it is shown, however the process is reported",
       {end_after(0s), end_after(1s), end_after(1s), end_after(1s), end_after(1s), end_after(1h)}, "RRRNNN"},
      {"a slow end between quick ones breaks the row",
       {end_after(0s), end_after(1s), end_after(1s), end_after(kSlow), end_after(1s), end_after(1s),
        end_after(1s)},
       "RRRRRRN"},
      {"trying again is a fresh start: its own load and two reloads may end at once before the notice returns",
       {end_after(0s), end_after(1s), end_after(1s), end_after(1s), try_again_after(1min), end_after(1s),
        end_after(1s), end_after(1s)},
       "RRRNTRRN"},
      {"an end long after trying again is met with a reload and a fresh count",
       {end_after(0s), end_after(1s), end_after(1s), end_after(1s), try_again_after(1min), end_after(kSlow),
        end_after(1s), end_after(1s), end_after(1s)},
       "RRRNTRRRN"},
  };
  for (const auto& c : cases) EXPECT_EQ(answers(c.happenings), c.expected) << c.what;
}

TEST(PageRecovery, CountsTheQuickEndsAndKnowsWhenTheNoticeIsShown) {
  PageRecovery rule;
  Clock::time_point now{};
  EXPECT_EQ(rule.ended(now), Step::Reload);
  EXPECT_EQ(rule.quick_ends(), 0);
  for (int n = 1; n < PageRecovery::kQuickEndsAllowed; ++n) {
    now += 2s;
    EXPECT_EQ(rule.ended(now), Step::Reload);
    EXPECT_EQ(rule.quick_ends(), n);
    EXPECT_FALSE(rule.notice_shown());
  }
  now += 2s;
  EXPECT_EQ(rule.ended(now), Step::ShowNotice);
  EXPECT_EQ(rule.quick_ends(), PageRecovery::kQuickEndsAllowed);
  EXPECT_TRUE(rule.notice_shown());
  rule.try_again(now + 1min);
  EXPECT_FALSE(rule.notice_shown());
  EXPECT_EQ(rule.quick_ends(), 0);
}

}  // namespace
}  // namespace manager::platform
