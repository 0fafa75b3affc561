// The replication readers on what the database itself prints, from a real
// master-master pair: replicating, stopped and broken.
#include <gtest/gtest.h>

#include "base/journal.h"
#include "base/paths.h"
#include "base/system.h"
#include "fixtures/mariadb_pair.h"
#include "fixtures/temp_dir.h"
#include "rt/ha_status.h"
#include "rt/mysql_status.h"

namespace nvx {
namespace {

using testing::MariaDbPair;
using testing::MariaDbServer;

// Holds a pointer to the shared server pair. The helpers send one statement to one server and pass
// its vertical listing through the parser under test.
class MysqlStatusComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = testing::SharedMariaDbPair();
    // GoogleTest skips the test body after a fatal failure in SetUp, so a body runs only once
    // pair_ has been set.
    ASSERT_TRUE(pair) << pair.error().message();
    pair_ = *pair;
  }

  std::string Listing(MariaDbServer& server, const std::string& statement) {
    auto text = server.QueryVertical(statement);
    // A function that returns a value cannot use ASSERT_TRUE, so a failed query is recorded as a
    // non-fatal failure and read as an empty listing, which parses to a default record.
    EXPECT_TRUE(text) << text.error().message();
    return text.value_or("");
  }
  MysqlMasterStatus Master(MariaDbServer& s) {
    return ParseMysqlMasterStatus(Listing(s, "SHOW MASTER STATUS"));
  }
  MysqlSlaveStatus Slave(MariaDbServer& s) {
    return ParseMysqlSlaveStatus(Listing(s, "SHOW SLAVE STATUS"));
  }

  MariaDbPair* pair_ = nullptr;
};

TEST_F(MysqlStatusComponentTest, ReplicatingPairReadsCaughtUpBothWays) {
  MariaDbPair& p = *pair_;
  // IF NOT EXISTS and REPLACE let these statements run again on a pair that already has the table
  // and row; a plain INSERT of id 1 would then fail.
  ASSERT_TRUE(p.a().Query("CREATE DATABASE IF NOT EXISTS readers;\n"
                          "CREATE TABLE IF NOT EXISTS readers.t (id INT PRIMARY KEY);\n"
                          "REPLACE INTO readers.t VALUES (1);\n"));
  // The four listings below are read one after another. A replica still catching up would show a
  // position behind its master's and break the equal pairs checked later.
  ASSERT_TRUE(p.WaitInSync());

  MysqlMasterStatus a_master = Master(p.a());
  MysqlMasterStatus b_master = Master(p.b());
  MysqlSlaveStatus a_slave = Slave(p.a());
  MysqlSlaveStatus b_slave = Slave(p.b());

  EXPECT_EQ(a_master.File, "mysql-bin.000001");
  // The first event of a binary log starts at position 4, after the magic bytes, so a larger value
  // means that events were written.
  EXPECT_GT(a_master.Position, 4);
  EXPECT_EQ(b_slave.Master_Host, "127.0.0.1");
  EXPECT_EQ(b_slave.Master_User, p.replication_user());
  EXPECT_EQ(b_slave.Master_Port, p.a().port());
  // The ids cross over: b replicates from the server with id 1, and a from the server with id 2.
  EXPECT_EQ(b_slave.Master_Server_Id, 1);
  EXPECT_EQ(a_slave.Master_Server_Id, 2);
  EXPECT_EQ(b_slave.Slave_IO_Running, "Yes");
  EXPECT_EQ(b_slave.Slave_SQL_Running, "Yes");
  EXPECT_EQ(b_slave.Slave_IO_State, "Waiting for master to send event");
  EXPECT_EQ(b_slave.Seconds_Behind_Master, 0);
  EXPECT_EQ(b_slave.Relay_Log_File.rfind("mysql-relay-bin.", 0), 0u) << b_slave.Relay_Log_File;
  EXPECT_GT(b_slave.Relay_Log_Pos, 0);
  EXPECT_GT(b_slave.Relay_Log_Space, 0);
  EXPECT_EQ(b_slave.Connect_Retry, 1);

  // a is "local", b is "peer": both direction rows show equal pairs.
  std::vector<ComparisonRow> rows = CompareMasterAndSlave(&a_master, &b_master, &a_slave, &b_slave);
  // The rows are read by index below, so a wrong count has to end the test here.
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[1][0], "Local->Peer");
  // Row 1 sets a's own log position beside what b has read of it; row 2 does the same for b's log
  // and a's replica.
  EXPECT_EQ(rows[1][1], rows[1][2]);
  EXPECT_EQ(rows[1][1], fmt::format("mysql-bin.000001, {}", a_master.Position));
  EXPECT_EQ(rows[2][0], "Peer->Local");
  EXPECT_EQ(rows[2][1], rows[2][2]);

  // The status report's replica lines come from the same listing.
  HaStatus ha = ParseHaStatusReport(Listing(p.b(), "SHOW SLAVE STATUS"));
  EXPECT_TRUE(ha.SlaveIoRunning);
  EXPECT_TRUE(ha.SlaveSqlRunning);
  EXPECT_EQ(ha.DbSyncTime, 0);
}

TEST_F(MysqlStatusComponentTest, StoppedReplica) {
  MariaDbPair& p = *pair_;
  ASSERT_TRUE(p.StopSlave(p.b()));
  // One listing goes to both parsers, so their different treatment of the same NULL delay can be
  // compared.
  std::string listing = Listing(p.b(), "SHOW SLAVE STATUS");

  MysqlSlaveStatus s = ParseMysqlSlaveStatus(listing);
  EXPECT_EQ(s.Slave_IO_Running, "No");
  EXPECT_EQ(s.Slave_SQL_Running, "No");
  EXPECT_EQ(s.Seconds_Behind_Master, 0);  // NULL
  EXPECT_EQ(s.Last_IO_Errno, 0);
  std::string json = nlohmann::ordered_json(s).dump();
  // The key Last_SQL_Errno is written even without a message, but it cannot satisfy this search:
  // the two names part after "Last_SQL_Err".
  EXPECT_EQ(json.find("Last_SQL_Error"), std::string::npos) << json;

  // The capture has to exist before the report is parsed, because the journal entry is made during
  // parsing. The report marks the unknown delay with its own constant, where the record above
  // holds 0.
  ScopedJournalCapture journal;
  HaStatus ha = ParseHaStatusReport(listing);
  EXPECT_FALSE(ha.SlaveIoRunning);
  EXPECT_FALSE(ha.SlaveSqlRunning);
  EXPECT_EQ(ha.DbSyncTime, kUnknownDbSyncTime);
  ASSERT_EQ(journal.entries().size(), 1u);
  EXPECT_EQ(journal.entries()[0].message, "Seconds_Behind_Master: NULL");
}

TEST_F(MysqlStatusComponentTest, BrokenReplicaShowsItsErrors) {
  MariaDbPair& p = *pair_;
  auto dup = p.BreakWithDuplicateKey(p.b());
  ASSERT_TRUE(dup) << dup.error().message();
  MysqlSlaveStatus s = Slave(p.b());
  // A duplicate key, error 1062, stops only the thread that applies events; the I/O thread goes on
  // reading from the master.
  EXPECT_EQ(s.Slave_IO_Running, "Yes");
  EXPECT_EQ(s.Slave_SQL_Running, "No");
  EXPECT_EQ(s.Last_Errno, 1062);
  EXPECT_EQ(s.Last_SQL_Errno, 1062);
  EXPECT_EQ(s.Last_SQL_Error, dup->at("Last_SQL_Error"));
  EXPECT_NE(s.Last_SQL_Error.find("Duplicate entry"), std::string::npos);
  // Stopped where the failing event starts: behind what the I/O thread read.
  EXPECT_LT(s.Exec_Master_Log_Pos, s.Read_Master_Log_Pos);

  auto purged = p.BreakWithPurgedBinlog(p.a());
  ASSERT_TRUE(purged) << purged.error().message();
  // From here s is a's replica, and it serves as the local slave in the comparison below.
  s = Slave(p.a());
  // Now the reading side stops instead, since the master can no longer supply the log that was
  // asked for.
  EXPECT_EQ(s.Slave_IO_Running, "No");
  EXPECT_EQ(s.Last_IO_Errno, 1236);
  // The message holds colons of its own; it is read whole.
  EXPECT_EQ(s.Last_IO_Error, purged->at("Last_IO_Error"));
  EXPECT_NE(s.Last_IO_Error.find("Got fatal error 1236 from master"), std::string::npos);

  MysqlMasterStatus a_master = Master(p.a());
  MysqlMasterStatus b_master = Master(p.b());
  MysqlSlaveStatus b_slave = Slave(p.b());
  std::vector<ComparisonRow> rows = CompareMasterAndSlave(&a_master, &b_master, &s, &b_slave);
  // Column 1 is a and column 2 is b. The SQL thread of a still runs while b's is stopped, so each
  // node's error shows up in its own column.
  EXPECT_EQ(rows[10], (ComparisonRow{"Slave_SQL_Running", "Yes", "No"}));
  EXPECT_EQ(rows[12][1], s.Last_IO_Error);
  EXPECT_EQ(rows[13][2], b_slave.Last_SQL_Error);
}

// A command seam that runs everything for real, but the database script
// is a stand-in that prints the server's own listings.
class StandInScriptRunner : public CommandRunner {
 public:
  explicit StandInScriptRunner(std::string script) : script_(std::move(script)) {}
  ExecResult Run(const ExecRequest& request) override {
    // The request is const, so the path is swapped in a copy. Searching inside each argument also
    // finds the path when it is part of a longer shell command string.
    ExecRequest real = request;
    for (std::string& arg : real.argv) {
      size_t at = arg.find(paths::kMysqlStatusScript);
      if (at != std::string::npos) {
        arg.replace(at, std::string(paths::kMysqlStatusScript).size(), script_);
      }
    }
    return ProcessRunner().Run(real);
  }

 private:
  std::string script_;
};

TEST_F(MysqlStatusComponentTest, LocalReadersRunTheScriptAndParseItsOutput) {
  MariaDbPair& p = *pair_;
  // The script's output is later compared with listings queried afresh, so positions must have
  // settled before either is read.
  ASSERT_TRUE(p.WaitInSync());
  testing::TempDir dir;
  // The backslashes pass two layers: C++ turns four into two, and the shell's printf turns two
  // into one, so the client receives \G, which asks for a vertical listing. The heading has no
  // colon and is skipped by the parsers.
  std::string script = dir.Write(
      "pavra2-mysql",
      "#!/bin/bash\n"
      "echo 'Status report from (Self / Peer) is (127.0.0.1 / 127.0.0.1)'\n"
      "printf 'show master status\\\\G\\nshow slave status\\\\G\\n' | mariadb --defaults-file=" +
          p.b().client_defaults_file() + "\n");
  StandInScriptRunner runner(script);
  // The runner is declared first, so it outlives the scope that points to it.
  ScopedSystem system({&runner, nullptr, nullptr, nullptr});

  // No wrapper is needed, because it is looked at only for a remote read.
  Result<MysqlMasterStatus> master = GetMysqlMasterStatus(nullptr, false);
  ASSERT_TRUE(master) << master.error().message();
  Result<MysqlSlaveStatus> slave = GetMysqlSlaveStatus();
  ASSERT_TRUE(slave) << slave.error().message();

  EXPECT_EQ(*master, Master(p.b()));
  EXPECT_EQ(*slave, Slave(p.b()));
  // This is b's listing, so the id is that of its master, a.
  EXPECT_EQ(slave->Master_Server_Id, 1);
  EXPECT_EQ(slave->Slave_SQL_Running, "Yes");
}

}  // namespace
}  // namespace nvx
