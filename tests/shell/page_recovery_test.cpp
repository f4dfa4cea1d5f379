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

// One happening, a time after the one before it: the web process ends ("E"), the page finishes
// loading ("L"), or the user presses the notice's button ("T").
struct Happening {
  char what;
  Clock::duration after;
};
Happening end_after(Clock::duration after) {
  return {'E', after};
}
Happening loaded_after(Clock::duration after) {
  return {'L', after};
}
Happening try_again_after(Clock::duration after) {
  return {'T', after};
}

// The rule's answers in one string: "R" (reload) or "N" (notice) for an end, "l" for a load that
// was a reload's and "-" for one that was not, "T" for trying again.
std::string answers(const std::vector<Happening>& happenings) {
  PageRecovery rule;
  // Hours after the launch, as a steady clock may stand anywhere.
  Clock::time_point now = Clock::time_point() + 5h;
  std::string out;
  for (const auto& h : happenings) {
    now += h.after;
    if (h.what == 'T') {
      rule.try_again();
      out += "T";
    } else if (h.what == 'L') {
      out += rule.loaded(now) ? "l" : "-";
    } else {
      out += rule.ended(now) == Step::Reload ? "R" : "N";
    }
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
      {"ends long after each reload has loaded are reloaded for ever",
       {loaded_after(0s), end_after(1h), loaded_after(1s), end_after(kSlow), loaded_after(1s), end_after(1h),
        loaded_after(1s), end_after(kSlow)},
       "-RlRlRlR"},
      {"an end at once after launch is not a reload's failure; three reloads ending at once are",
       {loaded_after(1s), end_after(0s), loaded_after(1s), end_after(0s), loaded_after(1s), end_after(0s),
        loaded_after(1s), end_after(0s)},
       "-RlRlRlN"},
      {"an end within the quick span after a reload has loaded counts, to the last instant",
       {end_after(0s), loaded_after(1s), end_after(kQuick), loaded_after(1s), end_after(kQuick), loaded_after(1s),
        end_after(kQuick)},
       "RlRlRlN"},
      {"ends while each reload is still loading count, however long the loading takes",
       {end_after(0s), end_after(1h), end_after(1h), end_after(1h)},
       "RRRN"},
      {"the notice stays while it is shown, and a late load changes nothing",
       {end_after(0s), end_after(1s), end_after(1s), end_after(1s), loaded_after(1s), end_after(1s), end_after(1h)},
       "RRRN-NN"},
      {"a slow end between quick ones breaks the row",
       {end_after(0s), loaded_after(1s), end_after(1s), loaded_after(1s), end_after(1s), loaded_after(1s),
        end_after(kSlow), loaded_after(1s), end_after(1s), loaded_after(1s), end_after(1s), loaded_after(1s),
        end_after(1s)},
       "RlRlRlRlRlRlN"},
      {"trying again is a fresh start: its own load and two reloads may end at once before the notice returns",
       {end_after(0s), end_after(1s), end_after(1s), end_after(1s), try_again_after(1min), end_after(1s),
        loaded_after(1s), end_after(1s), loaded_after(1s), end_after(1s)},
       "RRRNTRlRlN"},
      {"trying again that loads and lasts is met with a reload and a fresh count",
       {end_after(0s), end_after(1s), end_after(1s), end_after(1s), try_again_after(1min), loaded_after(1s),
        end_after(kSlow), end_after(1s), end_after(1s), end_after(1s)},
       "RRRNTlRRRN"},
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
  rule.try_again();
  EXPECT_FALSE(rule.notice_shown());
  EXPECT_EQ(rule.quick_ends(), 0);
}

}  // namespace
}  // namespace manager::platform
