/*
 * Tests both directions of the key exchange twice over: against fakes, and with real shells on
 * this machine. In the fixture the node's files live below a temporary directory, its commands go
 * to a fake runner and the peer answers from a script, so a test can check exact file contents,
 * modes and command texts. Failure tests start from a healthy setup, break one thing and compare
 * the message. The last test swaps the fake peer for a client that runs each command in a local
 * bash with another HOME, so the shell text itself is executed.
 */
#include "install/key_exchange.h"

#include <glob.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "base/shell.h"
#include "base/system.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeRunner;
using testing::FakeSshClient;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RootedFileSystem;
using ::testing::StartsWith;

// The PEER and LOCAL endings tell the two nodes' keys apart, so a key installed in the wrong
// direction shows up in the comparison.
const char kPeerKey[] = "ssh-rsa AAAAB3NzaPEER nimvex@node-b";
const char kLocalKey[] = "ssh-rsa AAAAB3NzaLOCAL nimvex@node-a";
// Host keys as "cat /etc/ssh/ssh_host_*_key.pub" prints them.
const char kPeerHostKeys[] =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhPEER root@node-b\n"
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5PEER root@node-b\n";
const char kLocalHostKeys[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5LOCAL root@node-a\n";

// Folds success and the error text into one string, so a single comparison checks both and a
// mismatch prints the message.
std::string Show(const Status& s) { return s ? "ok" : "error: " + s.error().message(); }

// Returns 0 when the path can't be read, which fails a comparison with 0600 or 0700. The mask
// drops the file type: a regular file's 0100600 becomes 0600.
mode_t ModeOf(const std::string& host_path) {
  struct stat st {};
  if (::stat(host_path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Knows two accounts and fails for other names with the message the real lookup gives. The homes
// are captured by value because the lambda outlives this call. The guard can't be copied, so the
// return has to stay a plain temporary, which is built directly in the caller's variable.
ScopedPasswdLookup FakeUsers(std::string root_home, std::string nimvex_home) {
  return ScopedPasswdLookup([=](const std::string& name) -> Result<PasswdUser> {
    if (name == "root") return PasswdUser{"root", root_home, 0, 0};
    if (name == "nimvex") return PasswdUser{"nimvex", nimvex_home, 1001, 1001};
    return Fail(Error("user: unknown user " + name));
  });
}

// This node gets an IPv4 address and the peer an IPv6 one, so the expected known hosts lines show
// which node's address was written and how each family is spelled.
InstallArgs Args(const std::string& exec_user, int port) {
  InstallArgs args;
  args.execUser = exec_user;
  args.masterIp = "192.0.2.5";
  args.slaveIp = "fd00::6";
  args.slavePort = port;
  return args;
}

// This node's files below a root directory, its commands and the peer
// faked.
class KeyExchangeTest : public ::testing::Test {
 protected:
  // The answers of a healthy pair. Only nimvex gets a key file here, so a test that uses root
  // starts without a key pair.
  KeyExchangeTest() {
    peer_.On("id_rsa.pub", FakeSshClient::Exited(0, std::string(kPeerKey) + "\n"));
    peer_.On("ssh_host_", FakeSshClient::Exited(0, kPeerHostKeys));
    runner_.On("ssh_host_", 0, kLocalHostKeys);
    fs_.Put("/home/nimvex/.ssh/id_rsa.pub", std::string(kLocalKey) + "\n", 0644);
  }

  // A file that doesn't exist reads as "<missing>", which keeps it apart from an empty one.
  std::string Get(const std::string& path) { return fs_.Get(path).value_or("<missing>"); }

  // The order of these members matters: the file system needs the directory's path, and the system
  // guard takes the addresses of the runner and the file system. Members are destroyed in reverse,
  // so the guard goes before the objects it was given.
  testing::TempDir dir_;
  RootedFileSystem fs_{dir_.path()};
  FakeRunner runner_;
  ScopedSystem system_{{&runner_, &fs_, nullptr, nullptr}};
  ScopedPasswdLookup users_ = FakeUsers("/root", "/home/nimvex");
  FakeSshClient peer_;
};

TEST_F(KeyExchangeTest, PeerKeyAndHostKeysAddedHereOnce) {
  // An existing file whose last line has no line end.
  fs_.Put("/home/nimvex/.ssh/authorized_keys", "ssh-ed25519 AAAAother admin", 0600);
  // With port 22 the host is written bare in known hosts, as "fd00::6" without brackets.
  InstallArgs args = Args("nimvex", 22);
  ASSERT_EQ(Show(getRemotePubkey(peer_, args)), "ok");
  // The second call must find its lines already there and add nothing; the exact comparisons below
  // would show a repeated line.
  ASSERT_EQ(Show(getRemotePubkey(peer_, args)), "ok");

  EXPECT_EQ(Get("/home/nimvex/.ssh/authorized_keys"),
            "ssh-ed25519 AAAAother admin\n" + std::string(kPeerKey) + "\n");
  // Every host key type the peer has, named as ssh looks the host up.
  EXPECT_EQ(Get("/home/nimvex/.ssh/known_hosts"),
            "fd00::6 ecdsa-sha2-nistp256 AAAAE2VjZHNhPEER\n"
            "fd00::6 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5PEER\n");
  // This file existed before the call, while known_hosts was created by it; both have to end up
  // readable by the owner only.
  EXPECT_EQ(ModeOf(fs_.HostPath("/home/nimvex/.ssh/authorized_keys")), 0600u);
  EXPECT_EQ(ModeOf(fs_.HostPath("/home/nimvex/.ssh/known_hosts")), 0600u);

  // Over the session as the login user, not through sudo.
  for (const std::string& command : peer_.commands()) {
    EXPECT_THAT(command, StartsWith("bash -c '")) << command;
  }
  // The files made here are handed to the execution user.
  EXPECT_THAT(runner_.command_lines(),
              Contains("sudo bash -c chown -R -- 'nimvex:' '/home/nimvex/.ssh'"));
}

TEST_F(KeyExchangeTest, NewSshDirectoryIsPrivateAndRootKeepsItsFiles) {
  // Any port other than 22 changes the known hosts name to "[host]:port", here "[fd00::6]:2222".
  InstallArgs args = Args("root", 2222);
  ASSERT_EQ(Show(getRemotePubkey(peer_, args)), "ok");
  EXPECT_EQ(ModeOf(fs_.HostPath("/root/.ssh")), 0700u);
  EXPECT_EQ(Get("/root/.ssh/authorized_keys"), std::string(kPeerKey) + "\n");
  EXPECT_THAT(Get("/root/.ssh/known_hosts"), StartsWith("[fd00::6]:2222 ecdsa-sha2-nistp256 "));
  // Root's files need no change of owner, so no chown may be run for it.
  EXPECT_THAT(runner_.command_lines(), Not(Contains(HasSubstr("chown"))));
}

// Each case overrides one answer of a working peer. The unknown user case has nothing to arrange,
// since the account name alone makes it fail.
TEST_F(KeyExchangeTest, GetRemotePubkeyFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeSshClient&)> arrange;
    std::string exec_user;
    std::string want;
  } cases[] = {
      {"key command",
       [](FakeSshClient& p) { p.On("id_rsa.pub", FakeSshClient::Exited(1, "", "no ssh-keygen")); },
       "nimvex", "error: get remote pubkey: exit status 1: no ssh-keygen"},
      {"empty key", [](FakeSshClient& p) { p.On("id_rsa.pub", FakeSshClient::Exited(0, " \n")); },
       "nimvex", "error: invalid remote pubkey"},
      {"two lines",
       [](FakeSshClient& p) {
         // Both lines are well formed by themselves; the output is refused because exactly one key
         // is expected.
         p.On("id_rsa.pub", FakeSshClient::Exited(0, "ssh-rsa AAAA a\nssh-rsa BBBB b\n"));
       },
       "nimvex", "error: invalid remote pubkey"},
      {"unknown user", [](FakeSshClient&) {}, "ghost",
       "error: look up user ghost failed: user: unknown user ghost"},
      {"host keys",
       [](FakeSshClient& p) {
         // The key command still succeeds here, so the error has to carry the known hosts prefix
         // and not the one for the public key.
         p.On("ssh_host_", FakeSshClient::Exited(1, "", "cat: No such file or directory"));
       },
       "nimvex", "error: write known hosts: exit status 1: cat: No such file or directory"},
      {"no host keys", [](FakeSshClient& p) { p.On("ssh_host_", FakeSshClient::Exited(0, "\n")); },
       "nimvex", "error: write known hosts: the peer has no host keys in /etc/ssh"},
  };
  for (const Case& c : cases) {
    FakeSshClient peer;
    peer.On("id_rsa.pub", FakeSshClient::Exited(0, std::string(kPeerKey) + "\n"));
    peer.On("ssh_host_", FakeSshClient::Exited(0, kPeerHostKeys));
    // Runs after the default answers are set, because the case's answer has to replace the one
    // given for the same text.
    c.arrange(peer);
    EXPECT_EQ(Show(getRemotePubkey(peer, Args(c.exec_user, 22))), c.want) << c.name;
  }
}

TEST_F(KeyExchangeTest, LocalKeyAndHostKeysSentToThePeer) {
  InstallArgs args = Args("nimvex", 2222);
  ::testing::internal::CaptureStdout();
  Status sent = sendLocalPubKey(peer_, args);
  // The progress text is compared exactly: the two messages follow each other with no line end
  // between or after them.
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      "sendLocalPubKey Lookup nimvexsendLocalPubKey: ia.execUser nimvex, usr.Username nimvex");
  ASSERT_EQ(Show(sent), "ok");

  // The keys travel on standard input, never inside the command.
  std::vector<FakeSshClient::Call> calls = peer_.calls();
  // Exactly two commands go to the peer, the authorized key first and the host keys second.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].command, HasSubstr("f=~/.ssh/authorized_keys"));
  EXPECT_EQ(calls[0].input, std::string(kLocalKey) + "\n");
  EXPECT_THAT(calls[1].command, HasSubstr("f=~/.ssh/known_hosts"));
  // The peer will look this node up by masterIp, so that address is written, with the port from
  // slavePort. The trailing "root@node-a" of the host key is dropped.
  EXPECT_EQ(calls[1].input, "[192.0.2.5]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5LOCAL\n");
  for (const FakeSshClient::Call& call : calls) {
    EXPECT_THAT(call.command, StartsWith("bash -c '"));
    // The base64 text of both the user key and the host key starts with "AAAA", so its absence
    // shows that neither is in the command.
    EXPECT_THAT(call.command, Not(HasSubstr("AAAA")));
  }
  // An existing key pair is used as it is.
  EXPECT_THAT(runner_.command_lines(), Not(Contains(HasSubstr("ssh-keygen"))));
  EXPECT_THAT(runner_.command_lines(),
              Contains("sudo bash -c chown -R -- 'nimvex:' '/home/nimvex/.ssh'"));
}

TEST_F(KeyExchangeTest, MissingKeyPairIsMade) {
  // The fake ssh-keygen has to leave a file behind, because the key is read from disk after the
  // command. A fixed exit status alone would end in a read error.
  runner_.OnCall(
      [](const ExecRequest& r) {
        return testing::CommandLine(r).find("ssh-keygen") != std::string::npos;
      },
      [this](const ExecRequest&) {
        fs_.Put("/root/.ssh/id_rsa.pub", "ssh-rsa AAAAB3NzaNEW root@node-a\n");
        return FakeRunner::Exited(0);
      });
  ::testing::internal::CaptureStdout();
  Status sent = sendLocalPubKey(peer_, Args("root", 22));
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(Show(sent), "ok");
  EXPECT_EQ(peer_.calls()[0].input, "ssh-rsa AAAAB3NzaNEW root@node-a\n");
  EXPECT_EQ(ModeOf(fs_.HostPath("/root/.ssh")), 0700u);
  // The test for the private key comes first, so an existing one is never overwritten. With
  // /dev/null as input, ssh-keygen meets end of file instead of waiting at a prompt.
  EXPECT_THAT(runner_.command_lines(),
              Contains(HasSubstr("test -f '/root/.ssh/id_rsa' || ssh-keygen -q -t rsa -N '' -f "
                                 "'/root/.ssh/id_rsa' < /dev/null")));
}

TEST_F(KeyExchangeTest, SendLocalPubKeyFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeRunner&, FakeSshClient&, RootedFileSystem&)> arrange;
    std::string want;
  } cases[] = {
      {"no key could be made",
       [](FakeRunner&, FakeSshClient&, RootedFileSystem& fs) {
         (void)fs.Remove("/home/nimvex/.ssh/id_rsa.pub");
       },
       "error: read public key: "},
      {"remote authorized keys",
       [](FakeRunner&, FakeSshClient& p, RootedFileSystem&) {
         // Only the command that names authorized_keys fails, and it is the first one sent, so
         // this error ends the call before the known hosts.
         p.On("authorized_keys", FakeSshClient::Exited(1, "", "Disk quota exceeded"));
       },
       "error: write remote authorized keys: exit status 1: Disk quota exceeded"},
      {"remote known hosts",
       [](FakeRunner&, FakeSshClient& p, RootedFileSystem&) {
         // The authorized keys command gets no scripted answer and counts as a success, which lets
         // the call reach the second command.
         p.On("known_hosts", FakeSshClient::Exited(1, "", "Read-only file system"));
       },
       "error: write remote known hosts: exit status 1: Read-only file system"},
      {"no host keys here",
       [](FakeRunner& r, FakeSshClient&, RootedFileSystem&) {
         r.On("ssh_host_", 1, "", "cat: '/etc/ssh/ssh_host_*_key.pub': No such file\n");
       },
       "error: write remote known hosts: no host keys in /etc/ssh here: cat: "
       "'/etc/ssh/ssh_host_*_key.pub': No such file"},
  };
  for (const Case& c : cases) {
    // Each case gets its own directory, runner and peer, so a removed key file or a changed answer
    // can't reach the next one. The account lookup is still the fixture's.
    testing::TempDir dir;
    RootedFileSystem fs(dir.path());
    fs.Put("/home/nimvex/.ssh/id_rsa.pub", std::string(kLocalKey) + "\n");
    FakeRunner runner;
    runner.On("ssh_host_", 0, kLocalHostKeys);
    ScopedSystem system({&runner, &fs, nullptr, nullptr});
    FakeSshClient peer;
    // Has to follow the setup above, since a case may remove the key file or replace the host key
    // answer.
    c.arrange(runner, peer, fs);
    ::testing::internal::CaptureStdout();
    Status got = sendLocalPubKey(peer, Args("nimvex", 22));
    ::testing::internal::GetCapturedStdout();
    // Only the start is compared, because the cause after "read public key: " is the file system's
    // own wording.
    EXPECT_THAT(Show(got), StartsWith(c.want)) << c.name;
  }
  EXPECT_EQ(Show(sendLocalPubKey(peer_, Args("ghost", 22))),
            "error: look up user ghost failed: user: unknown user ghost");
}

// The peer's side run by a real shell on this machine, with HOME pointing
// at a directory that stands for the login user's home.
class LocalShellClient : public SshClient {
 public:
  explicit LocalShellClient(std::string home) : home_(std::move(home)) {}
  // Reads the whole input before starting the process and returns all output at the end; the
  // output sink is not used.
  RemoteRun Exec(const std::string& command, std::istream& input, const OutputSink&) override {
    std::ostringstream in;
    in << input.rdbuf();
    ExecRequest request;
    // The command is handed over as one string for a shell to parse, as an ssh server does, so
    // quoting mistakes would show here.
    request.argv = {"bash", "-c", command};
    request.stdin_data = in.str();
    // Makes "~/.ssh" in the command resolve below the temporary home instead of the home of the
    // user running the test.
    request.env["HOME"] = home_;
    ExecResult result = ProcessRunner().Run(request);
    return {result.out, result.err, result.error};
  }
  // Nothing stays open between calls, since each Exec runs its own process to the end.
  Status Close() override { return Ok(); }

 private:
  std::string home_;
};

std::vector<std::string> HostKeyFiles() {
  std::vector<std::string> files;
  glob_t found{};
  // A pattern without a match is a non-zero result and leaves the list empty. The paths are copied
  // into strings before globfree releases them.
  if (::glob("/etc/ssh/ssh_host_*_key.pub", 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) files.push_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  return files;
}

// A failed read comes back as its message in angle brackets, so the comparison that uses it fails
// and prints the cause.
std::string Read(const std::string& path) {
  Result<std::string> text = RealFileSystem().ReadFile(path);
  return text ? *text : "<" + text.error().message() + ">";
}

// Counts whole lines only: for the line "a", the text "a\nab\na\n" gives 2.
size_t Count(const std::string& text, const std::string& line) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// Both directions with real key generation, real shells and the machine's
// own host keys: run twice, every key is there once, the files private.
TEST(KeyExchangeShellTest, BothWaysTwice) {
  // Both directions report an error when there are no host keys, so the test can't succeed on such
  // a machine.
  if (HostKeyFiles().empty()) GTEST_SKIP() << "no host keys in /etc/ssh";
  testing::TempDir local, remote;
  // The execution user is root, whose home here is the temporary directory. No other account is
  // used, so nimvex gets a path that isn't there.
  ScopedPasswdLookup users = FakeUsers(local.path(), "/nonexistent");
  // The peer already trusts someone; the line has no line end.
  ASSERT_TRUE(RealFileSystem().MakeDirs(remote.Join(".ssh"), 0700));
  ASSERT_TRUE(RealFileSystem().WriteFile(remote.Join(".ssh/authorized_keys"),
                                         "ssh-ed25519 AAAAother admin", 0600));
  LocalShellClient peer(remote.path());
  InstallArgs args = Args("root", 2222);
  // The first run makes the key pairs and files, the second finds them in place. Results are
  // checked after both, so a line added twice is caught.
  for (int run = 0; run < 2; ++run) {
    ::testing::internal::CaptureStdout();
    Status done = doSshCopyId(args, peer);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(Show(done), "ok") << "run " << run;
  }

  std::string peer_key = Read(remote.Join(".ssh/id_rsa.pub"));
  std::string local_key = Read(local.Join(".ssh/id_rsa.pub"));
  ASSERT_THAT(peer_key, StartsWith("ssh-rsa "));
  ASSERT_THAT(local_key, StartsWith("ssh-rsa "));
  // Drops the line end so the expected texts below can spell out their own. The prefix checks
  // above guarantee that the strings aren't empty, as pop_back requires.
  peer_key.pop_back();
  local_key.pop_back();

  std::string here_authorized = Read(local.Join(".ssh/authorized_keys"));
  EXPECT_EQ(here_authorized, peer_key + "\n");
  std::string peer_authorized = Read(remote.Join(".ssh/authorized_keys"));
  // The line that was there is kept and completed with a line end; without it the new key would
  // run on in the same line.
  EXPECT_EQ(peer_authorized, "ssh-ed25519 AAAAother admin\n" + local_key + "\n");

  std::string here_known = Read(local.Join(".ssh/known_hosts"));
  std::string peer_known = Read(remote.Join(".ssh/known_hosts"));
  for (const std::string& file : HostKeyFiles()) {
    std::istringstream fields(Read(file));
    std::string type, key;
    // Takes the first two fields and leaves the trailing comment, which isn't written to known
    // hosts.
    fields >> type >> key;
    // Both ends run on this machine, so the two files hold the same host keys and differ only in
    // the address in front.
    EXPECT_EQ(Count(here_known, "[fd00::6]:2222 " + type + " " + key), 1u) << file;
    EXPECT_EQ(Count(peer_known, "[192.0.2.5]:2222 " + type + " " + key), 1u) << file;
  }

  for (const testing::TempDir* home : {&local, &remote}) {
    EXPECT_EQ(ModeOf(home->Join(".ssh")), 0700u);
    for (const char* name : {"id_rsa", "authorized_keys", "known_hosts"}) {
      EXPECT_EQ(ModeOf(home->Join(std::string(".ssh/") + name)), 0600u) << name;
    }
  }
}

}  // namespace
}  // namespace nvx
