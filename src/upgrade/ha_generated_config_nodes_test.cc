// The node operations' commands and their failures, with the command
// runner and the SSH connection replaced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/system.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "upgrade/ha_generated_config_paths.h"
#include "upgrade/local_ha_generated_config_node.h"
#include "upgrade/remote_ha_generated_config_node.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using testing::FakeRunner;
using testing::FakeSshClient;

// Checks the paths, the temporary directory factories and the local and peer node operations by
// the commands they issue. Most tests script an answer for a command with On, call one operation,
// and then compare the error text and the recorded command lines. The local node reaches the fake
// runner through ScopedSystem, while the peer node reaches the fake client through an
// SshClientWrapper. Commands without a scripted answer succeed on the fake client, so a peer test
// scripts just the step that should fail or give output.
TEST(HaGeneratedConfigPathsTest, LiveFilesAtTheirPlacesTheRestInTheDirectory) {
  haGeneratedConfigPaths p = haGeneratedConfigPathsIn("/tmp/pavra2-upgrade.x");
  EXPECT_EQ(p.tempDir, "/tmp/pavra2-upgrade.x");
  EXPECT_EQ(p.checker, "/usr/local/pavra2/bin/pavra2-service-check");
  EXPECT_EQ(p.keepalived, "/etc/keepalived/keepalived.conf");
  EXPECT_EQ(p.stagedChecker, "/tmp/pavra2-upgrade.x/service-check.new");
  EXPECT_EQ(p.stagedConfig, "/tmp/pavra2-upgrade.x/keepalived.conf.new");
  EXPECT_EQ(p.backupChecker, "/tmp/pavra2-upgrade.x/service-check.old");
  EXPECT_EQ(p.backupConfig, "/tmp/pavra2-upgrade.x/keepalived.conf.old");
}

TEST(HaGeneratedConfigPathsTest, LocalDirectoryIsANewPrivateOneInTmpdir) {
  testing::TempDir tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  Result<haGeneratedConfigPaths> first = newLocalHaGeneratedConfigPaths();
  Result<haGeneratedConfigPaths> second = newLocalHaGeneratedConfigPaths();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_THAT(first->tempDir, ::testing::StartsWith(tmp.path() + "/pavra2-upgrade."));
  // Two calls in a row must not share a directory, or one refresh would remove the other's files.
  EXPECT_NE(first->tempDir, second->tempDir);
  Result<FileInfo> info = RealFileSystem().Stat(first->tempDir);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->is_directory());
  // The mask leaves the nine permission bits; 0700 gives access to the owner alone.
  EXPECT_EQ(info->mode & 0777, 0700u);
}

TEST(HaGeneratedConfigPathsTest, LocalDirectoryFailure) {
  // mktemp does not create missing parents, so a TMPDIR that does not exist makes it fail.
  testing::ScopedEnv tmpdir("TMPDIR", "/nonexistent-nvx-dir");
  Result<haGeneratedConfigPaths> made = newLocalHaGeneratedConfigPaths();
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message(), ::testing::StartsWith("create local upgrade temp directory: "));
}

// One scripted mktemp result and what the factory should make of it. Exactly one of want_dir and
// want_error is filled in.
struct PeerDirCase {
  const char* name;
  RemoteRun run;
  std::string want_dir;  // empty: refused with `want_error`
  std::string want_error;
};

class PeerTempDirTest : public ::testing::TestWithParam<PeerDirCase> {};

TEST_P(PeerTempDirTest, TakesOnlyANewDirectoryInTmp) {
  const PeerDirCase& c = GetParam();
  // TMPDIR here has no say over the peer's directory.
  testing::ScopedEnv tmpdir("TMPDIR", "/var/tmp");
  auto client = std::make_shared<FakeSshClient>();
  // The scripted output stands for what the peer printed, and no directory is made.
  client->On("mktemp", c.run);
  SshClientWrapper wrapper = NewSshWrapper(client, false, "nvx", "198.51.100.12", 22);
  Result<haGeneratedConfigPaths> made = newRemoteHaGeneratedConfigPaths(wrapper);
  // As the login user, not under sudo.
  ASSERT_THAT(client->commands(), ElementsAre("bash -c \"mktemp -d /tmp/pavra2-upgrade.XXXXXX\""));
  // An empty want_dir selects the refusal branch, where the whole message is compared.
  if (c.want_dir.empty()) {
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.want_error);
  } else {
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->tempDir, c.want_dir);
    EXPECT_EQ(made->stagedConfig, c.want_dir + "/keepalived.conf.new");
  }
}

// The accepted case ends in a carriage return and newline, which shows that line endings are
// trimmed. The refused ones cover a failed command, another parent, a nested path, a wrong prefix,
// and a warning printed ahead of the path. In the last, the inner newline survives trimming and
// appears as \n in the quoted message.
INSTANTIATE_TEST_SUITE_P(
    Outputs, PeerTempDirTest,
    ::testing::Values(
        PeerDirCase{"Made", FakeSshClient::Exited(0, "/tmp/pavra2-upgrade.Ab12Cd\r\n"),
                    "/tmp/pavra2-upgrade.Ab12Cd", ""},
        PeerDirCase{"Failed", FakeSshClient::Exited(1, "", "mktemp: failed"), "",
                    "create peer upgrade temp directory: exit status 1: mktemp: failed"},
        PeerDirCase{"OtherParent", FakeSshClient::Exited(0, "/var/tmp/pavra2-upgrade.x\n"), "",
                    "unexpected peer upgrade temp directory \"/var/tmp/pavra2-upgrade.x\""},
        PeerDirCase{"Deeper", FakeSshClient::Exited(0, "/tmp/pavra2-upgrade.x/y\n"), "",
                    "unexpected peer upgrade temp directory \"/tmp/pavra2-upgrade.x/y\""},
        PeerDirCase{"OtherName", FakeSshClient::Exited(0, "/tmp/tmp.x\n"), "",
                    "unexpected peer upgrade temp directory \"/tmp/tmp.x\""},
        PeerDirCase{"TwoLines",
                    FakeSshClient::Exited(0, "sudo: a warning\n/tmp/pavra2-upgrade.x\n"), "",
                    "unexpected peer upgrade temp directory "
                    "\"sudo: a warning\\n/tmp/pavra2-upgrade.x\""}),
    [](const ::testing::TestParamInfo<PeerDirCase>& param) { return param.param.name; });

class LocalNodeTest : public ::testing::Test {
 protected:
  FakeRunner runner_;
  // Takes the address of runner_, so it must be declared after it; the node's commands then go to
  // the fake.
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
  LocalHaGeneratedConfigNode node_{haGeneratedConfigPathsIn("/tmp/pavra2-upgrade.x")};
};

TEST_F(LocalNodeTest, ReloadsOnlyARunningKeepalived) {
  // A non-zero is-active means keepalived is not running. That counts as success, and the single
  // recorded command shows that no reload was tried.
  runner_.On("is-active", 3, "");
  EXPECT_TRUE(node_.Reload());
  EXPECT_THAT(runner_.command_lines(), SizeIs(1));

  // The same question now answers 0, so Reload goes on to the systemctl call, whose failure must
  // reach the caller.
  runner_.On("is-active", 0, "");
  runner_.On("systemctl reload keepalived", 1, "Job failed\n");
  Status st = node_.Reload();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("exit status 1"));
}

TEST_F(LocalNodeTest, CommitStopsAtTheFirstInstall) {
  runner_.On("install -m 0710", 1, "install: denied\n");
  Status st = node_.Commit();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("install service-check: "));
  // One element in the list means that the config install was never attempted after the script
  // install failed.
  EXPECT_THAT(runner_.command_lines(),
              ElementsAre(HasSubstr("install -m 0710 '/tmp/pavra2-upgrade.x/service-check.new' "
                                    "'/usr/local/pavra2/bin/pavra2-service-check'")));
}

TEST_F(LocalNodeTest, RollbackRestoresTheConfigAlsoWhenTheScriptFails) {
  // This pattern fits both install commands, so both restores fail and both messages must appear,
  // joined by a newline.
  runner_.On("install -m", 1, "no space\n");
  Status st = node_.Rollback();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("restore service-check: "));
  EXPECT_THAT(st.error().message(), HasSubstr("\nrestore keepalived config: "));
  // Script first, config second, each from its .old backup; the second runs although the first
  // failed.
  EXPECT_THAT(runner_.command_lines(),
              ElementsAre(HasSubstr("install -m 0710 '/tmp/pavra2-upgrade.x/service-check.old'"),
                          HasSubstr("install -m 0600 '/tmp/pavra2-upgrade.x/keepalived.conf.old' "
                                    "'/etc/keepalived/keepalived.conf'")));
}

class PeerNodeTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSshClient> client_ = std::make_shared<FakeSshClient>();
  // Shares client_ with the test, which can script answers and read the calls after the node is
  // built.
  SshClientWrapper wrapper_ = NewSshWrapper(client_, false, "nvx", "198.51.100.12", 22);
  RemoteHaGeneratedConfigNode node_{wrapper_, haGeneratedConfigPathsIn("/tmp/pavra2-upgrade.x")};
};

TEST_F(PeerNodeTest, PrepareStagesPrivatelyThenChecksAndBacksUpInOneCommand) {
  // Fits only the third, chained command, so the two staging calls before it succeed.
  client_->On("sudo 'bash' '-c'", FakeSshClient::Exited(6, "", "(x: Line 3) Unknown keyword"));
  Status st = node_.Prepare({"#!/bin/bash\n", "global_defs {\n}\n"});
  ASSERT_FALSE(st);
  // The chain is one command with one label, so a rejection by the keepalived test is reported
  // under the backup wording too.
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("backup current generated config: "));
  std::vector<FakeSshClient::Call> calls = client_->calls();
  // Two staging calls that carry the file contents as input, then the chained command. The
  // contents never appear on a command line.
  ASSERT_THAT(calls, SizeIs(3));
  EXPECT_THAT(calls[0].command, HasSubstr("/tmp/pavra2-upgrade.x/service-check.new"));
  EXPECT_EQ(calls[0].input, "#!/bin/bash\n");
  EXPECT_THAT(calls[1].command, HasSubstr("/tmp/pavra2-upgrade.x/keepalived.conf.new"));
  EXPECT_EQ(calls[1].input, "global_defs {\n}\n");
  // Syntax check, keepalived test, then the two backups, chained.
  const std::string& line = calls[2].command;
  size_t syntax = line.find("bash -n");
  size_t test = line.find("keepalived -t");
  size_t backup = line.find("cp -pf");
  // npos is the largest size_t, so a missing syntax check or keepalived test already breaks the
  // ordering. A missing backup would satisfy it, hence the separate check.
  EXPECT_TRUE(syntax < test && test < backup && backup != std::string::npos) << line;
}

TEST_F(PeerNodeTest, CommitIsOneCommandThatStopsAtTheFirstFailure) {
  ASSERT_TRUE(node_.Commit());
  // The && keeps the config from being installed when the script install fails, and the exact text
  // pins modes, sources and targets.
  EXPECT_THAT(client_->commands(),
              ElementsAre("sudo bash -c \"install -m 0710 '/tmp/pavra2-upgrade.x/service-check.new' "
                          "'/usr/local/pavra2/bin/pavra2-service-check' && install -m 0600 "
                          "'/tmp/pavra2-upgrade.x/keepalived.conf.new' "
                          "'/etc/keepalived/keepalived.conf'\""));
}

TEST_F(PeerNodeTest, RollbackTriesBothFilesAndJoinsTheFailures) {
  // Both restores meet this answer, so the joined message has one line for each file.
  client_->On("install -m", FakeSshClient::Exited(1, "", "denied"));
  Status st = node_.Rollback();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "restore service-check: exit status 1: denied\n"
            "restore keepalived config: exit status 1: denied");
  // Two separate commands, unlike Commit, because the config must be restored even when the script
  // cannot be.
  EXPECT_THAT(client_->commands(), SizeIs(2));
}

TEST_F(PeerNodeTest, ReloadAndCleanup) {
  ASSERT_TRUE(node_.Reload());
  node_.Cleanup();
  // A shell if whose condition is false exits with 0, so a stopped keepalived is no error. Cleanup
  // returns nothing and is judged by its command alone: it names the four files and then uses
  // rmdir, which removes only an empty directory.
  EXPECT_THAT(client_->commands(),
              ElementsAre("sudo bash -c \"if systemctl is-active --quiet keepalived; then "
                          "systemctl reload keepalived; fi\"",
                          "sudo bash -c \"rm -f -- '/tmp/pavra2-upgrade.x/service-check.new' "
                          "'/tmp/pavra2-upgrade.x/keepalived.conf.new' "
                          "'/tmp/pavra2-upgrade.x/service-check.old' "
                          "'/tmp/pavra2-upgrade.x/keepalived.conf.old' && rmdir -- "
                          "'/tmp/pavra2-upgrade.x'\""));
}

}  // namespace
}  // namespace nvx
