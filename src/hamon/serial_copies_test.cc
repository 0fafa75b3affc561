#include "hamon/serial_copies.h"

#include <gtest/gtest.h>

#include <vector>

namespace nvx::hamon {
namespace {

TEST(SerialCopies, ChangesDuringACopyGiveOneMoreRunAfterIt) {
  SerialCopies copies;
  std::vector<std::function<void()>> tasks;
  auto start_task = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };
  int runs = 0;
  std::function<void()> copy = [&] {
    ++runs;
    // Three changes seen while the first copy runs.
    if (runs == 1) {
      for (int i = 0; i < 3; ++i) copies.Request(start_task, copy);
    }
  };
  copies.Request(start_task, copy);
  ASSERT_EQ(tasks.size(), 1u);
  tasks[0]();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(tasks.size(), 1u);

  // Idle again: the next change starts a task of its own.
  copies.Request(start_task, copy);
  ASSERT_EQ(tasks.size(), 2u);
  tasks[1]();
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace nvx::hamon
