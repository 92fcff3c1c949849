#include "sysio/deadline.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/syscall_faults.h"

namespace {

using testing_support::ArmedFaults;
using testing_support::Fault;
using testing_support::kAnyFd;
using testing_support::syscallFaults;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(ReadSteadyClock, AdvancesWithRealTime) {
  const std::optional<SteadyMs> before = readSteadyClock();
  ASSERT_TRUE(before.has_value());
  ASSERT_GT(before->time_since_epoch().count(), 0);
  usleep(50 * 1000);
  const std::optional<SteadyMs> after = readSteadyClock();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(*after - *before, milliseconds(50));
  EXPECT_LT(*after - *before, milliseconds(10000));
}

TEST(Deadline, ALimitThatIsNotPositiveIsSpentAtOnce) {
  for (const int limit : {0, -1, -5000}) {
    SCOPED_TRACE(limit);
    const Deadline deadline{milliseconds(limit), systemClock()};
    EXPECT_TRUE(deadline.started());
    EXPECT_EQ(deadline.remainingMs(), 0);
    EXPECT_TRUE(deadline.expired());
  }
}

TEST(Deadline, CountsDownFromItsLimitAndStopsAtZero) {
  const Deadline longOne{milliseconds(60000), systemClock()};
  const int left = longOne.remainingMs();
  EXPECT_LE(left, 60000);
  EXPECT_GT(left, 0);  // a minute cannot pass between two lines
  EXPECT_FALSE(longOne.expired());

  constexpr int kLimitMs = 30;
  const Clock::time_point start = Clock::now();
  const Deadline deadline{milliseconds(kLimitMs), systemClock()};
  int last = deadline.remainingMs();
  while (!deadline.expired()) {
    const int now = deadline.remainingMs();
    EXPECT_LE(now, last);  // never grows back
    last = now;
    usleep(1000);
  }
  // Both ends are read to the millisecond: the limit may end up to 1 ms early,
  // never more.
  EXPECT_GE(Clock::now() - start, milliseconds(kLimitMs - 1));
  usleep(5 * 1000);
  EXPECT_EQ(deadline.remainingMs(), 0);  // long past: 0, not negative
}

// Without a clock no limit can be measured: a wait that went on regardless
// could last for ever.
TEST(Deadline, AClockThatCannotBeReadLeavesNothing) {
  ArmedFaults armed;
  syscallFaults.clock = Fault{EINVAL, kAnyFd, 0};
  const Deadline unstarted{milliseconds(60000), systemClock()};
  EXPECT_FALSE(unstarted.started());
  EXPECT_EQ(unstarted.remainingMs(), 0);

  const Deadline started{milliseconds(60000), systemClock()};
  ASSERT_TRUE(started.started());
  syscallFaults.clock = Fault{EINVAL, kAnyFd, 0};
  EXPECT_TRUE(started.expired());
  EXPECT_GT(started.remainingMs(), 0);  // the fault struck once only
}

}  // namespace
