#include "rt/colour.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>

#include "fixtures/fake_runner.h"
#include "peer/console.h"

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

// What a child process printed on its standard output and standard error,
// both one pipe, while it ran `print`.
std::string PrintedOnAPipe(const std::function<void()>& print) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  std::cout.flush();
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return "<fork failed>";
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    // A pipe is fully buffered, whatever the test's own output was.
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    print();
    std::cout.flush();
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// Labels go through std::cout; the coloured values and the echo of a
// remote command must come out after them, not before.
TEST(OutputOrderTest, LabelsColouredValuesAndRemoteEchoKeepTheirOrderOnAPipe) {
  std::string out = PrintedOnAPipe([] {
    std::cout << "backup peer: ";
    green("[OK]\n");
    std::cout << "remote says: ";
    WriteStdout("hello\n");
    std::cout << "restore: ";
    red("[FAILED]\n");
    std::cout << "state: ";
    yellow("unknown");
    std::cout << "\nremote complains: ";
    WriteStderr("no such unit\n");
  });
  EXPECT_EQ(out, "backup peer: " + BoldOnBlack(kGreen, "[OK]\n") + "remote says: hello\n" +
                     "restore: " + BoldOnBlack(kRed, "[FAILED]\n") + "state: " +
                     BoldOnBlack(kYellow, "unknown") + "\nremote complains: no such unit\n");
}

}  // namespace
}  // namespace nvx
