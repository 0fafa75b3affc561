/*
 * Checks the exact commands and input that the wrapper produces on its two transports, with fakes
 * in place of the local processes and the library connection. A test scripts the answers it needs,
 * calls the wrapper, then reads back what the fake recorded. The password-less tests look at
 * argument vectors, since the local ssh and scp do the work there; the library tests look at
 * command strings and the bytes streamed with them. Local temporary files are real, so their mode
 * and removal are checked on disk. Indices into the recorded calls depend on the order of the
 * operations within a test.
 */
#include "peer/ssh_wrapper.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/system.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "peer/ssh_session.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::FakeRunner;
using testing::FakeSshClient;
using testing::ScopedEnv;
using testing::TempDir;

using Argv = std::vector<std::string>;

// Counts what a directory holds besides "." and "..". A directory that can't be opened counts as
// 0, just like an empty one.
size_t EntriesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The staging file named in a command line.
std::string StagingIn(const std::string& text) {
  // The name is random, so tests take it from the first command and build the text they expect of
  // later ones from it. The hex run ends at the first other character, such as the closing quote
  // or a blank.
  std::smatch m;
  if (std::regex_search(text, m, std::regex("/tmp/scpTmpFile[0-9a-f]+"))) return m.str();
  return "";
}

// The real file system, except that writing files fails.
class UnwritableFs : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& p) override { return real().ReadFile(p); }
  Status WriteFile(const std::string& p, const std::string&, mode_t) override {
    return Failf("write {}: no space left on device", p);
  }
  bool Exists(const std::string& p) override { return real().Exists(p); }
  Result<FileInfo> Stat(const std::string& p) override { return real().Stat(p); }
  Status Remove(const std::string& p) override { return real().Remove(p); }
  Status Rename(const std::string& a, const std::string& b) override {
    return real().Rename(a, b);
  }
  Status MakeDirs(const std::string& p, mode_t m) override { return real().MakeDirs(p, m); }
  // Still creates a real file, so WriteToPeer gets past this step and fails at the write, with a
  // temporary file on disk that it has to remove.
  Result<std::string> MakeTempFile(const std::string& d, const std::string& prefix,
                                   mode_t m) override {
    return real().MakeTempFile(d, prefix, m);
  }

 private:
  static FileSystem& real() { return RealFileSystem(); }
};

// No client and pwless set: the wrapper has to go through the local ssh and scp, which the fake
// runner records instead of starting.
class PasswordlessWrapperTest : public ::testing::Test {
 protected:
  FakeRunner runner_;
  // Declared after runner_ and so destroyed before it: the installed pointer doesn't outlive the
  // runner.
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
  // The bracketed IPv6 host and the unusual port show how each tool is addressed: ssh gets "-p
  // 2222 root@fd00::2", scp gets "-P 2222" and "root@[fd00::2]:PATH", where the brackets keep the
  // address apart from the colon before the path.
  SshClientWrapper wrapper_ = NewSshWrapper(nullptr, true, "root", "[fd00::2]", 2222);
};

TEST_F(PasswordlessWrapperTest, RunsTheSystemSshWithTheseCommandLines) {
  EXPECT_FALSE(wrapper_.GetOutputWithSudo("echo $HOME", true, false).error);
  EXPECT_FALSE(wrapper_.GetOutputWithSudo("ls /", false, false).error);
  EXPECT_TRUE(wrapper_.RunRemotely("systemctl", {"restart", "mariadb"}));
  EXPECT_TRUE(wrapper_.RunSudoCommandEx("touch", {"a b", "it's", ""}));
  // The command expected below takes care of both cases. For a new file umask 077 yields mode
  // 0600; an existing file keeps its mode when written, so it is set to 0600 before the new bytes
  // go in. The braces make a failed chmod stop the cat as well.
  EXPECT_TRUE(wrapper_.WritePrivateFileToPeer("secret\n", "/etc/x y"));

  std::vector<ExecRequest> requests = runner_.requests();
  ASSERT_EQ(requests.size(), 5u);
  // Takes both lists by value, so the shared prefixes stay unchanged and can be extended again for
  // the next expectation.
  auto with = [](Argv base, Argv more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // No prompt, a bounded connect and keep-alive probes, whatever runs.
  const Argv options{"-o", "BatchMode=yes",         "-o", "ConnectTimeout=5",
                     "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3"};
  const Argv ssh = with(with({"ssh"}, options), {"-p", "2222", "-ttq", "root@fd00::2"});
  EXPECT_EQ(requests[0].argv, with(ssh, {"sudo", "bash", "-c", "\"echo $HOME\""}));
  EXPECT_EQ(requests[1].argv, with(ssh, {"bash", "-c", "\"ls /\""}));
  EXPECT_EQ(requests[2].argv, with(ssh, {"sudo", "bash", "-c", "\"systemctl restart mariadb\""}));
  // The sudo command is a single argument with its own quoting, because ssh passes a string to the
  // peer's shell, which splits it again. For it's the quote is closed, an escaped quote added and
  // the quote reopened: 'it'\''s'.
  EXPECT_EQ(requests[3].argv, with(ssh, {"sudo 'touch' 'a b' 'it'\\''s' ''"}));
  // No terminal for the private file: the bytes travel on standard input.
  EXPECT_EQ(requests[4].argv,
            with(with({"ssh"}, options),
                 {"-p", "2222", "root@fd00::2",
                  "umask 077; { [ ! -e '/etc/x y' ] || chmod 0600 '/etc/x y'; } && /bin/cat > "
                  "'/etc/x y'"}));
  // The content goes by standard input and so stays out of the argument vector, which a process
  // listing would show.
  EXPECT_EQ(requests[4].stdin_data, "secret\n");
}

TEST_F(PasswordlessWrapperTest, OutputIsKeptWhenTheCommandFails) {
  runner_.On("ssh", 3, "partial\r\n");
  SshOutput out = wrapper_.GetOutput("false");
  // The carriage return of the forced terminal is passed on as it came; callers that compare lines
  // have to strip it.
  EXPECT_EQ(out.output, "partial\r\n");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "exit status 3");
}

TEST_F(PasswordlessWrapperTest, ScpToPeerCopiesToAStagingFileThenMovesItUnderSudo) {
  ASSERT_TRUE(wrapper_.ScpToPeer("/var/tmp/my file", "/etc/target"));
  std::vector<ExecRequest> requests = runner_.requests();
  // One transfer is two processes, the copy and then the placing command. The second transfer
  // below is therefore found at indices 2 and 3.
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[0].argv.size(), 3u);
  // The third argument holds the whole shell script with the scp call, so the staging name has to
  // be picked out of it.
  std::string staging = StagingIn(requests[0].argv[2]);
  EXPECT_THAT(staging, MatchesRegex("/tmp/scpTmpFile[0-9a-f]{24}"));
  EXPECT_EQ(requests[0].argv[2],
            "set -o pipefail; scp -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=5 -o "
            "ServerAliveCountMax=3 -P 2222 '/var/tmp/my file' 'root@[fd00::2]:" +
                staging + "'");
  // Root's and 0644 unless asked otherwise, given before the move.
  EXPECT_EQ(requests[1].argv.back(), "\"chown 'root:root' '" + staging + "' && chmod 0644 '" +
                                         staging + "' && mv -f '" + staging + "' '/etc/target'\"");
  // The command ends in the four words sudo, bash, -c and the quoted script, so the fourth from
  // the end is sudo. Without it the chown to root would fail for an ordinary login user.
  EXPECT_EQ(requests[1].argv[requests[1].argv.size() - 4], "sudo");

  // Another transfer stages under another name, and gets the mode and
  // owner asked for.
  ASSERT_TRUE(wrapper_.ScpToPeer("/var/tmp/my file", "/etc/target", {0750, "root:ops"}));
  std::string other = StagingIn(runner_.requests()[2].argv[2]);
  EXPECT_NE(other, staging);
  EXPECT_EQ(runner_.requests()[3].argv.back(),
            "\"chown 'root:ops' '" + other + "' && chmod 0750 '" + other + "' && mv -f '" + other +
                "' '/etc/target'\"");
}

TEST_F(PasswordlessWrapperTest, WriteToPeerHandsScpAPrivateFile) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  // Stays 0 unless exactly one matching temporary file exists while scp runs, so a missing or a
  // second file fails the check for 0600 too.
  mode_t in_flight = 0;
  // The mode has to be read from inside the faked scp call: before WriteToPeer the file doesn't
  // exist yet, and afterwards it is gone.
  runner_.OnCall(
      [](const ExecRequest& r) { return testing::CommandLine(r).find("scp ") != std::string::npos; },
      [&](const ExecRequest&) {
        // scp gives the staging file on the peer the local file's mode.
        std::vector<std::string> names;
        if (DIR* d = ::opendir(tmp.path().c_str())) {
          while (struct dirent* e = ::readdir(d)) {
            if (std::string(e->d_name).rfind("nxxxxxxx", 0) == 0) names.push_back(e->d_name);
          }
          ::closedir(d);
        }
        if (names.size() == 1) {
          Result<FileInfo> info = RealFileSystem().Stat(tmp.Join(names[0]));
          // Drops the file type bits, leaving permissions that can be compared with 0600.
          if (info) in_flight = info->mode & 07777;
        }
        return FakeRunner::Exited(0);
      });
  ASSERT_TRUE(wrapper_.WriteToPeer("password=x\n", "/etc/target"));
  EXPECT_EQ(in_flight, 0600);
  EXPECT_THAT(runner_.requests().back().argv.back(),
              HasSubstr("chown 'root:root' '/tmp/scpTmpFile"));
  EXPECT_THAT(runner_.requests().back().argv.back(), HasSubstr("chmod 0644 '/tmp/scpTmpFile"));
  EXPECT_EQ(EntriesIn(tmp.path()), 0u);
}

TEST_F(PasswordlessWrapperTest, FailedScpIsReturnedUnchangedAndFailedMoveRemovesTheStaging) {
  runner_.On("scp -o BatchMode=yes", 1, "", "lost connection\n");
  ::testing::internal::CaptureStderr();
  Status copied = wrapper_.ScpToPeer("/var/tmp/f", "/etc/target");
  // What scp prints on standard error goes to the tool's own standard error; the returned error
  // carries just the exit status.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("lost connection"));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "exit status 1");
  // After a failed scp neither the move nor a removal is sent.
  EXPECT_EQ(runner_.requests().size(), 1u);

  // A fresh runner has no scp failure scripted and an empty record, so the indices below count
  // this transfer alone.
  FakeRunner second;
  ScopedSystem use_second({&second, nullptr, nullptr, nullptr});
  // The text is found in the middle of the ssh command line, so the scp before it succeeds and the
  // placing command fails.
  second.On("mv -f", 1, "");
  Status moved = wrapper_.ScpToPeer("/var/tmp/f", "/etc/target");
  ASSERT_FALSE(moved);
  std::vector<std::string> lines = second.command_lines();
  // The copy, the failed placing command and the removal.
  ASSERT_EQ(lines.size(), 3u);
  // The staging file may be root's by then.
  EXPECT_THAT(lines[2], HasSubstr("sudo bash -c \"rm -f " + StagingIn(lines[0]) + "\""));
}

// The client is shared between test and wrapper, so the test can script answers and read the calls
// while the wrapper uses it. The fake runner is installed here as well, to record any local
// process that is started.
class LibraryWrapperTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSshClient> client_ = std::make_shared<FakeSshClient>();
  SshClientWrapper wrapper_ = NewSshWrapper(client_, false, "root", "10.0.0.2", 22);
  FakeRunner runner_;
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
};

TEST_F(LibraryWrapperTest, CommandsAreWrappedInBashUnderSudoOrNot) {
  client_->On("id -un", FakeSshClient::Exited(0, "root\n"));
  SshOutput out = wrapper_.GetOutput("id -un; echo $HOME");
  EXPECT_EQ(out.output, "root\n");
  EXPECT_FALSE(wrapper_.GetOutputWithSudo("ls", false, false).error);
  EXPECT_TRUE(wrapper_.RunSudoCommandEx("touch", {"a b", "it's"}));
  // Commands given as text are put in double quotes after bash -c, which leaves $HOME to the
  // peer's login shell. RunSudoCommandEx does without bash and quotes each word singly, so nothing
  // in an argument is expanded.
  EXPECT_THAT(client_->commands(),
              ElementsAre("sudo bash -c \"id -un; echo $HOME\"", "bash -c \"ls\"",
                          "sudo 'touch' 'a b' 'it'\\''s'"));
  // The library transport starts no local process for these commands.
  EXPECT_TRUE(runner_.requests().empty());
}

TEST_F(LibraryWrapperTest, FailureCarriesStandardErrorAndNoOutput) {
  client_->On("systemctl", FakeSshClient::Exited(5, "half\n", "Unit missing.\n"));
  SshOutput out = wrapper_.GetOutput("systemctl restart x");
  // The "half" that was printed before the failure is dropped, whereas password-less mode would
  // hand it back along with the error.
  EXPECT_EQ(out.output, "");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "exit status 5: Unit missing.\n");
  // The kind of the error survives the added standard error text, so callers can test for it
  // without parsing the message.
  EXPECT_TRUE(out.error->Is("exit-status"));
}

TEST_F(LibraryWrapperTest, ScpToPeerStreamsTheFileIntoAStagingFileThenMovesIt) {
  TempDir dir;
  std::string local = dir.Write("payload", "file content");
  ASSERT_TRUE(wrapper_.ScpToPeer(local, "/etc/my target"));
  std::vector<FakeSshClient::Call> calls = client_->calls();
  ASSERT_EQ(calls.size(), 2u);
  std::string staging = StagingIn(calls[0].command);
  EXPECT_THAT(staging, MatchesRegex("/tmp/scpTmpFile[0-9a-f]{24}"));
  // The copy runs without sudo, so the staging file is the login user's, and umask 077 keeps
  // others from reading it until the second command sets the final owner and mode.
  EXPECT_EQ(calls[0].command, "bash -c \"umask 077; /bin/cat > " + staging + "\"");
  EXPECT_EQ(calls[0].input, "file content");
  EXPECT_EQ(calls[1].command, "sudo bash -c \"chown 'root:root' '" + staging + "' && chmod 0644 '" +
                                  staging + "' && mv -f '" + staging + "' '/etc/my target'\"");

  ASSERT_TRUE(wrapper_.ScpToPeer(local, "/etc/my target", {0700, "ops:ops"}));
  EXPECT_THAT(client_->calls().back().command,
              HasSubstr("\"chown 'ops:ops' '/tmp/scpTmpFile"));
  EXPECT_THAT(client_->calls().back().command, HasSubstr(" && chmod 0700 '/tmp/scpTmpFile"));

  Status missing = wrapper_.ScpToPeer(dir.Join("absent"), "/etc/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open localpath failed: open " + dir.Join("absent") + ": No such file or directory");
}

TEST_F(LibraryWrapperTest, ScpToPeerFailuresNameTheStepAndRemoveTheStagingFile) {
  client_->On("/bin/cat >", FakeSshClient::Exited(1, "", "No space left on device\n"));
  // The free function takes the content itself, "data", where the wrapper's method of the same
  // name takes a local path.
  Status copied = nvx::ScpToPeer(*client_, "data", "/etc/x");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "scp tmp file fail: exit status 1: No space left on device\n");
  std::vector<std::string> commands = client_->commands();
  ASSERT_EQ(commands.size(), 2u);
  // No sudo here: the copy failed before any chown, so the file still belongs to the login user.
  EXPECT_EQ(commands[1], "bash -c \"rm -f " + StagingIn(commands[0]) + "\"");

  // A new client, because the first one would go on failing the copy and the move would never be
  // reached.
  auto second = std::make_shared<FakeSshClient>();
  second->On("mv -f", FakeSshClient::Exited(1, "", "mv: read-only\n"));
  Status moved = nvx::ScpToPeer(*second, "data", "/etc/x");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "mv tmp file fail: exit status 1: mv: read-only\n");
  // The staging file may be root's by then.
  EXPECT_THAT(second->commands().back(), StartsWith("sudo bash -c \"rm -f /tmp/scpTmpFile"));
}

// Points TMPDIR at a directory of the test's own, so that an entry count of 0 there proves the
// local temporary file was removed.
class WriteToPeerTest : public LibraryWrapperTest {
 protected:
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
};

TEST_F(WriteToPeerTest, CopiesThroughALocalTemporaryFileAndMakesTheFileRootsAnd0644) {
  ASSERT_TRUE(wrapper_.WriteToPeer("content\n", "/etc/mysql/my.cnf"));
  std::vector<FakeSshClient::Call> calls = client_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].input, "content\n");
  EXPECT_THAT(calls[1].command, StartsWith("sudo bash -c \"chown 'root:root' '/tmp/scpTmpFile"));
  EXPECT_THAT(calls[1].command, HasSubstr("&& chmod 0644 '/tmp/scpTmpFile"));
  EXPECT_THAT(calls[1].command, HasSubstr("' '/etc/mysql/my.cnf'\""));
  EXPECT_EQ(EntriesIn(tmp_.path()), 0u);
}

TEST_F(WriteToPeerTest, NoLocalTemporaryFileIsLeftWhenAnyStepFails) {
  // Owner, mode and move are joined by && in one remote command, so a failing chmod also prevents
  // the move and is reported under the same "mv tmp file fail" prefix.
  client_->On("chmod 0644", FakeSshClient::Exited(1, "", "denied\n"));
  Status chmod = wrapper_.WriteToPeer("x", "/etc/x");
  ASSERT_FALSE(chmod);
  EXPECT_EQ(chmod.error().message(), "mv tmp file fail: exit status 1: denied\n");
  EXPECT_EQ(EntriesIn(tmp_.path()), 0u);

  UnwritableFs unwritable;
  ScopedSystem no_space({nullptr, &unwritable, nullptr, nullptr});
  // The client already holds the calls of the first half, so the second half compares against this
  // count instead of expecting an empty record.
  size_t calls_before = client_->calls().size();
  Status copy = wrapper_.WriteToPeer("x", "/etc/x");
  ASSERT_FALSE(copy);
  // The path in the message shows that the temporary file had been created by then, which gives
  // the count of 0 below its meaning.
  EXPECT_THAT(copy.error().message(), StartsWith("Copy file failed: write " + tmp_.path() +
                                                 "/nxxxxxxx"));
  EXPECT_EQ(EntriesIn(tmp_.path()), 0u);
  EXPECT_EQ(client_->calls().size(), calls_before);
}

TEST_F(WriteToPeerTest, MissingTemporaryDirectoryFailsBeforeAnythingIsSent) {
  // The directory is named but never created, so making the temporary file is the step that fails.
  ScopedEnv gone("TMPDIR", tmp_.Join("gone"));
  Status written = wrapper_.WriteToPeer("x", "/etc/x");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), StartsWith("create temp file failed: "));
  EXPECT_TRUE(client_->calls().empty());
}

// One command without sudo is enough here: the bytes go straight into the target, which stays the
// login user's, with no staging file and no change of owner.
TEST_F(LibraryWrapperTest, WritePrivateFileToPeerSendsTheBytesAsTheLoginUser) {
  ASSERT_TRUE(wrapper_.WritePrivateFileToPeer("secret", ""));
  std::vector<FakeSshClient::Call> calls = client_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command,
            "bash -c \"umask 077; { [ ! -e '' ] || chmod 0600 ''; } && /bin/cat > ''\"");
  EXPECT_EQ(calls[0].input, "secret");
}

TEST_F(LibraryWrapperTest, RemotePathsThePeersShellWouldExpandAreRefused) {
  // The path travels inside bash -c "...", which the peer's login shell reads first. Single quotes
  // within double quotes don't stop $(reboot) or `id` from running there, a double quote would end
  // the string early, and a backslash could change the character after it.
  for (const char* path : {"/etc/$(reboot)", "/etc/`id`", "/etc/a\"b", "/etc/a\\b"}) {
    EXPECT_FALSE(wrapper_.WriteToPeer("x", path)) << path;
    EXPECT_FALSE(wrapper_.WritePrivateFileToPeer("x", path)) << path;
    EXPECT_FALSE(nvx::ScpToPeer(*client_, "x", path)) << path;
  }
  // The owner becomes part of the same double-quoted command through chown, so it has to meet the
  // same rule as the path.
  for (const char* owner : {"", "$(reboot):root", "root:`id`", "a\\b", "a\"b"}) {
    EXPECT_FALSE(nvx::ScpToPeer(*client_, "x", "/etc/x", {0644, owner})) << owner;
    EXPECT_FALSE(wrapper_.ScpToPeer("/etc/hostname", "/etc/x", {0644, owner})) << owner;
  }
  // The refusal comes before the first command, so no staging file has been written on the peer
  // either.
  EXPECT_TRUE(client_->calls().empty());
}

TEST_F(LibraryWrapperTest, RunLocallyAndRemotelyRunsBothAndPrefersTheLocalError) {
  runner_.On("systemctl", 1, "");
  client_->On("systemctl", FakeSshClient::Exited(5, "", "Unit missing.\n"));
  Status both = wrapper_.RunLocallyAndRemotely("systemctl", {"restart", "mariadb"});
  ASSERT_FALSE(both);
  // Both sides fail with different statuses, 1 here and 5 on the peer, so the message shows which
  // one was chosen.
  EXPECT_EQ(both.error().message(), "local command: systemctl: exit status 1");
  EXPECT_THAT(runner_.command_lines(), ElementsAre("sudo bash -c systemctl restart mariadb"));
  // The remote command was run although the local one failed: neither side waits for the other's
  // success.
  EXPECT_THAT(client_->commands(), ElementsAre("sudo bash -c \"systemctl restart mariadb\""));

  // Replaces the earlier answer for the same text. The client keeps failing with 5, so the remote
  // error now comes through.
  runner_.On("systemctl", 0, "");
  Status remote = wrapper_.RunLocallyAndRemotely("systemctl", {"restart", "mariadb"});
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(), "remote command: systemctl: exit status 5: Unit missing.\n");
}

TEST_F(LibraryWrapperTest, ConcurrentRunNamesTheArgumentList) {
  runner_.On("ping", 1, "");
  client_->On("ping", FakeSshClient::Exited(2, "", "unreachable\n"));
  Status local = ConcurrentRunCmdLocallyAndRemotely(*client_, "ping", {"-c", "3", "10.0.0.1"});
  ASSERT_FALSE(local);
  // Unlike the wrapper's method, this function puts the arguments in brackets after the command,
  // with no colon before the error.
  EXPECT_EQ(local.error().message(), "local command: ping [-c 3 10.0.0.1] exit status 1");
  EXPECT_THAT(client_->commands(), ElementsAre("sudo bash -c \"ping -c 3 10.0.0.1\""));

  runner_.On("ping", 0, "");
  Status remote = ConcurrentRunCmdLocallyAndRemotely(*client_, "ping", {"-c", "3", "10.0.0.1"});
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(),
            "remote command: ping [-c 3 10.0.0.1] exit status 2: unreachable\n");
}

TEST_F(LibraryWrapperTest, CloseEndsTheConnectionAndSetUserKeepsTheRest) {
  // Returns the wrapper itself, so calls can be chained. It changes execUser alone; the ssh target
  // keeps the user given at construction.
  EXPECT_EQ(wrapper_.SetSshWrapperUser("admin").execUser(), "admin");
  EXPECT_EQ(wrapper_.sshRemote(), "root@10.0.0.2");
  EXPECT_TRUE(wrapper_.Close());
  EXPECT_TRUE(client_->closed());
  // Without a library connection there is nothing to close, and that counts as success.
  EXPECT_TRUE(NewSshWrapper(nullptr, true, "root", "10.0.0.2", 22).Close());
  // A library-mode wrapper without a connection fails instead of crashing.
  EXPECT_TRUE(NewSshWrapper(nullptr, false, "root", "10.0.0.2", 22).GetOutput("true").error);
}

}  // namespace
}  // namespace nvx
