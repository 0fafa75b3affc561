/*
 * Checks the probe in two ways. The first three tests put a FakeRunner in place through
 * ScopedSystem and compare the command line and the error text, while the last two leave the
 * system alone and run real commands against a loopback port with no listener. In the faked tests
 * the runner is declared before the scope that points to it, so it outlives that scope.
 */
#include "utils/ssh_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system.h"
#include "fixtures/fake_runner.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;
using testing::FakeRunner;

TEST(SshProbeTest, RunsBatchModeSshAsTheUser) {
  FakeRunner runner;
  ScopedSystem scope(System{&runner, nullptr, nullptr, nullptr});
  SshProbe probe = IsSSHAvailable("nvx user", "198.51.100.2", 2222);
  EXPECT_TRUE(probe.available);
  EXPECT_FALSE(probe.error.has_value());
  ASSERT_EQ(runner.requests().size(), 1u);
  // The space in the user name shows the quoting: both the sudo user and the user@host word must
  // each reach the shell as one argument.
  EXPECT_THAT(runner.requests()[0].argv,
              ElementsAre("bash", "-c",
                          "set -o pipefail; sudo -u 'nvx user' ssh -o BatchMode=yes -o "
                          "ConnectTimeout=5 -o ServerAliveInterval=5 -o ServerAliveCountMax=3 -o "
                          "StrictHostKeyChecking=accept-new -p 2222 'nvx user@198.51.100.2' date"));
}

TEST(SshProbeTest, FailureNamesUserHostAndPort) {
  FakeRunner runner;
  // ssh itself exits with 255 when it cannot connect or log in. The expected messages carry that
  // status but not the stderr text.
  runner.On("ssh", 255, "", "Permission denied (publickey).\n");
  ScopedSystem scope(System{&runner, nullptr, nullptr, nullptr});
  SshProbe plain = IsSSHAvailable("nvx", "fd00:1::2", 22);
  EXPECT_FALSE(plain.available);
  ASSERT_TRUE(plain.error.has_value());
  EXPECT_EQ(plain.error->message(), "exit status 255");

  SshProbe user = IsUserHostSSHAvailable("nvx", "fd00:1::2", 22);
  EXPECT_FALSE(user.available);
  ASSERT_TRUE(user.error.has_value());
  EXPECT_EQ(user.error->message(), "access nvx@fd00:1::2:22 exit status 255");
}

TEST(SshProbeTest, CurrentUserIsTheOneRunningUs) {
  FakeRunner runner;
  ScopedSystem scope(System{&runner, nullptr, nullptr, nullptr});
  // The expected sudo user is 'root', which holds only when the process runs as root.
  ASSERT_EQ(::getuid(), 0u) << "tests run as root";
  SshProbe probe = IsHostSSHAvailable("198.51.100.2", 22);
  EXPECT_TRUE(probe.available);
  ASSERT_EQ(runner.command_lines().size(), 1u);
  EXPECT_THAT(runner.command_lines()[0], ::testing::HasSubstr("sudo -u 'root' ssh"));
}

// A loopback port that nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so bind lets the kernel pick a free port and getsockname reads it back. The
  // socket never listens.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(SshProbeTest, RealSshToAClosedPortIsNotAvailable) {
  int port = ClosedPort();
  SshProbe probe = IsUserHostSSHAvailable("root", "127.0.0.1", port);
  EXPECT_FALSE(probe.available);
  ASSERT_TRUE(probe.error.has_value());
  EXPECT_EQ(probe.error->message(), "access root@127.0.0.1:" + std::to_string(port) + " exit status 255");
}

TEST(SshProbeTest, HostTextCannotAddCommands) {
  testing::TempDir dir;
  std::string marker = dir.Join("marker");
  // The quote in the host text would end a single-quoted word, and an unescaped touch would then
  // create the marker file.
  SshProbe probe = IsSSHAvailable("root", "127.0.0.1'; touch " + marker + "; echo '", ClosedPort());
  EXPECT_FALSE(probe.available);
  EXPECT_FALSE(RealFileSystem().Exists(marker));
}

}  // namespace
}  // namespace nvx
