#include "hamon/serial_copies.h"

#include <gtest/gtest.h>

#include <string>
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

TEST(SerialCopies, AWaitingCopyIsKeptWhenAnotherKindOfActionIsAskedFor) {
  SerialCopies copies;
  std::vector<std::function<void()>> tasks;
  auto start_task = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };
  std::vector<std::string> ran;
  auto action = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };
  copies.Request(start_task, [&] {
    ran.push_back("first copy");
    // Asked for while the first copy runs: a copy, a reload, the copy
    // again and the reload again; each kind runs once after it, in the
    // order first asked, with what was asked last.
    copies.Request(start_task, action("copy 1"), 0);
    copies.Request(start_task, action("reload 1"), 1);
    copies.Request(start_task, action("copy 2"), 0);
    copies.Request(start_task, action("reload 2"), 1);
  }, 0);
  ASSERT_EQ(tasks.size(), 1u);
  tasks[0]();
  EXPECT_EQ(ran, (std::vector<std::string>{"first copy", "copy 2", "reload 2"}));
  EXPECT_EQ(tasks.size(), 1u);
}

}  // namespace
}  // namespace nvx::hamon
