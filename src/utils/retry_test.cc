/*
 * Checks the retry loop without real waiting. A clock that merely records each requested pause
 * replaces the system one, so a test can compare the number of pauses with the number of calls and
 * with the reported outcome.
 */
#include "utils/retry.h"

#include <vector>

#include <gtest/gtest.h>

#include "base/system.h"

namespace nvx {
namespace {

class SleepCounter : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return {}; }
  std::chrono::steady_clock::time_point Steady() override { return {}; }
  // Returns at once; the length of the list is the number of pauses so far.
  void Sleep(std::chrono::nanoseconds d) override { sleeps.push_back(d); }
  std::vector<std::chrono::nanoseconds> sleeps;
};

TEST(RetryFuncTest, AllAttemptsFail) {
  SleepCounter clock;
  ScopedSystem scope(System{nullptr, nullptr, &clock, nullptr});
  int calls = 0;
  RetryOutcome out = RetryFunc(
      [&]() -> Status {
        ++calls;
        EXPECT_EQ(clock.sleeps.size(), static_cast<size_t>(calls));  // slept before each
        return Failf("attempt {} failed", calls);
      },
      std::chrono::milliseconds(500), 3);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(out.failed_attempts, 4);
  ASSERT_TRUE(out.last_error.has_value());
  // Three retries make four attempts, and each error replaces the one before it.
  EXPECT_EQ(out.last_error->message(), "attempt 4 failed");
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::nanoseconds>(4, std::chrono::milliseconds(500)));
}

TEST(RetryFuncTest, StopsAtTheFirstSuccess) {
  SleepCounter clock;
  ScopedSystem scope(System{nullptr, nullptr, &clock, nullptr});
  int calls = 0;
  RetryOutcome out = RetryFunc(
      [&]() -> Status {
        // Calls 1 and 2 fail and call 3 succeeds, which gives two failures and three pauses.
        if (++calls < 3) return Failf("not yet");
        return Ok();
      },
      std::chrono::milliseconds(10), 60);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(out.failed_attempts, 2);
  EXPECT_FALSE(out.last_error.has_value());
  EXPECT_EQ(clock.sleeps.size(), 3u);

  calls = 0;
  // Zero retries still means one attempt; {} is a pause of zero length.
  RetryOutcome first = RetryFunc([&]() -> Status { ++calls; return Ok(); }, {}, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.failed_attempts, 0);
  EXPECT_FALSE(first.last_error.has_value());
}

}  // namespace
}  // namespace nvx
