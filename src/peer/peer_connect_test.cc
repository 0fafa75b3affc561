/*
 * Checks both ways of opening a connection without a real peer. In the password-less cases a fake
 * command runner answers in place of the ssh program, so the probe's command line can be
 * inspected. The password cases dial a loopback port that refuses them and examine the error text.
 * HOME points at a temporary directory throughout, which keeps lookups under ~/.ssh away from the
 * real user's files.
 */
#include "peer/peer_connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "base/system.h"
#include "fixtures/fake_runner.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeRunner;
using testing::ScopedEnv;
using testing::TempDir;

std::string Me() { return ::getpwuid(::getuid())->pw_name; }

class GetSshWrapperTest : public ::testing::Test {
 protected:
  // Declaration order matters: members are destroyed in reverse, so runner_ outlives system_,
  // which was given its address, and home_dir_ outlives home_.
  FakeRunner runner_;
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
  TempDir home_dir_;
  ScopedEnv home_{"HOME", home_dir_.path()};
};

TEST_F(GetSshWrapperTest, WithoutPasswordAWorkingKeyLoginGivesPasswordlessMode) {
  Result<SshClientWrapper> wrapper = getSshWrapper("", "[fd00::2]", 2222);
  ASSERT_TRUE(wrapper) << wrapper.error().message();
  EXPECT_TRUE(wrapper->pwless());
  EXPECT_EQ(wrapper->sc(), nullptr);
  // One bracketed host yields two targets, because scp would take the first bare colon as the end
  // of the host.
  EXPECT_EQ(wrapper->sshRemote(), Me() + "@fd00::2");
  EXPECT_EQ(wrapper->scpRemote(), Me() + "@[fd00::2]");
  EXPECT_EQ(wrapper->port(), 2222);
  EXPECT_EQ(wrapper->execUser(), Me());
  // The probe logs in by key as this user, to the bare address.
  ASSERT_EQ(runner_.command_lines().size(), 1u);
  EXPECT_THAT(runner_.command_lines()[0], HasSubstr("BatchMode=yes"));
  EXPECT_THAT(runner_.command_lines()[0], HasSubstr("-p 2222 '" + Me() + "@fd00::2' date"));
}

TEST_F(GetSshWrapperTest, WithoutPasswordAFailedProbeExplainsTheWayOut) {
  runner_.On("BatchMode", 255, "", "Permission denied (publickey).\n");
  Result<SshClientWrapper> wrapper = getSshWrapper("", "10.0.0.2", 22);
  ASSERT_FALSE(wrapper);
  EXPECT_EQ(wrapper.error().message(),
            "peer 10.0.0.2 is not accessible via SSH pubkey: exit status 255\n"
            " use -peerpass to specify SSH password of peer node.\n"
            " Or, setup passwordless login with: ssh-copy-id 10.0.0.2\n ");
}

TEST_F(GetSshWrapperTest, WithPasswordAFailedLoginNeverShowsThePassword) {
  // Nothing listens on port 1 of loopback: refused at once.
  Result<SshClientWrapper> wrapper = getSshWrapper("pa:ss@1", "127.0.0.1", 1);
  ASSERT_FALSE(wrapper);
  EXPECT_THAT(wrapper.error().message(),
              StartsWith("SSH login failed: ssh " + Me() + "@127.0.0.1:1 failed: connect"));
  // The password holds both separators, ":" and "@", so a login cut at the wrong one would leak a
  // piece here.
  EXPECT_THAT(wrapper.error().message(), Not(HasSubstr("pa:ss")));
  EXPECT_TRUE(runner_.requests().empty());
}

TEST(GetSshClientTest, FailureShowsTheLoginWithItsPasswordMasked) {
  TempDir home_dir;
  ScopedEnv home("HOME", home_dir.path());
  // The password "1" also occurs in the address and as the port, so only masking by position gives
  // the expected text.
  Result<SshClientPtr> client = getSshClient("admin", "::1", "1", 1);
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().message(),
              StartsWith("connect admin:******@[::1]:1: ssh admin@[::1]:1 failed: connect"));
}

}  // namespace
}  // namespace nvx
