/*
 * Checks the exact text a task runner writes, using a string stream and a stepping clock in place
 * of the system's. The runner reads the clock once before and once after a task, so each task
 * reports 1.25 s however long it really took.
 */
#include "banner/task_runner.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/system.h"

namespace nvx::banner {
namespace {

// Every reading of the steady clock is 1.25 s after the one before.
class SteppingClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return {}; }
  std::chrono::steady_clock::time_point Steady() override {
    now_ += std::chrono::milliseconds(1250);
    return now_;
  }
  void Sleep(std::chrono::nanoseconds) override {}

 private:
  std::chrono::steady_clock::time_point now_;
};

class TaskRunnerTest : public ::testing::Test {
 protected:
  SteppingClock clock_;
  // Declared after clock_ and so destroyed before it: the clock outlives the period in which it is
  // installed.
  ScopedSystem system_{{nullptr, nullptr, &clock_, nullptr}};
  std::ostringstream out_;
};

TEST_F(TaskRunnerTest, NumbersTasksAndReportsTheirOutcome) {
  TaskRunner runner(out_, false);
  EXPECT_EQ(runner.idx(), 0);
  int ran = 0;
  EXPECT_TRUE(runner.Run("Check network", [&] {
    ++ran;
    return Ok();
  }));
  Status failed = runner.Run("Configure keepalived", [&] {
    ++ran;
    return Status(Failf("restart keepalived: exit status 1"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "restart keepalived: exit status 1");
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(runner.idx(), 2);
  EXPECT_EQ(out_.str(),
            "\n✓ Task 1: Check network completed, spend: 1.25 s.\n"
            "\nTask 2: Configure keepalived failed, spend: 1.25 s.\n");
}

TEST_F(TaskRunnerTest, SpinnerShowsTheTitleAndIsErasedAfterTheResult) {
  TaskRunner runner(out_, true);
  ASSERT_TRUE(runner.Run("Save config", [] { return Ok(); }));
  std::string text = out_.str();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("\r\033[K\033[32m◴\033[0m Save config", 0), 0u) << text;
  size_t result = text.find("\n✓ Task 1: Save config completed, spend: 1.25 s.\n");
  ASSERT_NE(result, std::string::npos) << text;
  std::string tail = text.substr(result);
  // The erase sequence is four bytes long. More frames may be drawn before it, as the spinner
  // waits in real time.
  EXPECT_EQ(tail.substr(tail.size() - 4), "\r\033[K");
}

}  // namespace
}  // namespace nvx::banner
