#include "rt/colour.h"

#include <gtest/gtest.h>

#include "fixtures/fake_runner.h"

namespace nvx {
namespace {

using testing::FakeRunner;

TEST(ColourTest, ServiceStateColours) {
  struct Case {
    const char* state;
    const char* want;
  };
  const Case cases[] = {
      {"active", "\x1b[32mactive\x1b[0m"},
      {"inactive", "\x1b[31minactive\x1b[0m"},
      {"failed", "\x1b[31mfailed\x1b[0m"},
      {"activating", "\x1b[33mactivating\x1b[0m"},
      {"", "\x1b[33m\x1b[0m"},
  };
  for (const Case& c : cases) EXPECT_EQ(ColorServiceState(c.state), c.want) << c.state;
}

TEST(ColourTest, GetServiceStatusAsksUnderSudoAndIgnoresTheExitStatus) {
  FakeRunner runner;
  ScopedSystem system({&runner, nullptr, nullptr, nullptr});
  runner.On("is-active", 3, "inactive\n");
  EXPECT_EQ(GetServiceStatus("keepalived"), "\x1b[31minactive\x1b[0m");
  EXPECT_EQ(runner.command_lines(),
            std::vector<std::string>{"sudo bash -c systemctl is-active 'keepalived'"});

  // A name never reaches the shell as more than one word.
  runner.On("is-active", 0, "active\n");
  EXPECT_EQ(GetServiceStatus("x; reboot"), "\x1b[32mactive\x1b[0m");
  EXPECT_EQ(runner.command_lines().back(), "sudo bash -c systemctl is-active 'x; reboot'");
}

TEST(ColourTest, PrintersWriteBoldOnBlackWithoutLineEnd) {
  ::testing::internal::CaptureStdout();
  green("ok");
  red("bad");
  yellow("hm");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\x1b[1;40;32mok\x1b[0m\x1b[1;40;31mbad\x1b[0m\x1b[1;40;33mhm\x1b[0m");
}

}  // namespace
}  // namespace nvx
