// The library connection against a throwaway sshd on loopback.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/system.h"
#include "fixtures/sshd_test.h"
#include "fixtures/temp_dir.h"
#include "peer/peer_connect.h"
#include "peer/ssh_session.h"

namespace nvx {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ScopedEnv;
using testing::SshdServer;
using testing::TempDir;

// This account must exist on the machine that runs the tests, and its commands must be able to
// reach root through sudo.
constexpr char kUser[] = "nvxtest";

// The tests point HOME at a directory of their own before they connect. CurrentUser reads HOME on
// each call, so keys and known hosts come from there and not from the account that runs the tests.
class LibSshClientTest : public testing::SshdTest {
 protected:
  // A client home with no key: only the password can log in.
  TempDir empty_home_;

  // A file that cannot be read counts as empty, so a missing entry shows up as a failed match.
  std::string KnownHosts(const std::string& home) {
    Result<std::string> text = RealFileSystem().ReadFile(home + "/.ssh/known_hosts");
    return text ? *text : "";
  }
};

TEST_F(LibSshClientTest, PasswordLoginWithoutKeySkipsKeyAndRecordsTheNewHost) {
  ScopedEnv home("HOME", empty_home_.path());
  ::testing::internal::CaptureStderr();
  Result<SshClientPtr> client =
      getSshClient(kUser, "127.0.0.1", SshdServer::kTestPassword, port());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(client) << client.error().message();

  // LoadUserKey logs its first failure, here the missing id_rsa.
  EXPECT_THAT(log, HasSubstr("read file:"));
  EXPECT_THAT(log, HasSubstr("Key authentication not available. Skipped."));
  EXPECT_THAT(log, Not(HasSubstr("Password not provided")));
  // An address with a port other than 22 is recorded in the form "[host]:port".
  EXPECT_THAT(KnownHosts(empty_home_.path()),
              HasSubstr(fmt::format("[127.0.0.1]:{} {}", port(), server().host_public_key())));

  Result<std::string> who = GetSshOutputEx(**client, "", "id -un");
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(*who, "root\n");  // through sudo
  EXPECT_TRUE((*client)->Close());
  // Close has dropped the session, so the next command gets an error instead of a new connection.
  EXPECT_FALSE(GetSshOutputEx(**client, "", "true"));
}

TEST_F(LibSshClientTest, KeyLoginAsRootWithoutPassword) {
  ScopedEnv home("HOME", server().client_home());
  ::testing::internal::CaptureStderr();
  // With no password in the login, Authenticate has only the key from client_home to offer.
  Result<SshClientPtr> client = GetSshClient(fmt::format("root@127.0.0.1:{}", port()));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_THAT(log, HasSubstr("Password not provided. Skip password authentication."));
  EXPECT_THAT(log, Not(HasSubstr("Key authentication not available")));

  Result<std::string> who = GetSshOutputDirectAndToConsole(**client, "", "id -un", false);
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(*who, "root\n");
}

TEST_F(LibSshClientTest, WrongPasswordFailsWithThePasswordMasked) {
  ScopedEnv home("HOME", empty_home_.path());
  // The password contains both separators of a login string. The expected address comes out only
  // if the user ends at the first colon and the host starts after the last "@".
  const std::string wrong = "wrong:p@ss word";
  Result<SshClientPtr> client = getSshClient(kUser, "127.0.0.1", wrong, port());
  ASSERT_FALSE(client);
  const std::string& message = client.error().message();
  EXPECT_THAT(message, StartsWith(fmt::format(
                           "connect nvxtest:******@127.0.0.1:{0}: ssh nvxtest@127.0.0.1:{0} failed: ",
                           port())));
  // This comes from the list of attempted methods; no key was found, so the password was the only
  // one.
  EXPECT_THAT(message, HasSubstr("password"));
  EXPECT_THAT(message, Not(HasSubstr("wrong")));
}

TEST_F(LibSshClientTest, ChangedHostKeyIsRefusedAndNotOverwritten) {
  TempDir home_dir, keys;
  Result<std::string> other = testing::MakeSshKey(keys.Join("other"));
  ASSERT_TRUE(other) << other.error().message();
  // Another key is recorded under the very address and port that the server answers on, which
  // makes the lookup find an entry that does not match.
  std::string recorded = fmt::format("[127.0.0.1]:{} {}", port(), *other);
  home_dir.Write(".ssh/known_hosts", recorded);
  ScopedEnv home("HOME", home_dir.path());

  Result<SshClientPtr> client =
      getSshClient(kUser, "127.0.0.1", SshdServer::kTestPassword, port());
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().message(), HasSubstr("host key of 127.0.0.1:"));
  EXPECT_THAT(client.error().message(), HasSubstr("differs"));
  // An unchanged file shows that the refused key was neither added nor put in place of the old
  // one.
  EXPECT_EQ(KnownHosts(home_dir.path()), recorded);
}

TEST_F(LibSshClientTest, Ipv6LoopbackInBracketsWithPort) {
  ScopedEnv home("HOME", empty_home_.path());
  Result<SshClientPtr> client = GetSshClient(
      fmt::format("{}:{}@[::1]:{}", kUser, SshdServer::kTestPassword, port()));
  ASSERT_TRUE(client) << client.error().message();
  // SSH_CONNECTION starts with the client's address, and the expansion cuts everything from the
  // first space on. On loopback that address is the same "::1" that was dialled.
  Result<std::string> peer = GetSshOutputEx(**client, "", "echo ${SSH_CONNECTION%% *}");
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(*peer, "::1\n");
  EXPECT_THAT(KnownHosts(empty_home_.path()), HasSubstr(fmt::format("[::1]:{} ", port())));
}

// Opens one key-authenticated connection per test and closes it afterwards, so that the tests deal
// with commands alone.
class LibSshSessionTest : public LibSshClientTest {
 protected:
  void SetUp() override {
    LibSshClientTest::SetUp();
    // HOME is restored when SetUp returns. That is early enough, because it is read only while the
    // connection is being opened.
    ScopedEnv home("HOME", server().client_home());
    Result<SshClientPtr> opened = GetSshClient(fmt::format("{}@127.0.0.1:{}", kUser, port()));
    ASSERT_TRUE(opened) << opened.error().message();
    client_ = *opened;
  }
  void TearDown() override {
    // The client is null when SetUp failed, and TearDown still runs then.
    if (client_) {
      EXPECT_TRUE(client_->Close());
    }
  }
  SshClientPtr client_;
};

TEST_F(LibSshSessionTest, InputAndOutputLargerThanTheWindowsFlowBothWays) {
  // cat echoes while it reads: neither side may wait for the other.
  std::string input;
  // Stops at the first line that brings the total to 5 MiB or more. The numbered lines make lost
  // or reordered data change the text.
  for (int i = 0; input.size() < 5 * 1024 * 1024; ++i) input += fmt::format("line {}\n", i);
  Result<std::string> echoed = GetSshOutputDirectAndToConsole(*client_, input, "cat", false);
  ASSERT_TRUE(echoed) << echoed.error().message();
  // A plain comparison keeps a failure from printing megabytes of text; the two sizes are shown
  // instead.
  EXPECT_TRUE(*echoed == input) << "got " << echoed->size() << " bytes of " << input.size();
}

TEST_F(LibSshSessionTest, InputReachesACommandThatClosedItsOutput) {
  std::string target = server().peer_dir() + "/from-stdin";
  // With its output sent to a file, the command may signal the end of output before it has read
  // its input. Pump must not return on that sign until its own end of file is sent.
  Result<std::string> done =
      GetSshOutputExWithSudoAndToConsole(*client_, "some bytes\n", "cat > " + target, false, false);
  ASSERT_TRUE(done) << done.error().message();
  Result<std::string> written = RealFileSystem().ReadFile(target);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "some bytes\n");
}

TEST_F(LibSshSessionTest, HomeIsExpandedByThePeersLoginShellBeforeSudo) {
  struct passwd* account = ::getpwnam(kUser);
  ASSERT_NE(account, nullptr);
  // The two lines come from different users: the path is that of the login account, while the
  // command itself already runs as root.
  Result<std::string> home = GetSshOutputEx(*client_, "", "echo $HOME; id -un");
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(*home, fmt::format("{}\nroot\n", account->pw_dir));
}

TEST_F(LibSshSessionTest, FailingCommandGivesItsStatusAndStandardErrorButNoOutput) {
  // The command writes to both streams before it fails. The error text carries standard error
  // after the status, and "visible" is dropped.
  Result<std::string> out =
      GetSshOutputEx(*client_, "", "echo visible; echo went wrong >&2; exit 3");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "exit status 3: went wrong\n");
  ASSERT_TRUE(out.error().Is("exit-status"));
  // The number sits on the cause, the error made by Exec, and not on the outer error that adds the
  // text.
  EXPECT_EQ(out.error().cause()->code(), 3);
}

TEST_F(LibSshSessionTest, EchoCopiesStandardOutputAsWellAsReturningIt) {
  ::testing::internal::CaptureStdout();
  Result<std::string> out = GetSshOutputExWithSudoAndToConsole(
      *client_, "", "echo to-console; echo not-shown >&2", true, true);
  std::string shown = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "to-console\n");
  // The line sent to standard error is missing from both the result and the copy.
  EXPECT_EQ(shown, "to-console\n");
}

TEST_F(LibSshSessionTest, OneConnectionCarriesManySessions) {
  // Each round opens a channel of its own on the same session. Twenty is above OpenSSH's default
  // limit of 10 sessions open at once, so under that limit finished channels have to be closed.
  for (int i = 0; i < 20; ++i) {
    Result<std::string> out = GetSshOutputDirectAndToConsole(*client_, "", "echo $((6*7))", false);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "42\n");
  }
}

// A peer whose port takes connections but never answers: the kernel
// completes the handshake into the backlog, nobody speaks SSH.
TEST(LibSshTimeoutTest, SilentPeerFailsWithinTheTimeLimit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0 here, so the kernel picks a free one, and getsockname reads it back for
  // the login.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  TempDir home_dir;
  ScopedEnv home("HOME", home_dir.path());

  SshConnectOptions options;
  // Below one second the limit is carried by the microseconds option alone: 0 s and 500000 µs.
  options.timeout = std::chrono::milliseconds(500);
  Result<SshClientPtr> client =
      getSshClient(kUser, "127.0.0.1", "secret", ntohs(addr.sin_port), options);
  ::close(fd);
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().message(),
              StartsWith(fmt::format("connect nvxtest:******@127.0.0.1:{}:", ntohs(addr.sin_port))));
  // Leaving out the first letter accepts both "Timeout" and "timeout".
  EXPECT_THAT(client.error().message(), HasSubstr("imeout"));
}

}  // namespace
}  // namespace nvx
