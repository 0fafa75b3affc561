// The generated service check against a real replicating MariaDB pair on
// loopback. The script runs in a private mount namespace (its log, counters
// and lock in temporary directories) where only the network probes are
// stand-ins; its mysql and mysqladmin calls reach server b, which
// replicates from a, with the HA admin account and the script's password.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/file_text.h"
#include "fixtures/mariadb_pair.h"
#include "fixtures/script_sandbox.h"
#include "scripts/service_check.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::MariaDbPair;
using testing::MariaDbServer;
using testing::SlaveRow;

constexpr char kVip[] = "198.51.100.100";
constexpr char kPeer[] = "198.51.100.12";
constexpr char kGateway[] = "198.51.100.1";
// Holds the same address as kVip. The script gets the two separately, the path when it is rendered
// and the address as its first argument.
constexpr char kLogPath[] = "/var/log/nimvex/nx-vip-198.51.100.100.log";
constexpr char kLockPath[] = "/run/pavra2-dbsync.lock";
// The password has a blank, both kinds of quotes, a dollar and a backslash. It must survive SQL
// quoting here and shell quoting in the script and still open the same account.
const BasicCredential kCredential{"nimvex_ha", "Rk 9'q\"x$Z\\w"};

// Writes a SQL string literal by doubling quotes and backslashes: a'b\c becomes 'a''b\\c'.
// Doubling the backslash fits a server that reads it as an escape character, as MariaDB does
// unless NO_BACKSLASH_ESCAPES is set.
std::string SqlString(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "''";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Each test gets a new sandbox and a newly rendered script, but the database pair is shared, so
// what a test does to replication outlives it. SetUp therefore waits until the pair is in sync,
// and TearDown brings it back to that state.
class ServiceCheckComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testing::ScriptSandbox>> box = testing::ScriptSandbox::Create();
    // GTEST_SKIP returns from SetUp, so pair_ stays null; TearDown tests for that.
    if (!box) GTEST_SKIP() << box.error().message();
    box_ = std::move(*box);
    Result<MariaDbPair*> pair = testing::SharedMariaDbPair();
    ASSERT_TRUE(pair) << pair.error().message();
    pair_ = *pair;
    MariaDbServer& b = pair_->b();
    // The HA admin account, on this server only.
    auto made = b.Query("SET sql_log_bin=0;\nCREATE OR REPLACE USER " + SqlString(kCredential.Username) +
                        "@'localhost' IDENTIFIED BY " + SqlString(kCredential.Password) +
                        ";\nGRANT ALL PRIVILEGES ON *.* TO " + SqlString(kCredential.Username) +
                        "@'localhost';\nSET sql_log_bin=1;\n");
    ASSERT_TRUE(made) << made.error().message();
    // Created on a, so that b gets both by replication; the wait below makes sure they have
    // arrived.
    ASSERT_TRUE(pair_->a().Query("CREATE DATABASE IF NOT EXISTS svc_check;\n"
                                 "CREATE TABLE IF NOT EXISTS svc_check.t (id INT AUTO_INCREMENT PRIMARY KEY, v INT);\n"));
    Status synced = pair_->WaitInSync();
    ASSERT_TRUE(synced) << synced.error().message();

    box_->Bind("/var/log");
    box_->Bind("/run");
    box_->Bind("/usr/local");
    // The clients talk to b, and only to b: the system option file names
    // its socket, and a wrong password that the script's own must beat.
    box_->Bind("/etc/mysql");
    box_->WriteFile("/etc/mysql/my.cnf", "[client]\nsocket=" + b.socket() + "\npassword=wrong\n");
    // Reports an address other than the VIP, so the script takes this node for one that does not
    // hold it.
    box_->AddProgram("ip", "#!/bin/bash\necho '    inet 198.51.100.11/24 scope global eth0'\n");
    reachable_ = box_->scratch() + "/reachable";
    // The last argument is the address to probe, and grep's exit status becomes that of ping. The
    // match is on whole lines because the gateway's address is also the beginning of the peer's
    // and of the VIP's.
    box_->AddProgram("ping", "#!/bin/bash\ngrep -qxF -- \"${!#}\" " + reachable_ + "\n");
    box_->WriteFile("/usr/local/pavra2/bin/nx-keepalived-notify",
                    "#!/bin/bash\necho \"$*\" >>" + box_->scratch() + "/notify.log\n", 0755);
    Result<std::string> script = NewServiceCheckCtx(kLogPath, kCredential).BuildConf();
    ASSERT_TRUE(script) << script.error().message();
    script_ = box_->scratch() + "/pavra2-service-check";
    // The temporary stream is closed at the end of the statement, so the whole script is on disk
    // before a test runs it.
    std::ofstream(script_) << *script;
  }

  // The delay goes back to 0 because one test sets it to an hour. The slave is stopped first,
  // since CHANGE MASTER is refused while its threads run.
  void TearDown() override {
    if (pair_ == nullptr) return;
    // Leave the pair replicating for whoever comes next.
    auto healed = pair_->b().Query("STOP SLAVE;\nCHANGE MASTER TO MASTER_DELAY=0;\nSTART SLAVE;\n");
    EXPECT_TRUE(healed) << healed.error().message();
    Status synced = pair_->WaitInSync();
    // Restarting the threads does not mend a replica with a conflicting row or a missing log file,
    // so a pair that stays out of sync gets a reset.
    if (!synced) {
      Status reset = pair_->Reset();
      EXPECT_TRUE(reset) << reset.error().message();
    }
  }

  // One run of the check with the VIP answering or not; the peer and the
  // gateway answer.
  ExecResult RunCheck(bool vip_answers) {
    // Rewritten before each run; an address without a line here does not answer.
    std::ofstream(reachable_) << kPeer << "\n" << kGateway << "\n" << (vip_answers ? std::string(kVip) + "\n" : "");
    // The last argument is the path of the single-run marker. The file is not created here, so
    // these are ordinary runs.
    ExecResult r = box_->Run(script_, {kVip, "eth0", kGateway, kPeer, box_->scratch() + "/single_run"});
    // The script's /var/log exists only in its mount namespace; HostPath gives the place where the
    // test can read it.
    log_ = testing::FileText(box_->HostPath(kLogPath));
    EXPECT_THAT(log_, Not(HasSubstr(kCredential.Password)));
    return r;
  }

  SlaveRow Slave() {
    auto row = pair_->SlaveStatus(pair_->b());
    EXPECT_TRUE(row) << row.error().message();
    // The failed query is already reported above; the empty row lets the caller go on to its own
    // comparisons.
    return row ? *row : SlaveRow();
  }

  // ASSERT_TRUE returns from this helper only: a failed insert ends the loop, not the calling
  // test.
  void Write(int rows) {
    for (int i = 0; i < rows; ++i) {
      ASSERT_TRUE(pair_->a().Query("INSERT INTO svc_check.t (v) VALUES (" + std::to_string(i) + ");\n"));
    }
  }

  std::unique_ptr<testing::ScriptSandbox> box_;
  // Not owned by the fixture; null until SetUp has obtained the pair.
  MariaDbPair* pair_ = nullptr;
  std::string reachable_;
  std::string script_;
  std::string log_;
};

// While the VIP answers, a healthy replica is only looked at: both threads still run afterwards.
TEST_F(ServiceCheckComponentTest, AlignedReplicaPassesWhileTheVipAnswers) {
  Write(3);
  ASSERT_TRUE(pair_->WaitInSync());

  ExecResult r = RunCheck(true);
  EXPECT_EQ(r.exit_code, 0) << log_ << r.err;
  EXPECT_THAT(log_, HasSubstr("SQL Running: yes, I/O Running: yes, Last Error: 0"));
  EXPECT_THAT(log_, HasSubstr("Replica completely aligned"));
  SlaveRow after = Slave();
  EXPECT_EQ(after["Slave_IO_Running"], "Yes");
  EXPECT_EQ(after["Slave_SQL_Running"], "Yes");
}

// A silent VIP turns the same check into a takeover, which passes and leaves both threads stopped.
TEST_F(ServiceCheckComponentTest, AlignedReplicaIsAcceptedForTakeoverAndStopped) {
  Write(3);
  ASSERT_TRUE(pair_->WaitInSync());

  ExecResult r = RunCheck(false);
  EXPECT_EQ(r.exit_code, 0) << log_ << r.err;
  EXPECT_THAT(log_, HasSubstr("VIP 198.51.100.100: unreachable!"));
  EXPECT_THAT(log_, HasSubstr("Replica completely aligned"));
  // Frozen at a fully applied position, ready to serve.
  SlaveRow after = Slave();
  EXPECT_EQ(after["Slave_IO_Running"], "No");
  EXPECT_EQ(after["Slave_SQL_Running"], "No");
  // Stopped threads are not enough: the executed file and position must equal those read, or rows
  // already received would be missing on the node about to serve.
  EXPECT_EQ(after["Relay_Master_Log_File"], after["Master_Log_File"]);
  EXPECT_EQ(after["Exec_Master_Log_Pos"], after["Read_Master_Log_Pos"]);
  // The newlines on both sides make the tag a whole line that is not the first; the process id
  // stands before it.
  EXPECT_THAT(testing::FileText(box_->HostPath(kLockPath)), HasSubstr("\nservice-check-takeover\n"));
}

TEST_F(ServiceCheckComponentTest, LaggingReplicaIsRefusedAndKeepsReplicating) {
  // The SQL thread runs but applies nothing for an hour: the replica reads
  // more than it applies.
  ASSERT_TRUE(pair_->b().Query("STOP SLAVE;\nCHANGE MASTER TO MASTER_DELAY=3600;\nSTART SLAVE;\n"));
  Write(3);
  auto lagging = pair_->WaitForSlave(
      pair_->b(),
      [](const SlaveRow& row) {
        // Differing positions alone could also mean a stopped SQL thread, which is another case
        // than a running one that lags.
        return row.at("Slave_SQL_Running") == "Yes" && row.at("Read_Master_Log_Pos") != row.at("Exec_Master_Log_Pos");
      },
      "the replica reading ahead of what it applies");
  ASSERT_TRUE(lagging) << lagging.error().message();

  ExecResult r = RunCheck(false);
  EXPECT_EQ(r.exit_code, 1) << log_ << r.err;
  EXPECT_THAT(log_, HasSubstr("ERROR: The replica is not aligned!"));
  EXPECT_THAT(log_, Not(HasSubstr("Replica completely")));
  // A takeover stops the I/O thread before it judges the replica, so finding it running shows that
  // the refusal started it again.
  SlaveRow after = Slave();
  EXPECT_EQ(after["Slave_IO_Running"], "Yes");
  EXPECT_EQ(after["Slave_SQL_Running"], "Yes");
}

TEST_F(ServiceCheckComponentTest, LockHeldByAnotherProcessRefusesTakeover) {
  std::string lock = box_->HostPath(kLockPath);
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file description, so this one blocks the script, which opens the
  // same file through the bind mount.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  ExecResult r = RunCheck(false);
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1) << log_ << r.err;
  EXPECT_THAT(log_, HasSubstr("ERROR: dbsync is in progress, refusing replica takeover"));
  SlaveRow after = Slave();
  EXPECT_EQ(after["Slave_IO_Running"], "Yes");
  EXPECT_EQ(after["Slave_SQL_Running"], "Yes");
}

TEST_F(ServiceCheckComponentTest, StoppedAlignedReplicaIsStartedAgain) {
  Write(2);
  ASSERT_TRUE(pair_->WaitInSync());
  // Stopped only once in sync, so the executed and read positions agree.
  ASSERT_TRUE(pair_->StopSlave(pair_->b()));

  ExecResult r = RunCheck(true);
  EXPECT_EQ(r.exit_code, 0) << log_ << r.err;
  EXPECT_THAT(log_, HasSubstr("Replica is aligned, but threads are not running. Do more checks"));
  // The file's number is left out, as it depends on what ran on the shared pair before.
  EXPECT_THAT(log_, HasSubstr("Master log file basename is not changed: mysql-bin."));
  EXPECT_THAT(log_, HasSubstr(" current binlog prefix: mysql-bin\n"));
  EXPECT_THAT(log_, HasSubstr("SLAVE STOPPED ... Starting slave"));
  SlaveRow after = Slave();
  EXPECT_EQ(after["Slave_IO_Running"], "Yes");
  EXPECT_EQ(after["Slave_SQL_Running"], "Yes");
}

TEST_F(ServiceCheckComponentTest, SqlErrorPreventsVipOwnership) {
  auto broken = pair_->BreakWithDuplicateKey(pair_->b());
  ASSERT_TRUE(broken) << broken.error().message();

  ExecResult r = RunCheck(true);
  EXPECT_EQ(r.exit_code, 1) << log_ << r.err;
  EXPECT_THAT(log_, HasSubstr("ERROR: The replica SQL error prevents VIP ownership: errno=1062"));
  // Restarted threads would run into the same duplicate key, so the pair is reset here.
  Status reset = pair_->Reset();
  ASSERT_TRUE(reset) << reset.error().message();
}

TEST_F(ServiceCheckComponentTest, PurgedBinlogIsRepairedInPlaceOrCounted) {
  auto broken = pair_->BreakWithPurgedBinlog(pair_->b());
  ASSERT_TRUE(broken) << broken.error().message();

  ExecResult r = RunCheck(true);
  EXPECT_THAT(log_, HasSubstr("error 1236 detected, attempting original repair (MASTER_LOG_POS=4)"));
  // The file the replica needs is gone: the repair cannot bring the I/O
  // thread back, and the standby is not eligible.
  EXPECT_THAT(log_, HasSubstr("1236 repair failed (attempt 1/3), will retry next cycle"));
  EXPECT_EQ(r.exit_code, 1) << log_ << r.err;
  // The sandbox starts without a counter, so the first failure leaves 1.
  EXPECT_EQ(testing::FileText(box_->HostPath("/var/log/nimvex/pavra2-1236-repair-count")), "1\n");
  Status reset = pair_->Reset();
  ASSERT_TRUE(reset) << reset.error().message();
}

}  // namespace
}  // namespace nvx
