// The dual-write verdict and the light repairs against a real replicating
// MariaDB pair on loopback. This node is server b, a replica of a; the
// peer is a. The clients the code starts reach b with the HA admin
// account; the database script, here and on the peer, is answered with
// the server's own listings.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/system.h"
#include "dbsync/dual_write.h"
#include "dbsync/replication_repair.h"
#include "fixtures/db_client_seams.h"
#include "fixtures/fake_runner.h"
#include "fixtures/mariadb_pair.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"
#include "install/db_client.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using testing::FakeRunner;
using testing::MariaDbPair;
using testing::MariaDbServer;
using testing::SlaveRow;

constexpr char kPeer[] = "127.0.0.1:22";
constexpr char kUser[] = "nimvex_ha";
constexpr char kPassword[] = "Rk 9'q\"x$Z\\w#";

class ReplicationComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<MariaDbPair*> pair = testing::SharedMariaDbPair();
    ASSERT_TRUE(pair) << pair.error().message();
    pair_ = *pair;
    ASSERT_TRUE(b().Query("SET sql_log_bin=0;\nCREATE OR REPLACE USER " + SqlQuote(kUser) +
                          "@'localhost' IDENTIFIED BY " + SqlQuote(kPassword) +
                          ";\nGRANT ALL PRIVILEGES ON *.* TO " + SqlQuote(kUser) +
                          "@'localhost';\nSET sql_log_bin=1;\n"));
    runner_ = std::make_unique<testing::LocalDbRunner>(b().socket());
    runner_->On("bash /usr/local/pavra2/bin/pavra2-mysql", [this](const ExecRequest&) { return Script(b()); });
    runner_->On("' date", [](const ExecRequest&) { return FakeRunner::Exited(0); });
    runner_->On("/usr/bin/ssh", [this](const ExecRequest&) { return Script(a()); });
    system_ = std::make_unique<ScopedSystem>(System{runner_.get(), &fs_, nullptr, nullptr});
  }

  void TearDown() override {
    system_.reset();
    if (pair_ != nullptr && (!pair_->Healthy() || !pair_->WaitInSync(std::chrono::seconds(5)))) {
      Status reset = pair_->Reset();
      EXPECT_TRUE(reset) << reset.error().message();
    }
  }

  MariaDbServer& a() { return pair_->a(); }
  MariaDbServer& b() { return pair_->b(); }

  // What the database script prints: master and slave status.
  static ExecResult Script(MariaDbServer& server) {
    auto master = server.QueryVertical("SHOW MASTER STATUS");
    auto slave = server.QueryVertical("SHOW SLAVE STATUS");
    if (!master || !slave) return FakeRunner::Exited(1, "", "ERROR 2002 (HY000): Can't connect\n");
    return FakeRunner::Exited(0, *master + *slave);
  }

  std::string Get(MariaDbServer& server, const std::string& statement, const std::string& field) {
    auto row = server.QueryRow(statement);
    EXPECT_TRUE(row) << row.error().message();
    return row ? (*row)[field] : "";
  }

  bool RanStatement() {
    for (const ExecRequest& r : runner_->requests()) {
      if (testing::CommandLine(r).find("CHANGE MASTER") != std::string::npos) return true;
    }
    return false;
  }

  // b's SQL thread stops; a writes; b's I/O thread reads it all and stops.
  void ReadButNotExecuted(const std::string& writes) {
    ASSERT_TRUE(pair_->WaitInSync());
    ASSERT_TRUE(b().Query("STOP SLAVE SQL_THREAD;\n"));
    ASSERT_TRUE(a().Query(writes));
    std::string end = Get(a(), "SHOW MASTER STATUS", "Position");
    auto read = pair_->WaitForSlave(
        b(), [&](const SlaveRow& row) { return row.at("Read_Master_Log_Pos") == end; }, "b reading a's writes");
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(pair_->StopSlave(b()));
  }

  // b asks a for a position past the end of a's log, a's log having lost
  // what b read but never executed (as after a crash of a before its log
  // reached the disk). With `extra`, a writes it after the loss.
  void BreakWithLostTail(const std::string& extra) {
    ASSERT_TRUE(pair_->Reset());
    ASSERT_TRUE(pair_->WaitInSync());
    std::string executed = Get(b(), "SHOW SLAVE STATUS", "Exec_Master_Log_Pos");
    ReadButNotExecuted("CREATE DATABASE IF NOT EXISTS nvx_fixture;\nCREATE DATABASE IF NOT EXISTS nvx_lost;\n");
    ASSERT_TRUE(a().Query("RESET MASTER;\n" + extra));
    if (extra.empty()) {
      ASSERT_EQ(Get(a(), "SHOW MASTER STATUS", "Position"), executed) << "a's fresh log ends where b executed";
    }
    // Only the I/O thread: the SQL thread would execute what b read.
    ASSERT_TRUE(b().Query("START SLAVE IO_THREAD;\n"));
    auto broken = pair_->WaitForSlave(
        b(), [](const SlaveRow& row) { return row.at("Last_IO_Errno") == "1236"; }, "b's I/O thread on 1236");
    ASSERT_TRUE(broken) << broken.error().message();
  }

  MariaDbPair* pair_ = nullptr;
  testing::TempDir root_;
  testing::RootedFileSystem fs_{root_.path()};
  std::unique_ptr<testing::LocalDbRunner> runner_;
  std::unique_ptr<ScopedSystem> system_;
};

TEST_F(ReplicationComponentTest, LogSlaveUpdatesAsTheAccount) {
  LogSlaveUpdates lsu = logSlaveUpdatesQueries(kUser, kPassword);
  EXPECT_TRUE(lsu.ok);
  EXPECT_FALSE(lsu.on);
  // The password in the client's own option file is the one that counts.
  EXPECT_FALSE(logSlaveUpdatesQueries(kUser, "wrong").ok);
  for (const ExecRequest& r : runner_->requests()) {
    EXPECT_THAT(testing::CommandLine(r), ::testing::Not(HasSubstr("Rk 9")));
  }
}

TEST_F(ReplicationComponentTest, AlignedPairIsSingleWriteAndAnUnreadPeerWriteIsDual) {
  ASSERT_TRUE(a().Query("CREATE DATABASE IF NOT EXISTS nvx_fixture;\n"));
  ASSERT_TRUE(pair_->WaitInSync());
  DualWriteCheckResult r = CheckDualWrite(kPeer, kUser, kPassword);
  EXPECT_EQ(int(r.Verdict), DualWriteVerdict::SINGLE_WRITE) << r.Reason;
  EXPECT_EQ(r.PeerMasterFile, Get(a(), "SHOW MASTER STATUS", "File"));
  EXPECT_EQ(std::to_string(r.PeerMasterPos), Get(a(), "SHOW MASTER STATUS", "Position"));
  EXPECT_EQ(r.LocalSlaveFile, r.PeerMasterFile);
  EXPECT_EQ(r.LocalSlavePos, r.PeerMasterPos);

  // The peer writes while this node does not read from it.
  ASSERT_TRUE(pair_->StopSlave(b()));
  ASSERT_TRUE(a().Query("CREATE DATABASE IF NOT EXISTS nvx_split;\n"));
  r = CheckDualWrite(kPeer, kUser, kPassword);
  EXPECT_EQ(int(r.Verdict), DualWriteVerdict::DUAL_WRITE) << r.Reason;
  EXPECT_THAT(r.Reason, HasSubstr("peer has independent writes: peer=" + r.PeerMasterFile));
  EXPECT_GT(r.PeerMasterPos, r.LocalSlavePos);
  ASSERT_TRUE(a().Query("DROP DATABASE nvx_split;\n"));
  ASSERT_TRUE(pair_->StartSlave(b()));
}

TEST_F(ReplicationComponentTest, Repair1236MendsASlaveThatExecutedAllThePeerHas) {
  BreakWithLostTail("");
  EXPECT_TRUE(tryRepair1236(kUser, kPassword, kPeer));
  EXPECT_TRUE(RanStatement());
  auto row = pair_->SlaveStatus(b());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("Slave_IO_Running"), "Yes");
  EXPECT_EQ(row->at("Slave_SQL_Running"), "Yes");
  EXPECT_EQ(row->at("Last_IO_Errno"), "0");
  // Replicating again: a's next write arrives.
  ASSERT_TRUE(a().Query("CREATE DATABASE IF NOT EXISTS nvx_after;\n"));
  ASSERT_TRUE(pair_->WaitCaughtUp(b(), std::chrono::seconds(5)));
  EXPECT_THAT(*b().Query("SHOW DATABASES;\n"), HasSubstr("nvx_after"));
}

TEST_F(ReplicationComponentTest, Repair1236RefusesWhenThePeerHasOneMoreEvent) {
  BreakWithLostTail("CREATE DATABASE IF NOT EXISTS nvx_unseen;\n");
  auto before = pair_->SlaveStatus(b());
  ASSERT_TRUE(before);
  EXPECT_FALSE(tryRepair1236(kUser, kPassword, kPeer));
  EXPECT_FALSE(RanStatement());
  auto after = pair_->SlaveStatus(b());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("Last_IO_Errno"), "1236");
  EXPECT_EQ(after->at("Exec_Master_Log_Pos"), before->at("Exec_Master_Log_Pos"));
  EXPECT_EQ(after->at("Read_Master_Log_Pos"), before->at("Read_Master_Log_Pos"));
}

TEST_F(ReplicationComponentTest, Repair1594MendsARelayLogDamagedOnDisk) {
  ReadButNotExecuted(
      "CREATE DATABASE IF NOT EXISTS nvx_fixture;\n"
      "CREATE TABLE IF NOT EXISTS nvx_fixture.relay (id INT PRIMARY KEY, v VARCHAR(64));\n"
      "REPLACE INTO nvx_fixture.relay VALUES (1, 'one'), (2, 'two');\n");
  auto stopped = pair_->SlaveStatus(b());
  ASSERT_TRUE(stopped);
  // The length field of the next event the SQL thread would read.
  std::string relay = b().datadir() + "/" + stopped->at("Relay_Log_File");
  off_t next = std::stoll(stopped->at("Relay_Log_Pos"));
  int fd = ::open(relay.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << relay;
  const unsigned char garbage[4] = {0xf0, 0xff, 0xff, 0x7f};
  ASSERT_EQ(::pwrite(fd, garbage, sizeof garbage, next + 9), 4);
  ::close(fd);
  ASSERT_TRUE(b().Query("START SLAVE SQL_THREAD;\n"));
  auto broken = pair_->WaitForSlave(
      b(), [](const SlaveRow& row) { return row.at("Last_Errno") == "1594"; }, "b's SQL thread on 1594",
      std::chrono::seconds(5));
  ASSERT_TRUE(broken) << broken.error().message();

  EXPECT_TRUE(tryRepair1594(kUser, kPassword));
  ASSERT_TRUE(pair_->WaitCaughtUp(b(), std::chrono::seconds(5)));
  EXPECT_EQ(*b().Query("SELECT v FROM nvx_fixture.relay ORDER BY id;\n"), "one\ntwo\n");
}

}  // namespace
}  // namespace nvx
