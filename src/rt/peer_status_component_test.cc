// Scripts run on a "peer" that is a throwaway sshd on loopback, through the
// SSH library.
#include <gtest/gtest.h>

#include <regex>

#include "base/paths.h"
#include "base/system.h"
#include "fixtures/fake_runner.h"
#include "fixtures/keepalived_conf.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/sshd_test.h"
#include "fixtures/temp_dir.h"
#include "rt/peer_status.h"

namespace nvx {
namespace {

using testing::ScopedEnv;
using testing::SshdServer;
using testing::TempDir;

// Logs in by password against the loopback sshd. The login string holds an '@', which is what
// makes ShowPeerStatusWithRoleAndUser choose the SSH library over the system's ssh.
class PeerStatusComponentTest : public testing::SshdTest {
 protected:
  std::string Login(const std::string& password) {
    return fmt::format("{}:{}@127.0.0.1:{}", SshdServer::kTestUser, password, port());
  }

  TempDir home_;  // password logins only: no key here
  ScopedEnv home_env_{"HOME", home_.path()};
  TempDir scripts_;
};

TEST_F(PeerStatusComponentTest, LoginRunsTheScriptUnderSudoAndPrintsItsOutput) {
  std::string script =
      scripts_.Write("report", "#!/bin/bash\necho \"argument=$1 user=$(id -un) term=$TERM\"\n");
  ::testing::internal::CaptureStdout();
  // The user argument is ignored on this path, because the login already names one.
  PeerScriptRun run = ShowPeerStatusWithRoleAndUser(Login(SshdServer::kTestPassword), script,
                                                    "slave", "not-used", true);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(run.error) << run.error->message();
  // A prefix test: the argument and the user are fixed, while the value of term is left open.
  EXPECT_EQ(run.out.rfind("argument=slave user=root ", 0), 0u) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(printed, "\n" + run.out + "\n");

  ::testing::internal::CaptureStdout();
  // With an empty argument no word is added to the command, and with print off nothing may reach
  // standard output.
  run = ShowPeerStatusWithRoleAndUser(Login(SshdServer::kTestPassword), script, "", "", false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(run.error);
}

TEST_F(PeerStatusComponentTest, LoginFailuresHideThePassword) {
  // The colon and the '@' inside the password are also the login's separators, so this checks the
  // masking where the split is hardest.
  const std::string wrong = "wr:ong@pass";
  PeerScriptRun run = ShowPeerStatusWithRoleAndUser(Login(wrong), "/bin/true", "", "root", false);
  ASSERT_TRUE(run.error);
  std::string prefix = fmt::format("connect {}:******@127.0.0.1:{}: ", SshdServer::kTestUser, port());
  EXPECT_EQ(run.error->message().rfind(prefix, 0), 0u) << run.error->message();
  EXPECT_EQ(run.error->message().find(wrong), std::string::npos);

  // This time the connection succeeds and the script fails, which must show as the other prefix,
  // with the shell's own complaint behind it.
  std::string missing = scripts_.Join("missing");
  run = ShowPeerStatusWithRoleAndUser(Login(SshdServer::kTestPassword), missing, "", "", false);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message().rfind("retrieve peer status: ", 0), 0u) << run.error->message();
  EXPECT_NE(run.error->message().find("No such file"), std::string::npos) << run.error->message();
}

class PeerDiskUseTest : public testing::SshdTest {
 protected:
  // GetPeerDiskUsePercentage takes the peer's address from GetNodeInfo, so the tool, its answer
  // and a full configuration must all be in place before the SSH part is reached.
  PeerDiskUseTest() {
    ServeFileCommands(runner_, fs_);
    fs_.Put(paths::kInstalledTool, "");
    std::string conf = testing::KeepalivedConf();
    // Points the peer at loopback wherever its address occurs. The loop ends because the
    // replacement does not contain the searched text.
    for (size_t at; (at = conf.find("172.20.0.4")) != std::string::npos;) {
      conf.replace(at, std::string("172.20.0.4").size(), "127.0.0.1");
    }
    fs_.Put(paths::kKeepalivedConf, conf);
    // Needed for GetNodeInfo to succeed; the SSH login itself uses the current user, not this
    // value.
    runner_.On("show-config", 0, "root\n");
    // The library reads the client key through the file seam.
    auto key = RealFileSystem().ReadFile(server().client_home() + "/.ssh/id_rsa");
    if (key) fs_.Put(server().client_home() + "/.ssh/id_rsa", *key, 0600);
  }

  TempDir dir_;
  testing::RootedFileSystem fs_{dir_.path()};
  testing::FakeRunner runner_;
  ScopedSystem system_{{&runner_, &fs_, nullptr, nullptr}};
  ScopedEnv home_{"HOME", server().client_home()};
};

TEST_F(PeerDiskUseTest, ReadsThePeersRootFileSystemUse) {
  Result<std::string> use = GetPeerDiskUsePercentage(port());
  ASSERT_TRUE(use) << use.error().message();
  // The whole string must match, so a heading from df or a trailing line end would fail the test.
  EXPECT_TRUE(std::regex_match(*use, std::regex("[0-9]{1,3}%"))) << *use;
}

TEST_F(PeerDiskUseTest, Failures) {
  // Nothing listens on port 1 of loopback.
  Result<std::string> use = GetPeerDiskUsePercentage(1);
  ASSERT_FALSE(use);
  // The account in the message comes from CurrentUserNameOrRoot, so the test expects to run as
  // root.
  EXPECT_EQ(use.error().message().rfind("GetSshClient failed: ssh root@127.0.0.1:1 failed: ", 0), 0u)
      << use.error().message();

  // The port is good again, so the failure can only come from reading the facts, before a
  // connection is tried.
  ASSERT_TRUE(fs_.Remove(paths::kInstalledTool));
  use = GetPeerDiskUsePercentage(port());
  ASSERT_FALSE(use);
  EXPECT_EQ(use.error().message(), "GetInstallRecord failed: HA environment not deployed");
}

}  // namespace
}  // namespace nvx
