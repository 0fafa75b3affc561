// The wrapper's operations over both transports against a throwaway sshd:
// the library connection and the system ssh/scp (password-less mode).
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "base/system.h"
#include "fixtures/silent_listener.h"
#include "fixtures/sshd_test.h"
#include "fixtures/temp_dir.h"
#include "peer/peer_connect.h"
#include "peer/ssh_wrapper.h"
#include "utils/ssh_options.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScopedEnv;
using testing::SshdServer;
using testing::TempDir;

using testing::Transport;

struct Owner {
  mode_t mode;
  uid_t uid;
  gid_t gid = 0;
};

Owner StatOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

std::vector<std::string> Names(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

class SshWrapperTest : public testing::SshdTestWithParam<Transport> {
 protected:
  void SetUp() override {
    SshdTestWithParam::SetUp();
    if (HasFatalFailure()) return;
    home_.emplace("HOME", server().client_home());
    path_.emplace("PATH", server().client_bin() + ":" + std::getenv("PATH"));
    tmpdir_.emplace("TMPDIR", local_tmp_.path());
    SshClientPtr client;
    if (GetParam() == Transport::kLibrary) {
      Result<SshClientPtr> opened = getSshClient(SshdServer::kTestUser, "127.0.0.1", "", port());
      ASSERT_TRUE(opened) << opened.error().message();
      client = *opened;
    }
    wrapper_ = NewSshWrapper(client, client == nullptr, SshdServer::kTestUser, "127.0.0.1", port());
    account_ = ::getpwnam(SshdServer::kTestUser)->pw_uid;
  }
  void TearDown() override { EXPECT_TRUE(wrapper_.Close()); }

  std::string PeerPath(const std::string& name) { return server().peer_dir() + "/" + name; }
  std::string Read(const std::string& path) {
    Result<std::string> text = RealFileSystem().ReadFile(path);
    return text ? *text : "<" + text.error().message() + ">";
  }
  // What a command printed, without the carriage returns of a forced
  // terminal.
  static std::string Lines(std::string text) {
    std::erase(text, '\r');
    return text;
  }
  // Other tests may be copying at the same time: a staging file of ours
  // is one that holds our content.
  void ExpectNoStagingLeft(const std::string& content) {
    for (const std::string& name : Names("/tmp", "scpTmpFile")) {
      EXPECT_NE(Read("/tmp/" + name), content) << "/tmp/" << name << " left behind";
    }
    EXPECT_TRUE(Names(local_tmp_.path(), "").size() == 2)  // . and ..
        << "local temporary files left behind";
  }
  // Content no other test writes.
  static std::string Unique(const std::string& text) {
    return text + fmt::format("{:x}\n", std::chrono::steady_clock::now().time_since_epoch().count());
  }

  TempDir local_tmp_;
  std::optional<ScopedEnv> home_, path_, tmpdir_;
  SshClientWrapper wrapper_;
  uid_t account_ = 0;
};

TEST_P(SshWrapperTest, CommandsRunUnderSudoOrAsTheLoginUser) {
  SshOutput as_root = wrapper_.GetOutput("id -un");
  ASSERT_FALSE(as_root.error) << as_root.error->message();
  EXPECT_EQ(Lines(as_root.output), "root\n");
  SshOutput as_user = wrapper_.GetOutputWithSudo("id -un", false, false);
  ASSERT_FALSE(as_user.error) << as_user.error->message();
  EXPECT_EQ(Lines(as_user.output), "nvxtest\n");
}

TEST_P(SshWrapperTest, FailingCommandReportsItsExitStatus) {
  Status failed = wrapper_.RunCmdEx("exit 4");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("exit status 4"));
  EXPECT_FALSE(wrapper_.RunRemotely("test", {"-e", "/nonexistent"}));
  EXPECT_TRUE(wrapper_.RunRemotely("test", {"-d", "/tmp"}));
}

TEST_P(SshWrapperTest, WriteToPeerLeavesARootFileOf0644AndNoTemporaryFiles) {
  std::string target = PeerPath("written file.conf");
  // Was the login user's and private before.
  ASSERT_TRUE(RealFileSystem().WriteFile(target, "old\n", 0600));
  ASSERT_EQ(::chown(target.c_str(), account_, static_cast<gid_t>(-1)), 0);
  std::string content = Unique("key = value\nsecond line: ");
  ASSERT_TRUE(wrapper_.WriteToPeer(content, target));
  EXPECT_EQ(Read(target), content);
  Owner owner = StatOf(target);
  EXPECT_EQ(owner.mode, 0644);
  EXPECT_EQ(owner.uid, 0u);
  EXPECT_EQ(owner.gid, 0u);
  ExpectNoStagingLeft(content);
}

TEST_P(SshWrapperTest, ScpToPeerCopiesALocalFileAsARootFileOf0644) {
  std::string content = Unique(std::string(300000, 'x'));
  // A private source: the copy in flight is as private on either transport.
  std::string local = local_tmp_.Write("../scp-source", content);
  ASSERT_EQ(::chmod(local.c_str(), 0700), 0);
  std::string target = PeerPath("copied");
  ASSERT_TRUE(wrapper_.ScpToPeer(local, target));
  EXPECT_EQ(Read(target), content);
  Owner owner = StatOf(target);
  EXPECT_EQ(owner.mode, 0644);
  EXPECT_EQ(owner.uid, 0u);
  EXPECT_EQ(owner.gid, 0u);
  ::unlink(local.c_str());
  ExpectNoStagingLeft(content);
  Status missing = wrapper_.ScpToPeer(local_tmp_.Join("missing"), target);
  EXPECT_FALSE(missing);
}

// What the deployment asks of its copies: each file ends with its own mode
// and owner, whatever stood there before and whatever transport carried it.
TEST_P(SshWrapperTest, ScpToPeerGivesTheModeAndOwnerAskedFor) {
  struct passwd* account = ::getpwnam(SshdServer::kTestUser);
  ASSERT_NE(account, nullptr);
  const std::string user = SshdServer::kTestUser;
  struct Case {
    const char* name;
    PeerFileMode mode;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {
      {"password script", {0750, "root:" + user}, 0, account->pw_gid},
      {"tool", {0710, user + ":" + user}, account->pw_uid, account->pw_gid},
      {"status script", {0700, "root:root"}, 0, 0},
      {"unit", {0644, "root:root"}, 0, 0},
  };
  std::string local = local_tmp_.Write("../scp-source", "#!/bin/sh\nexit 0\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = PeerPath(c.name);
    // An earlier copy of the login user's, readable by everyone.
    ASSERT_TRUE(RealFileSystem().WriteFile(target, "old\n", 0666));
    ASSERT_EQ(::chown(target.c_str(), account_, account->pw_gid), 0);
    ASSERT_TRUE(wrapper_.ScpToPeer(local, target, c.mode));
    EXPECT_EQ(Read(target), "#!/bin/sh\nexit 0\n");
    Owner owner = StatOf(target);
    EXPECT_EQ(owner.mode, c.mode.mode);
    EXPECT_EQ(owner.uid, c.uid);
    EXPECT_EQ(owner.gid, c.gid);
  }
  ::unlink(local.c_str());

  // A move that fails leaves no staging file, though root had it by then.
  std::string content = Unique("not placed ");
  std::string unplaced = local_tmp_.Write("../unplaced", content);
  EXPECT_FALSE(wrapper_.ScpToPeer(unplaced, PeerPath("no such dir/file")));
  ::unlink(unplaced.c_str());
  ExpectNoStagingLeft(content);
}

TEST_P(SshWrapperTest, WritePrivateFileToPeerLeavesA0600FileOfTheLoginUser) {
  std::string fresh = PeerPath("fresh secret");
  ASSERT_TRUE(wrapper_.WritePrivateFileToPeer("password=abc\n", fresh));
  EXPECT_EQ(Read(fresh), "password=abc\n");
  Owner owner = StatOf(fresh);
  EXPECT_EQ(owner.mode, 0600);
  EXPECT_EQ(owner.uid, account_);

  // A file that was readable by others before is private afterwards.
  std::string existing = PeerPath("existing");
  ASSERT_TRUE(RealFileSystem().WriteFile(existing, "old and longer content\n", 0644));
  ASSERT_EQ(::chown(existing.c_str(), account_, static_cast<gid_t>(-1)), 0);
  ASSERT_TRUE(wrapper_.WritePrivateFileToPeer("new\n", existing));
  EXPECT_EQ(Read(existing), "new\n");
  EXPECT_EQ(StatOf(existing).mode, 0600);
}

TEST_P(SshWrapperTest, RunSudoCommandExKeepsEachArgumentOneWord) {
  std::string odd = PeerPath("it's a file");
  ASSERT_TRUE(wrapper_.RunSudoCommandEx("touch", {odd}));
  Owner owner = StatOf(odd);
  EXPECT_EQ(owner.uid, 0u) << odd << " missing or not made by root";
  EXPECT_EQ(Names(server().peer_dir(), "it").size(), 1u);

  Status failed = wrapper_.RunSudoCommandEx("test", {"-e", PeerPath("no such; touch ") + odd + "2"});
  EXPECT_FALSE(failed);
  EXPECT_EQ(StatOf(odd + "2").uid, static_cast<uid_t>(-1));
}

// A peer that takes the connection and then says nothing: ssh and scp
// give up after the connect time-out instead of hanging the tool.
TEST(SilentPeerTest, PasswordlessSshAndScpGiveUpAfterTheConnectTimeout) {
  testing::SilentListener peer;
  ASSERT_NE(peer.port(), 0);
  // Runs everything for real, but kills what is still running after a
  // minute: without a time-out of its own, ssh would fail the test rather
  // than hang it.
  struct BoundedRunner : CommandRunner {
    ExecResult Run(const ExecRequest& request) override {
      ExecRequest bounded = request;
      bounded.timeout = std::chrono::seconds(60);
      return ProcessRunner().Run(bounded);
    }
  } runner;
  ScopedSystem scope({&runner, nullptr, nullptr, nullptr});
  SshClientWrapper wrapper = NewSshWrapper(nullptr, true, "root", "127.0.0.1", peer.port());
  TempDir dir;
  std::string local = dir.Write("file", "content\n");
  const auto bound = std::chrono::seconds(kSshConnectTimeoutSeconds + 10);

  auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  SshOutput out = wrapper.GetOutput("true");
  Status copied = wrapper.ScpToPeer(local, "/tmp/nvx-silent-peer");
  std::string said = ::testing::internal::GetCapturedStderr();
  auto took = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "exit status 255");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "exit status 255");
  EXPECT_THAT(said, HasSubstr("timed out during banner exchange"));
  // Two runs, each over after the connect time-out.
  EXPECT_GE(took, 2 * std::chrono::seconds(kSshConnectTimeoutSeconds) - std::chrono::seconds(1));
  EXPECT_LT(took, 2 * bound) << "ssh and scp waited "
                             << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
}

INSTANTIATE_TEST_SUITE_P(Transports, SshWrapperTest,
                         ::testing::Values(Transport::kLibrary, Transport::kPasswordless),
                         testing::TransportName);

}  // namespace
}  // namespace nvx
