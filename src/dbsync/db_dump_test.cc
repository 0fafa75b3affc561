/*
 * Checks the skip options, the size table parser, export, import, slave change and node status
 * check without a database or a peer. Fakes take the place of the local command runner and the SSH
 * client; they answer with scripted exit codes and record what they were given. The tests then
 * compare those records with the order of the statements, the password's place on the input and
 * the text shown. For replies, a fake looks for a piece of the command, so the scripted pieces
 * have to fit the commands the code builds.
 */
#include "dbsync/db_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "dbsync/mn_check.h"
#include "fixtures/capture_stdout.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/temp_dir.h"
#include "rt/db_backup.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CaptureStdout;
using testing::FakeRunner;
using testing::FakeSshClient;

// Moves on by one character after a hit, so overlapping matches would count as well.
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(GetSkipTest, OnlyTheThreeLowBitsCountInGroupOrder) {
  struct Case {
    int mode;
    int tables;
    std::string first;
  } cases[] = {
      {0, 0, ""},
      {8, 0, ""},
      {1, 10, "nimvex.BillingVO"},
      {2, 6, "nimvex.VmUsageHistoryVO"},
      {4, 2, "nimvex.NotificationVO"},
      {3, 16, "nimvex.BillingVO"},
      {7, 18, "nimvex.BillingVO"},
      {12, 2, "nimvex.NotificationVO"},
  };
  // The counts add up by group: 3 is 10 + 6 = 16 and 7 is 10 + 6 + 2 = 18. In 12 the bit of value
  // 8 is ignored and only group3's two tables remain.
  for (const Case& c : cases) {
    Result<std::string> text = getSkip(c.mode);
    ASSERT_TRUE(text);
    EXPECT_EQ(CountOf(*text, "--ignore-table="), c.tables) << c.mode;
    if (c.tables > 0) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The blank
      // after the name makes sure that the whole name is compared.
      EXPECT_EQ(text->rfind("--ignore-table=" + c.first + " ", 0), 0u) << *text;
      // ExportMasterDatabase writes --user right behind this text, so the last option needs its
      // blank too.
      EXPECT_EQ(text->back(), ' ');
    } else {
      EXPECT_EQ(*text, "");
    }
  }
  // group1's options come before group2's, group3's last.
  std::string all = getSkip(7).value();
  // The last table of one group is compared with the first of the next, which proves the order of
  // whole groups.
  EXPECT_LT(all.find("nimvex.VmMemoryBillingVO"), all.find("nimvex.VmUsageHistoryVO"));
  EXPECT_LT(all.find("nimvex.PubIpVipBandwidthUsageHistoryVO"), all.find("nimvex.NotificationVO"));
  const std::string last = "--ignore-table=nimvex_rest.RestAPIVO ";
  EXPECT_EQ(all.substr(all.size() - last.size()), last);
}

TEST(ParseTopSizeTablesTest, KeepsFourFieldLinesOnly) {
  // The outer blanks of the second line are trimmed before the split. "Odd Name" and the error
  // line come to five fields each, and the empty line to a single empty one, so these three are
  // dropped.
  std::vector<TableSize> rows = ParseTopSizeTables(
      "VmInstanceVO\t1200\t5242880\t5.00MB\n"
      "  RestAPIVO\t3\t16384\t0.02MB  \n"
      "Odd Name\t1\t16384\t0.02MB\n"
      "ERROR 1045 (28000): Access denied\n"
      "\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (TableSize{"VmInstanceVO", "1200", "5.00MB"}));
  EXPECT_EQ(rows[1], (TableSize{"RestAPIVO", "3", "0.02MB"}));
}

// TMPDIR unset for the test's lifetime.
class UnsetTmpdir {
 public:
  // had_ tells an unset variable from one set to an empty string, so the destructor restores the
  // second and leaves the first unset. The environment belongs to the whole process, hence the
  // restore.
  UnsetTmpdir() {
    if (const char* v = std::getenv("TMPDIR")) saved_ = v, had_ = true;
    ::unsetenv("TMPDIR");
  }
  ~UnsetTmpdir() {
    if (had_) ::setenv("TMPDIR", saved_.c_str(), 1);
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// The fake runner replaces command execution for the whole test, so neither mysqldump nor mv is
// started.
class ExportTest : public ::testing::Test {
 protected:
  // The dump lies in the test's own directory. The export compares move_dir with the system's
  // temporary directory and not with the place of the dump, so this does not affect whether a move
  // happens.
  Result<TempFile> Dump() { return GetTempFile(dir_.path()); }
  // Looks through all commands since the test began, so once a move was recorded the answer stays
  // true.
  bool Moved() {
    for (const std::string& line : runner_.command_lines()) {
      if (line.find("mv -f") != std::string::npos) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  FakeRunner runner_;
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
};

TEST_F(ExportTest, DumpsBothDatabasesWithoutSkippedTablesAndShowsNoPassword) {
  UnsetTmpdir unset;
  Result<TempFile> dump = Dump();
  ASSERT_TRUE(dump);
  CaptureStdout out;
  // The password contains a quote to bring shell quoting into play, and the user list with one
  // empty name must end up as root. "/tmp/" has a trailing slash but still counts as the temporary
  // directory.
  Status st = ExportMasterDatabase(*dump, "/tmp/", "s3cret'pw", 4, {""});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(Moved());
  EXPECT_THAT(out.text(), HasSubstr("--ignore-table=nimvex.NotificationVO "));
  EXPECT_THAT(out.text(), HasSubstr("--user=root"));
  EXPECT_THAT(out.text(), HasSubstr("[OK]"));
  // Searches only for the part before the quote, because quoting could change how the rest is
  // written and hide a leak.
  for (const ExecRequest& r : runner_.requests()) {
    EXPECT_THAT(testing::CommandLine(r), Not(HasSubstr("s3cret")));
  }
  // A single request means that the dump was the only command run.
  ASSERT_EQ(runner_.requests().size(), 1u);
  std::string line = testing::CommandLine(runner_.requests()[0]);
  // The real command quotes each option, while the line on screen shows the same options bare.
  EXPECT_THAT(line, HasSubstr("'--ignore-table=nimvex_rest.RestAPIVO'"));
  EXPECT_THAT(line, Not(HasSubstr("BillingVO")));
  EXPECT_THAT(line, HasSubstr("'--master-data'"));
  EXPECT_EQ(runner_.requests()[0].stdout_file, dump->path());
}

TEST_F(ExportTest, MovesTheDumpOnlyOutOfTheTemporaryDirectory) {
  UnsetTmpdir unset;
  Result<TempFile> dump = Dump();
  ASSERT_TRUE(dump);
  CaptureStdout out;
  // The last spelling folds to "/tmp" as well. These cases run before the real move because
  // Moved() cannot go back to false.
  for (const char* same : {"/tmp", "/tmp/", "/var/../tmp/./"}) {
    ASSERT_TRUE(ExportMasterDatabase(*dump, same, "pw", 0));
    EXPECT_FALSE(Moved()) << same;
  }
  ASSERT_TRUE(ExportMasterDatabase(*dump, "/var/backups/", "pw", 0));
  EXPECT_TRUE(Moved());
}

TEST_F(ExportTest, AFailedDumpOrMoveFailsTheExport) {
  Result<TempFile> dump = Dump();
  ASSERT_TRUE(dump);
  CaptureStdout out;
  // With an empty move_dir there is no move, so the failure can only come from the dump.
  runner_.On("mysqldump", 2, "", "mysqldump: Got error: 1045: Access denied\n");
  Status st = ExportMasterDatabase(*dump, "", "pw", 0);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("dump master DB failed: "));
  EXPECT_THAT(st.error().message(), HasSubstr("Access denied"));
  EXPECT_THAT(out.text(), HasSubstr("[FAILED]"));

  // The dump has to succeed from here on, or the export would return before it reached the move.
  runner_.On("mysqldump", 0, "");
  runner_.On("mv -f", 1, "", "mv: cannot move\n");
  st = ExportMasterDatabase(*dump, "/nonexistent/elsewhere", "pw", 0);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("move master DB record failed: "));
}

TEST(ImportTest, StopsTheSlaveThenLoadsTheDumpAndReportsAFailedLoad) {
  testing::TempDir dir;
  Result<TempFile> dump = GetTempFile(dir.path());
  ASSERT_TRUE(dump);
  // The write leaves the descriptor at offset 25, the end of the file. That the full text still
  // arrives in the third call shows that the import rewinds first.
  ASSERT_EQ(::write(dump->fd(), "CREATE TABLE t (id INT);\n", 25), 25);
  FakeSshClient client;
  // The two statement runs carry '-s' and get the success answer; the load does not and gets the
  // failing one.
  client.On("mysql", FakeSshClient::Exited(1, "", "ERROR 1005 (HY000): Can't create table"));
  client.On("'-s'", FakeSshClient::Exited(0));
  CaptureStdout out;
  Status st = ImportDatabaseToSlave(client, "pw", true, *dump);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("import replication to slave failed: "));
  EXPECT_THAT(st.error().message(), HasSubstr("Can't create table"));
  std::vector<FakeSshClient::Call> calls = client.calls();
  // Drop, stop and load make three calls. The separate "stop slave;" is sent even though the drop
  // batch already began with one.
  ASSERT_EQ(calls.size(), 3u);
  // The drop and the load stay out of the peer's binary log.
  EXPECT_EQ(calls[0].input,
            "pw\nSET SESSION sql_log_bin=0;stop slave;drop database nimvex;drop database nimvex_rest;");
  EXPECT_EQ(calls[1].input, "pw\nstop slave;");
  // The whole dump from its start, after the password line.
  EXPECT_EQ(calls[2].input, "pw\nCREATE TABLE t (id INT);\n");
  // The load is a session of its own, so the switch in the drop batch does not cover it and the
  // option has to be on its command.
  EXPECT_THAT(calls[2].command, HasSubstr("'--init-command=SET SESSION sql_log_bin=0'"));
  for (const auto& c : calls) EXPECT_THAT(c.command, Not(HasSubstr("pw")));
  EXPECT_THAT(out.text(), HasSubstr("drop slave database has been set"));
  EXPECT_THAT(out.text(), HasSubstr("[FAILED]"));
}

TEST(ChangeSlaveReplicationTest, StopReadsNoMasterAndStartPointsAtTheMasterPosition) {
  auto client = std::make_shared<FakeSshClient>();
  SshClientWrapper wrapper = NewSshWrapper(client, false, "nimvex", "198.51.100.2", 22);
  // Counts the reader's calls: "stop" must work even when the master's position cannot be had.
  int reads = 0;
  MasterStatusReader master = [&](bool remote) -> Result<MysqlMasterStatus> {
    ++reads;
    EXPECT_TRUE(remote);
    return MysqlMasterStatus{"mysql-bin.000042", 1234};
  };
  CaptureStdout out;
  ASSERT_TRUE(ChangeSlaveReplication("stop", "pw", "198.51.100.1", wrapper, true, master));
  EXPECT_EQ(reads, 0);
  ASSERT_TRUE(ChangeSlaveReplication("start", "pw", "198.51.100.1", wrapper, true, master));
  EXPECT_EQ(reads, 1);
  std::vector<FakeSshClient::Call> calls = client->calls();
  // Each change is one call, so stop, CHANGE MASTER and start travel together in a single session.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].input, "pw\nstop slave;");
  EXPECT_EQ(calls[1].input,
            "pw\nstop slave;CHANGE MASTER TO MASTER_HOST='198.51.100.1', "
            "MASTER_LOG_FILE='mysql-bin.000042', MASTER_LOG_POS=1234, "
            "MASTER_CONNECT_RETRY=10;start slave;");
  EXPECT_THAT(out.text(), HasSubstr("Change slave replication status to 'start' ..."));

  MasterStatusReader broken = [](bool) -> Result<MysqlMasterStatus> {
    return Failf("pavra2-mysql: exit status 1");
  };
  Status st = ChangeSlaveReplication("start", "pw", "198.51.100.1", wrapper, true, broken);
  ASSERT_FALSE(st);
  // Still two calls: the failed read sent nothing, not even "stop slave;", so the peer's slave was
  // left alone.
  EXPECT_EQ(client->calls().size(), 2u);
}

TEST(CheckMnStatusTest, BothNodesStoppedAndTheVipHereOrForced) {
  // peer_read tells whether the peer was asked at all. A local failure must end the check before
  // that, as in the third and fourth cases.
  struct Case {
    std::string local_mn;
    bool owns_vip;
    bool force;
    std::string peer_mn;
    std::string error;  // empty: passes
    bool peer_read;
  } cases[] = {
      {"stopped", true, false, "stopped", "", true},
      {"stopped", false, true, "stopped", "", true},
      {"stopped", false, false, "stopped", "not on the vip node, cannot dump database", false},
      {"running", true, true, "stopped",
       "status on local mn is running, not stopped, please run 'pavra2 stop-node' to stop it",
       false},
      {"stopped", true, false, "unknown",
       "status on peer mn[198.51.100.2] is unknown, not stopped, please run 'pavra2 stop-node' "
       "to stop it",
       true},
  };
  NodeInfo facts;
  facts.PeerIp = "198.51.100.2";
  // Force makes up for a missing vip but not for a running local node, and a peer whose status is
  // "unknown" is refused just like a running one.
  for (const Case& c : cases) {
    bool peer_read = false;
    // Both readers capture by reference; they are used only within this pass of the loop, while
    // `c` and `peer_read` still exist.
    MnStatusReaders readers{[&]() -> Result<HaStatus> {
                              HaStatus s;
                              s.MnStatus = c.local_mn;
                              s.OwnsVip = c.owns_vip;
                              return s;
                            },
                            [&](const NodeInfo&) -> Result<HaStatus> {
                              peer_read = true;
                              HaStatus s;
                              s.MnStatus = c.peer_mn;
                              return s;
                            }};
    CaptureStdout out;
    Status st = CheckMnStatus(c.force, facts, readers);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    EXPECT_EQ(peer_read, c.peer_read) << c.error;
    EXPECT_THAT(out.text(), HasSubstr(st ? "[OK]" : "[FAILED]"));
  }
}

}  // namespace
}  // namespace nvx
