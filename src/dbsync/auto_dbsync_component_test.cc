// The data path of the VIP pipeline between two throwaway MariaDB servers
// that replicate from each other: "a" is the VIP node, "b" the peer behind
// a connection whose commands run on this machine against b. The gates
// around it are set to pass; the backup, the dump, the import and the
// restart of b's slave are real.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/system.h"
#include "dbsync/auto_dbsync.h"
#include "fixtures/db_client_seams.h"
#include "fixtures/mariadb_pair.h"
#include "fixtures/temp_dir.h"
#include "install/db_client.h"
#include "rt/db_backup.h"

namespace nvx {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::MariaDbPair;
using testing::MariaDbServer;

constexpr char kUser[] = "nimvex_ha";
// The blank, both quotes, the dollar sign, the backslash and the hash mean something to a shell,
// to SQL or to an option file, so a step that quotes the password wrongly fails the login and with
// it the test.
constexpr char kPassword[] = "Rk 9'q\"x$Z\\w#";

// A column that is missing or empty reads as 0, which for the errno columns means no error. Other
// text that is not a number makes std::stoi throw.
int ToInt(const testing::SlaveRow& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() || it->second.empty() ? 0 : std::stoi(it->second);
}

// The light 1236 repair is not replaced below, so the real one runs first and has to decline. Had
// it succeeded, the run would have ended at STAGE2_REPAIR and the check for COMPLETE would fail.
TEST(AutoDbsyncComponentTest, PeerBrokenBy1236IsRewrittenFromTheVipNodeAndReplicatesAgain) {
  Result<MariaDbPair*> shared = testing::SharedMariaDbPair();
  ASSERT_TRUE(shared) << shared.error().message();
  MariaDbPair& pair = **shared;
  for (MariaDbServer* s : {&pair.a(), &pair.b()}) {
    // With sql_log_bin off the account stays out of the binary log, so creating it on one server
    // does not replicate to the other, which gets its own from the same loop.
    ASSERT_TRUE(s->Query("SET sql_log_bin=0;\nCREATE OR REPLACE USER " + SqlQuote(kUser) +
                         "@'localhost' IDENTIFIED BY " + SqlQuote(kPassword) +
                         ";\nGRANT ALL PRIVILEGES ON *.* TO " + SqlQuote(kUser) +
                         "@'localhost';\nSET sql_log_bin=1;\n"));
  }
  // The break has to come before the writes below. With b's slave still working they would reach b
  // by replication and the test would prove nothing about the import.
  Result<testing::SlaveRow> broken = pair.BreakWithPurgedBinlog(pair.b());
  ASSERT_TRUE(broken) << broken.error().message();
  // What b never got: a's databases written after the break.
  ASSERT_TRUE(pair.a().Query(
      "CREATE DATABASE nimvex; CREATE DATABASE nimvex_rest;"
      "CREATE TABLE nimvex.VmInstanceVO (id INT PRIMARY KEY, name TEXT);"
      "INSERT INTO nimvex.VmInstanceVO VALUES (1, 'vm-1'), (3, 'vm-3');"
      "CREATE TABLE nimvex_rest.RestAPIVO (id INT PRIMARY KEY);"
      "INSERT INTO nimvex_rest.RestAPIVO VALUES (7);"));

  testing::TempDir dir;
  testing::LocalDbRunner runner(pair.a().socket());
  auto peer = std::make_shared<testing::LocalPeerClient>(pair.b().socket());
  // Declared after the runner it points to, so it is destroyed before it.
  ScopedSystem seams({&runner, nullptr, nullptr, nullptr});

  AutoDbsyncOps ops = RealAutoDbsyncOps();
  ops.logPath = dir.Join("auto-dbsync.log");
  ops.lockPath = dir.Join("dbsync.lock");
  ops.haStatus = [] {
    HaStatus s;
    s.OwnsVip = true;
    return Result<HaStatus>(s);
  };
  ops.nodeInfo = [] {
    NodeInfo f;
    f.PeerIp = "127.0.0.1";
    return Result<NodeInfo>(f);
  };
  ops.installRecord = [] { return Result<InstallRecord>(InstallRecord{}); };
  ops.credentials = [] { return Result<MysqlCredentials>(MysqlCredentials{kUser, kPassword}); };
  // The run asks for this status three times: to validate the trigger, to note b's position before
  // the backup and to verify replication at the end. Relay_Master_Log_File is not filled in, so no
  // position is kept for a repoint.
  ops.peerSlave = [&](const std::string&) -> Result<MysqlSlaveStatus> {
    Result<testing::SlaveRow> row = pair.SlaveStatus(pair.b());
    if (!row) return Fail(row.error());
    MysqlSlaveStatus s;
    s.Last_IO_Errno = ToInt(*row, "Last_IO_Errno");
    s.Last_Errno = ToInt(*row, "Last_Errno");
    s.Slave_IO_Running = (*row)["Slave_IO_Running"];
    s.Slave_SQL_Running = (*row)["Slave_SQL_Running"];
    return s;
  };
  ops.peerAlive = [](const NodeInfo&, const InstallRecord&) { return true; };
  ops.dualWrite = [](const std::string&, const MysqlCredentials&) {
    DualWriteCheckResult r;
    r.Verdict = DualWriteVerdict::SINGLE_WRITE;
    r.Reason = "all conditions passed";
    return r;
  };
  ops.sshClient = [&](const NodeInfo&, const InstallRecord&) { return Result<SshClientPtr>(peer); };
  // The release does nothing but is a real function, because an empty HeldLock would count as no
  // lock when the run gives back what it holds.
  ops.lockPeer = [](SshClientPtr, const std::string&) { return Result<HeldLock>([] {}); };
  ops.peerDisk = [](int) { return Result<std::string>("12%"); };
  std::string backup = dir.Join("nimvex-backup-db.gz");
  ops.backupPath = [&] { return Result<std::string>(backup); };
  ops.dumpFile = [&] { return GetTempFile(dir.path(), "auto-dbsync"); };

  // As a peer-triggered run it validates 1236 against b's slave status and skips the authority
  // check, so no SSH wrapper is needed.
  AutoDbsyncResult r = RunAutoDbsync(1236, true, ops);

  std::ifstream in(ops.logPath);
  std::stringstream log;
  log << in.rdbuf();
  ASSERT_EQ(r.Stage, "COMPLETE") << r.Message << "\n" << log.str();
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.BackupPath, backup);
  // COMPLETE alone does not show this: the run also ends there when the slave threads are not
  // running, and the log line is what tells the two apart.
  EXPECT_THAT(log.str(), HasSubstr("STAGE6_VERIFY: replication restored, IO/SQL running"));
  EXPECT_THAT(log.str(), ::testing::Not(HasSubstr(kPassword)));
  std::ifstream saved(backup);
  EXPECT_TRUE(saved.good() && saved.peek() != EOF) << "the peer's backup is missing or empty";

  auto rows = pair.b().Query("SELECT * FROM nimvex.VmInstanceVO ORDER BY id;");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, "1\tvm-1\n3\tvm-3\n");
  // b replicates from a again: a later write on a arrives.
  ASSERT_TRUE(pair.a().Query("INSERT INTO nimvex_rest.RestAPIVO VALUES (8);"));
  // Replication is asynchronous, so reading b straight after the insert on a could miss row 8.
  Status caught_up = pair.WaitCaughtUp(pair.b());
  ASSERT_TRUE(caught_up) << caught_up.error().message();
  EXPECT_EQ(*pair.b().Query("SELECT id FROM nimvex_rest.RestAPIVO ORDER BY id;"), "7\n8\n");
  // A command line can be seen in the peer's process list, so the password must travel by another
  // way.
  for (const auto& call : peer->calls()) EXPECT_THAT(call.command, ::testing::Not(HasSubstr(kPassword)));
  Status reset = pair.Reset();
  EXPECT_TRUE(reset) << reset.error().message();
}

}  // namespace
}  // namespace nvx
