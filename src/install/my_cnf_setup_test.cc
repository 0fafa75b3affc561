/*
 * Tests the my.cnf setup on two simulated nodes. Local files are real ones in a temporary
 * directory, and the peer is a fake ssh client that serves a my.cnf and records the commands and
 * input it is sent. A fake runner answers the slave status queries of both nodes and lets the file
 * moves really happen. The fixture tests drive updateDbConfig from start to end; the remaining
 * ones cover password-less reading and the relay-log helpers directly.
 */
#include "install/my_cnf_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/system.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/recording_file_system.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeRunner;
using testing::FakeSshClient;

constexpr char kLocalMyCnf[] =
    "[client]\nsocket=/run/mysqld/mysqld.sock\n\n[mysqld]\ndatadir=/var/lib/mysql\nserver_id=1\n";
// Has the same server_id as the local file, so a test can tell that the peer's id was really
// changed and not just kept.
constexpr char kPeerMyCnf[] = "[mysqld]\nuser=mysql\nserver_id=1\nskip-name-resolve\n";

// Imitates the vertical listing of a slave status, with the given name in the Relay_Log_File row.
std::string SlaveListing(const std::string& relay_log_file) {
  return "*************************** 1. row ***************************\n"
         "               Slave_IO_State: Waiting for master to send event\n"
         "               Relay_Log_File: " +
         relay_log_file + "\n                Relay_Log_Pos: 555\n";
}

// The two nodes: this one with my.cnf in a temporary directory, the peer
// behind a recorded connection that serves its my.cnf and keeps what is
// written back. The local database script and the peer's (through the
// system's ssh) answer with the slave status each node's replica has.
class UpdateDbConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files really move (as root through sudo); nothing else runs.
    runner_.OnCall(
        [](const ExecRequest& r) {
          // Matches the moves that put a rewritten file in its place. If they were merely
          // recorded, the files read back afterwards would still hold their old text.
          return testing::CommandLine(r).find("bash -c mv -f -- ") != std::string::npos;
        },
        [](const ExecRequest& r) { return ProcessRunner().Run(r); });
    // Written anew on each call, which the failure test uses to start every case from the same
    // local file.
    args_.mysqlConfigFile = dir_.Write("my.cnf", kLocalMyCnf);
    args_.slaveIp = "10.0.0.2";
    peer_client_ = std::make_shared<FakeSshClient>();
    peer_client_->On("cat ", FakeSshClient::Exited(0, kPeerMyCnf));
    // The false selects the mode that uses the given connection, so the peer's file commands are
    // recorded in peer_client_.
    peer_ = NewSshWrapper(peer_client_, false, "root", "10.0.0.2", 22);
  }

  void LocalRelayLog(const std::string& name) {
    // This text and the one in PeerRelayLog match different command lines: the local script runs
    // through bash -c, while the peer's has its words quoted. One runner can therefore give the
    // two nodes different names.
    runner_.On("bash -c bash /usr/local/pavra2/bin/pavra2-mysql slave", 0, SlaveListing(name));
  }
  void PeerRelayLog(const std::string& name) {
    runner_.On("'/usr/local/pavra2/bin/pavra2-mysql' 'slave'", 0, SlaveListing(name));
  }

  // Read through the real file system, past the fakes. A file that cannot be read gives an empty
  // string, on which the HasSubstr checks fail.
  std::string LocalFile() { return RealFileSystem().ReadFile(args_.mysqlConfigFile).value_or(""); }
  // What was copied to the peer's staging file.
  std::string PeerWritten() {
    // Returns the input of the first copy, or an empty string when nothing was sent.
    for (const FakeSshClient::Call& c : peer_client_->calls()) {
      if (c.command.find("/bin/cat > /tmp/scpTmpFile") != std::string::npos) return c.input;
    }
    return "";
  }
  void ExpectNoTempFileLeft() {
    // The recording file system remembers the temporary files it handed out, so they can be looked
    // for after the run.
    for (const std::string& temp : fs_.temp_files()) {
      EXPECT_FALSE(RealFileSystem().Exists(temp)) << temp;
    }
  }

  testing::TempDir dir_;
  // The runner and the file system are declared before scoped_, which holds pointers to them, so
  // they are destroyed after it.
  FakeRunner runner_;
  testing::RecordingFileSystem fs_;
  ScopedSystem scoped_{System{&runner_, &fs_, nullptr, nullptr}};
  std::shared_ptr<FakeSshClient> peer_client_;
  SshClientWrapper peer_;
  InstallArgs args_;
};

TEST_F(UpdateDbConfigTest, InstallMakesThisNodeServerOneAndKeepsEachRelayLogName) {
  LocalRelayLog("node-a-relay-bin.000012");
  PeerRelayLog("node-b-relay-bin.000003");

  ASSERT_TRUE(updateDbConfig(true, args_, peer_));

  std::string local = LocalFile();
  // With install, this node becomes 1 and the peer 2, for the server id and the auto-increment
  // offset alike. Each file keeps the relay-log name of its own replica and not the other's.
  EXPECT_THAT(local, HasSubstr("server_id=1\n"));
  EXPECT_THAT(local, HasSubstr("auto-increment-offset=1\n"));
  EXPECT_THAT(local, HasSubstr("relay_log=node-a-relay-bin\n"));
  EXPECT_THAT(local, HasSubstr("log-bin=mysql-bin\n"));
  // A section other than [mysqld] must come through unchanged.
  EXPECT_THAT(local, HasSubstr("[client]\nsocket=/run/mysqld/mysqld.sock\n"));

  std::string peer = PeerWritten();
  EXPECT_THAT(peer, HasSubstr("server_id=2\n"));
  EXPECT_THAT(peer, HasSubstr("auto-increment-offset=2\n"));
  EXPECT_THAT(peer, HasSubstr("relay_log=node-b-relay-bin\n"));
  EXPECT_THAT(peer, HasSubstr("user=mysql\n"));
  EXPECT_THAT(peer, HasSubstr("skip-name-resolve\n"));
  // The old id has to be replaced; a second server_id line added next to it would be caught here.
  EXPECT_THAT(peer, Not(HasSubstr("server_id=1")));

  // Moved onto the peer's my.cnf, then both servers restarted.
  std::vector<std::string> remote = peer_client_->commands();
  ASSERT_GE(remote.size(), 4u);
  // The peer's slave status is asked for through the runner and not this connection, so it does
  // not shift these positions: the read comes first, the move onto my.cnf third and the restart
  // last.
  EXPECT_THAT(remote[0], HasSubstr("cat '" + args_.mysqlConfigFile + "'"));
  EXPECT_THAT(remote[2], HasSubstr("mv -f '/tmp/scpTmpFile"));
  EXPECT_THAT(remote[2], HasSubstr(args_.mysqlConfigFile));
  EXPECT_THAT(remote.back(), HasSubstr("systemctl restart mariadb"));
  EXPECT_THAT(runner_.command_lines(), ::testing::Contains(HasSubstr("systemctl restart mariadb")));
  ExpectNoTempFileLeft();
}

TEST_F(UpdateDbConfigTest, WithoutInstallALocalServerTwoStaysTwo) {
  // Without install the id in the local file decides: 2 here, so the peer must become 1, although
  // its own file says 1 as well.
  args_.mysqlConfigFile = dir_.Write("my.cnf", "[mysqld]\nserver_id=2\n");
  // Neither replica has a relay log yet: the recommended name.
  ASSERT_TRUE(updateDbConfig(false, args_, peer_));

  EXPECT_THAT(LocalFile(), HasSubstr("server_id=2\n"));
  EXPECT_THAT(LocalFile(), HasSubstr("auto-increment-offset=2\n"));
  EXPECT_THAT(LocalFile(), HasSubstr("relay_log=mysql-relay-bin\n"));
  EXPECT_THAT(PeerWritten(), HasSubstr("server_id=1\n"));
  EXPECT_THAT(PeerWritten(), HasSubstr("auto-increment-offset=1\n"));
}

TEST_F(UpdateDbConfigTest, FailuresNameTheirStepAndLeaveNoTemporaryFile) {
  // `arrange` breaks one step and `message` is the part of the error that must name it. The rows
  // follow the order of the steps in updateDbConfig.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message;
  } cases[] = {
      {"no local my.cnf",
       [&] { args_.mysqlConfigFile = dir_.Join("missing.cnf"); },
       "getDbConfig: "},
      {"peer my.cnf unreadable",
       [&] { peer_client_->On("cat ", FakeSshClient::Exited(1, "", "No such file")); },
       "generate remote my.conf: read remote my.cnf: exit status 1: No such file"},
      {"peer my.cnf without [mysqld]",
       [&] { peer_client_->On("cat ", FakeSshClient::Exited(0, "[client]\nuser=x\n")); },
       "generate remote my.conf: [mysqld] section not found in /tmp/my.cnf"},
      {"copy to the peer refused",
       [&] { peer_client_->On("/bin/cat > ", FakeSshClient::Exited(1, "", "disk full")); },
       "write remote my.conf: scp tmp file fail: "},
      {"restart fails on the peer",
       [&] { peer_client_->On("systemctl", FakeSshClient::Exited(1, "", "no unit")); },
       "restart DB failed: remote command: systemctl: "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new peer client and a new my.cnf, so the refusal or missing path of the previous
    // case is gone. It must run before `arrange`, whose changes it would otherwise overwrite.
    SetUp();
    c.arrange();
    Status st = updateDbConfig(false, args_, peer_);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.message));
    // fs_ is not reset between cases, so this also looks again at the temporary files of the
    // earlier ones.
    ExpectNoTempFileLeft();
  }
}

TEST(GenerateRemoteMyCnfTest, PasswordLessPeerLinesLoseTheTerminalsCarriageReturns) {
  FakeRunner runner;
  runner.OnCall(
      [](const ExecRequest& r) {
        return testing::CommandLine(r).find("bash -c mv -f -- ") != std::string::npos;
      },
      [](const ExecRequest& r) { return ProcessRunner().Run(r); });
  // Password-less mode starts ssh on this node, so the runner answers for the peer. The forced
  // terminal (-tt) is the reason for the "\r\n" line ends in the reply.
  runner.On("-p 2222 -ttq admin@10.0.0.2 sudo bash -c \"cat '/etc/my.cnf'\"", 0,
            "[mysqld]\r\nuser=mysql\r\n");
  ScopedSystem scoped{System{&runner, nullptr, nullptr, nullptr}};
  SshClientWrapper peer = NewSshWrapper(nullptr, true, "admin", "10.0.0.2", 2222);

  Result<std::string> text = generateRemoteMyCnf(peer, 2, 2, "/etc/my.cnf", "10.0.0.2");
  ASSERT_TRUE(text) << text.error().message();
  // Both the carriage returns and the lines themselves are checked: the text must keep its order
  // and line breaks, with the new id added to a file that had none.
  EXPECT_THAT(*text, Not(HasSubstr("\r")));
  EXPECT_THAT(*text, HasSubstr("[mysqld]\nuser=mysql\n"));
  EXPECT_THAT(*text, HasSubstr("server_id=2\n"));
}

TEST(RelayLogBaseNameTest, Table) {
  struct Case {
    const char* file;
    const char* base;
  } cases[] = {
      {"node-a-relay-bin.000012", "node-a-relay-bin"},
      {"mysql-relay-bin.000001", "mysql-relay-bin"},
      {"./db-1-relay-bin.000002", "./db-1-relay-bin"},
      // Only the first marker counts.
      {"a-relay-bin-relay-bin.000001", "a-relay-bin"},
      // Named without the usual suffix: the name before the number.
      {"replica.000007", "replica"},
      {"replica", ""},
      {"replica.log", ""},
      {".000001", ""},
      {"", ""},
  };
  // The file name is printed on a mismatch to show which row failed. Note that a directory part
  // such as "./" stays in the base name.
  for (const Case& c : cases) EXPECT_EQ(relayLogBaseName(c.file), c.base) << c.file;
}

TEST(RelayLogPrecedenceTest, OnlyAReadableStatusWithARelayLogGivesAnEntry) {
  MysqlSlaveStatus with;
  with.Relay_Log_File = "node-a-relay-bin.000012";
  EXPECT_EQ(relayLogPrecedence(with),
            (std::map<std::string, std::string>{{"relay_log", "node-a-relay-bin"}}));
  // A status that was read but names no relay log and a status that could not be read both give an
  // empty map, so the caller need not tell them apart.
  EXPECT_TRUE(relayLogPrecedence(MysqlSlaveStatus{}).empty());
  EXPECT_TRUE(relayLogPrecedence(Fail(Error("pavra2-mysql: exit status 1"))).empty());
}

}  // namespace
}  // namespace nvx
