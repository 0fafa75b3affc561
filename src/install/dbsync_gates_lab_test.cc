// auto-dbsync's gates on the pair install-ha made in the lab (scenarios of
// the install-ha lab test, after the db-sync ones): every gate that must
// stop a run on a peer broken by 1236 (the pipeline lock held elsewhere, a
// table over the size limit, the peer's disk nearly full, the peer's
// database down, the peer's lock held, the VIP lost during the backup, the peer's database killed during
// the import), each ending at its stage with the peer's data
// as it was and both locks free; and a split pair (both nodes written and
// their binary logs purged while neither replica read), where every run
// ends at the dual-write verdict and no row changes on either node.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "fixtures/lab.h"
#include "fixtures/lab_pair.h"
#include "install/installed_pair_lab_scenarios.h"

namespace nvx {
namespace {

using testing::Exec;
using testing::LabChecksums;
using testing::LabMasterStatusField;
using testing::LabPurgeBinaryLogs;
using testing::LabRun;
using testing::LabSlaveRuns;
using testing::LabSlaveStatus;
using testing::LabSql;
using testing::LabVipHolder;
using testing::ListingField;
using testing::WaitFor;

constexpr char kTool[] = "/usr/local/bin/pavra2";
constexpr char kDecisionLog[] = "/var/log/pavra2/auto-dbsync.log";
constexpr char kLockFile[] = "/var/run/pavra2-dbsync.lock";
constexpr char kDbRoot[] = "mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf";
const char* const kNodes[] = {"A", "B"};

// What the peer's service check forwards to the VIP node.
const std::string kForwardedRun = std::string(kTool) + " auto-dbsync --errno 1236 --peer-triggered";

std::string DecisionLog(const std::string& node) {
  return Exec(node, std::string("cat ") + kDecisionLog).output;
}

void ClearDecisionLogs() {
  for (const char* node : kNodes) Exec(node, std::string(": > ") + kDecisionLog);
}

bool LockFree(const std::string& node) {
  return Exec(node, std::string("flock -n ") + kLockFile + " true").exit_code == 0;
}

// A process of the node holds the dbsync lock until ReleaseLock: taken
// once a run that holds it (one the service checks started) has ended.
void HoldLock(const std::string& node) {
  LabRun held = Exec(node, fmt::format("for i in $(seq 240); do rm -f /tmp/nvx-lock-holder.pid; "
                                       "setsid sh -c 'echo $$ > /tmp/nvx-lock-holder.pid; "
                                       "exec flock -n -o {} sleep 300' > /dev/null 2>&1 < /dev/null & "
                                       "for j in $(seq 40); do test -s /tmp/nvx-lock-holder.pid && break; sleep 0.05; done; "
                                       "sleep 0.2; kill -0 $(cat /tmp/nvx-lock-holder.pid) 2>/dev/null && exit 0; "
                                       "done; exit 1",
                                       kLockFile));
  ASSERT_EQ(held.exit_code, 0) << node << ": the lock was not taken";
}

void ReleaseLock(const std::string& node) {
  Exec(node, "kill $(cat /tmp/nvx-lock-holder.pid); rm -f /tmp/nvx-lock-holder.pid");
  EXPECT_TRUE(WaitFor([&] { return LockFree(node); }, std::chrono::seconds(10)));
}

// A database session of the node that runs `statements` and then sleeps,
// holding whatever they took, until EndSession.
void StartSession(const std::string& node, const std::string& statements) {
  testing::PutFile(node, "/root/session.sql", statements + "\nSELECT SLEEP(300);\n", "0600");
  Exec(node, std::string("setsid ") + kDbRoot + " < /root/session.sql > /dev/null 2>&1 &");
  EXPECT_TRUE(WaitFor(
      [&] {
        return LabSql(node, "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                            "WHERE info LIKE 'SELECT SLEEP(300)%'") == "1";
      },
      std::chrono::seconds(20)));
}

void EndSession(const std::string& node) {
  LabSql(node, "SELECT id FROM information_schema.PROCESSLIST WHERE info LIKE 'SELECT SLEEP(300)%' "
               "INTO @s; SET @k = CONCAT('KILL ', @s); PREPARE k FROM @k; EXECUTE k");
}

// A statement of the node starting with `prefix` waits for a table lock.
bool WaitsForTableLock(const std::string& node, const std::string& prefix) {
  return LabSql(node, fmt::format("SELECT COUNT(*) > 0 FROM information_schema.PROCESSLIST "
                                  "WHERE state = 'Waiting for table metadata lock' "
                                  "AND info LIKE '{}%'",
                                  prefix)) == "1";
}

// The run forwarded from the peer, started on `node` in the background;
// FinishedRun collects its exit status and output.
void StartRun(const std::string& node) {
  testing::PutFile(node, "/root/run.sh",
                   kForwardedRun + " > /root/run.out 2>&1 < /dev/null; echo $? > /root/run.rc\n",
                   "0700");
  Exec(node, "rm -f /root/run.rc; setsid sh /root/run.sh > /dev/null 2>&1 < /dev/null &");
}

LabRun FinishedRun(const std::string& node) {
  EXPECT_TRUE(WaitFor([&] { return Exec(node, "test -s /root/run.rc").exit_code == 0; },
                      std::chrono::seconds(180)));
  LabRun run;
  run.exit_code = std::stoi("0" + testing::Trimmed(Exec(node, "cat /root/run.rc").output));
  run.output = Exec(node, "cat /root/run.out").output;
  return run;
}

// Logins to the node see a nearly full disk at / until ReleaseFullRoot:
// its sshd runs, for a while, in a root of its own, a 16 MB file system
// filled to 15 MB with every directory of the node bound into it.
void FullRootForLogins(const std::string& node) {
  const char script[] = R"(set -e
systemctl stop ssh
mkdir -p /mnt/nvx-full-root
setsid unshare -m --propagation private sh -c '
  set -e
  mount -t tmpfs -o size=16m nvx-full-root /mnt/nvx-full-root
  cd /mnt/nvx-full-root
  for d in /*; do
    n=${d#/}
    if [ -L "$d" ]; then cp -P "$d" "$n"
    elif [ -d "$d" ] && [ "$d" != /mnt ]; then mkdir "$n"; mount --rbind "$d" "$n"
    fi
  done
  mkdir mnt
  fallocate -l 15M fill
  echo $$ > /run/nvx-full-root.pid
  exec chroot . /usr/sbin/sshd -D
' > /root/full-root.log 2>&1 < /dev/null &
for i in $(seq 100); do
  ss -ltn | grep -q ':22 ' && exit 0
  sleep 0.1
done
cat /root/full-root.log
exit 1
)";
  LabRun up = Exec(node, script);
  ASSERT_EQ(up.exit_code, 0) << up.output;
}

void ReleaseFullRoot(const std::string& node) {
  Exec(node, "kill $(cat /run/nvx-full-root.pid); rm -f /run/nvx-full-root.pid; "
             "for i in $(seq 50); do ss -ltn | grep -q ':22 ' || break; sleep 0.1; done");
  EXPECT_EQ(Exec(node, "systemctl start ssh").exit_code, 0);
}

class GatedPair {
 public:
  // Waits until both replicas run and the VIP is on one node.
  bool Steady() {
    bool steady = WaitFor(testing::LabPairReplicating, std::chrono::seconds(180));
    EXPECT_TRUE(steady) << testing::LabReplicationReport();
    holder_ = LabVipHolder();
    peer_ = holder_ == "A" ? "B" : "A";
    return steady;
  }

  void EveryGateStopsTheRunAtItsStage();
  void SplitPairIsNeverOverwritten();

 private:
  // The peer's slave stopped, the VIP node writes a row and purges its
  // binary logs, the slave started again: error 1236 with a row unread.
  void BreakThePeerWithAnUnreadRow() {
    LabSql(peer_, "STOP SLAVE");
    LabSql(holder_, "INSERT INTO nimvex.ZoneVO (uuid, name, state) VALUES "
                    "('dbsync-lab-gated', 'unread', 'Enabled')");
    ASSERT_TRUE(LabPurgeBinaryLogs(holder_));
    LabSql(peer_, "START SLAVE");
    ASSERT_TRUE(WaitFor([&] { return ListingField(LabSlaveStatus(peer_), "Last_IO_Errno") == "1236"; },
                        std::chrono::seconds(30)))
        << LabSlaveStatus(peer_);
  }

  // The forwarded run, by hand on the VIP node, must end blocked at
  // `stage` with `message` in its decision, the peer's data as it was and
  // both locks free.
  void ExpectBlocked(const LabRun& run, const std::string& stage, const std::string& message,
                     const std::string& peer_before) {
    SCOPED_TRACE(stage);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("blocked at " + stage + ": "), std::string::npos) << run.output;
    std::string log = DecisionLog(holder_);
    EXPECT_NE(log.find(stage + ": BLOCKED: " + message), std::string::npos) << log;
    EXPECT_EQ(log.find("STAGE5_IMPORT"), std::string::npos) << log;
    if (!peer_before.empty()) {
      EXPECT_EQ(LabChecksums(peer_), peer_before);
    }
    for (const char* node : kNodes) EXPECT_TRUE(LockFree(node)) << node;
  }

  void VipLostDuringTheBackup(const std::string& peer_before);
  void DatabaseKilledDuringTheImport(const std::string& peer_before);

  std::string holder_, peer_;
};

// The management nodes are stopped (their heartbeats would change the VIP
// node's data), and so is the peer's keepalived, and with it its service
// check, which would start runs of its own: the forwarded run is started
// by hand.
void GatedPair::EveryGateStopsTheRunAtItsStage() {
  ClearDecisionLogs();
  testing::LabForgetVipHistory();
  for (const char* node : kNodes) {
    LabRun stopped = Exec(node, std::string(kTool) + " stop-node -keepui 2>&1");
    ASSERT_EQ(stopped.exit_code, 0) << node << ": " << stopped.output;
  }
  ASSERT_EQ(Exec(peer_, "systemctl stop keepalived").exit_code, 0);
  BreakThePeerWithAnUnreadRow();
  if (::testing::Test::HasFatalFailure()) return;
  const std::string peer_before = LabChecksums(peer_);

  HoldLock(holder_);
  LabRun locked_here = Exec(holder_, kForwardedRun + " 2>&1");
  ReleaseLock(holder_);
  ExpectBlocked(locked_here, "STAGE0_PIPELINE_LOCK", "cannot acquire pipeline lock: ", peer_before);

  // A table that reports 3.2 GB (its statistics say so), on the peer only.
  LabSql(peer_,
         "SET sql_log_bin=0; CREATE TABLE nimvex.NvxLabBigVO (id INT PRIMARY KEY) ENGINE=InnoDB; "
         "INSERT INTO nimvex.NvxLabBigVO VALUES (1); ANALYZE TABLE nimvex.NvxLabBigVO; "
         "UPDATE mysql.innodb_table_stats SET clustered_index_size = 200000 "
         "WHERE database_name = 'nimvex' AND table_name = 'NvxLabBigVO'; "
         "RENAME TABLE nimvex.NvxLabBigVO TO nimvex.NvxLabBigVO2, nimvex.NvxLabBigVO2 TO nimvex.NvxLabBigVO");
  ASSERT_EQ(LabSql(peer_, "SELECT data_length FROM information_schema.TABLES "
                          "WHERE table_schema = 'nimvex' AND table_name = 'NvxLabBigVO'"),
            "3276800000");
  ExpectBlocked(Exec(holder_, kForwardedRun + " 2>&1"), "STAGE5_SIZE_GATE", "", LabChecksums(peer_));
  LabSql(peer_, "SET sql_log_bin=0; DROP TABLE nimvex.NvxLabBigVO");

  FullRootForLogins(peer_);
  if (!::testing::Test::HasFatalFailure()) {
    EXPECT_NE(Exec(holder_, std::string("ssh ") + (peer_ == "A" ? testing::kLabNodeAIp : testing::kLabNodeBIp) +
                                " df -h /")
                  .output.find(" 94% "),
              std::string::npos);
    ExpectBlocked(Exec(holder_, kForwardedRun + " 2>&1"), "STAGE5_DISK", "peer disk usage 9",
                  peer_before);
  }
  ReleaseFullRoot(peer_);

  // The peer's database down: a forwarded run cannot read the peer's slave
  // and stops at its first check.
  ASSERT_EQ(Exec(peer_, "systemctl stop mariadb").exit_code, 0);
  ExpectBlocked(Exec(holder_, kForwardedRun + " 2>&1"), "STAGE0_TRIGGER", "", "");
  ASSERT_EQ(Exec(peer_, "systemctl start mariadb").exit_code, 0);
  EXPECT_EQ(LabChecksums(peer_), peer_before);
  // The restarted database began a new binary log: until this node's
  // replica has read up to it, the peer looks written to.
  EXPECT_TRUE(WaitFor(
      [&] {
        std::string status = LabSlaveStatus(holder_);
        return ListingField(status, "Master_Log_File") == LabMasterStatusField(peer_, "File") &&
               ListingField(status, "Read_Master_Log_Pos") == LabMasterStatusField(peer_, "Position");
      },
      std::chrono::seconds(60)))
      << LabSlaveStatus(holder_);

  HoldLock(peer_);
  LabRun locked_there = Exec(holder_, kForwardedRun + " 2>&1");
  ReleaseLock(peer_);
  ExpectBlocked(locked_there, "STAGE5_LOCK", "cannot create remote lock: ", peer_before);
  EXPECT_NE(DecisionLog(holder_).find("STAGE5_BACKUP: backup completed: "), std::string::npos);

  VipLostDuringTheBackup(peer_before);
  DatabaseKilledDuringTheImport(peer_before);

  // After all of it, a run that nothing stops mends the peer.
  ASSERT_TRUE(WaitFor([&] { return ListingField(LabSlaveStatus(peer_), "Last_IO_Errno") == "1236"; },
                      std::chrono::seconds(60)))
      << LabSlaveStatus(peer_);
  LabRun mended = Exec(holder_, kForwardedRun + " 2>&1");
  EXPECT_EQ(mended.exit_code, 0) << mended.output << DecisionLog(holder_);
  EXPECT_TRUE(WaitFor([&] { return LabSlaveRuns(peer_); }, std::chrono::seconds(60)))
      << LabSlaveStatus(peer_);
  EXPECT_EQ(LabSql(peer_, "SELECT COUNT(*) FROM nimvex.ZoneVO WHERE uuid = 'dbsync-lab-gated'"), "1");
  ASSERT_EQ(Exec(peer_, "systemctl start keepalived").exit_code, 0);
}

// The peer's backup waits on a table another session holds; meanwhile the
// VIP node's keepalived stops and the VIP goes. Once the backup ends, the
// check before the peer is touched stops the run.
void GatedPair::VipLostDuringTheBackup(const std::string& peer_before) {
  StartSession(peer_, "LOCK TABLES nimvex.ZoneVO WRITE;");
  StartRun(holder_);
  bool waiting = WaitFor([&] { return WaitsForTableLock(peer_, "SELECT"); }, std::chrono::seconds(60));
  EXPECT_TRUE(waiting) << DecisionLog(holder_);
  Exec(holder_, "systemctl stop keepalived");
  EXPECT_TRUE(WaitFor([] { return LabVipHolder().empty(); }, std::chrono::seconds(30)));
  EndSession(peer_);
  ExpectBlocked(FinishedRun(holder_), "STAGE5_VIP", "VIP drifted away, aborting", peer_before);

  ASSERT_EQ(Exec(holder_, "systemctl start keepalived").exit_code, 0);
  ASSERT_TRUE(WaitFor([&] { return LabVipHolder() == holder_; }, std::chrono::seconds(60)))
      << "VIP on '" << LabVipHolder() << "'";
}

// The import waits to drop a table another session has read in its open
// transaction; the peer's database is killed under it. The run restores
// the backup once the database is back and names the manual rollback
// without the password. The restore stays out of the peer's binary log:
// the VIP node, which replicates from the peer, keeps its own rows.
void GatedPair::DatabaseKilledDuringTheImport(const std::string& peer_before) {
  const std::string holder_before = LabChecksums(holder_);
  ClearDecisionLogs();
  StartSession(peer_, "START TRANSACTION; SELECT COUNT(*) FROM nimvex.ZoneVO;");
  StartRun(holder_);
  bool waiting = WaitFor([&] { return WaitsForTableLock(peer_, "DROP TABLE"); }, std::chrono::seconds(60));
  EXPECT_TRUE(waiting) << DecisionLog(holder_);
  Exec(peer_, "kill -KILL $(pidof mariadbd)");
  LabRun run = FinishedRun(holder_);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("blocked at STAGE5_IMPORT: import failed: "), std::string::npos)
      << run.output;
  std::string log = DecisionLog(holder_);
  EXPECT_NE(log.find("STAGE5_ROLLBACK: MANUAL ROLLBACK: ssh peer 'zcat /tmp/nimvex-backup-db-"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("-p<password>'"), std::string::npos) << log;
  EXPECT_NE(log.find("STAGE5_ROLLBACK: auto-recover from backup succeeded"), std::string::npos) << log;
  EXPECT_EQ(LabChecksums(peer_), peer_before);
  EXPECT_TRUE(WaitFor([&] { return LabChecksums(holder_) == holder_before; },
                      std::chrono::seconds(10)));
  for (const char* node : kNodes) EXPECT_TRUE(LockFree(node)) << node;
}

// Neither replica reads (a long split): rows are written on both nodes,
// one key on both, and both nodes purge their binary logs. Once the
// replicas start again, both stop on 1236, and both service checks start
// auto-dbsync: the VIP node's own run and the one the peer forwards must
// both end at the dual-write verdict without touching a row. Leaves the
// pair split (the service checks start a run every few rounds, each ending
// there); the lab's own pair, set up next, starts replication over.
void GatedPair::SplitPairIsNeverOverwritten() {
  ClearDecisionLogs();
  testing::LabForgetVipHistory();
  // The service checks repair and start a replica within seconds unless a
  // dbsync lock is held: the split is made under the locks.
  for (const char* node : kNodes) HoldLock(node);
  // A service check that looked for the lock before it was taken may still
  // start its slave (on a loaded machine seconds later, after the STOP
  // SLAVE below): every run begun before the lock has to end first. (The
  // bracket keeps pgrep from matching this shell's own command line.)
  for (const char* node : kNodes) {
    EXPECT_EQ(Exec(node, "for p in $(pgrep -f '[p]avra2-service-check'); do n=0; "
                         "while kill -0 $p 2>/dev/null; do n=$((n+1)); [ $n -lt 600 ] || exit 1; "
                         "sleep 0.1; done; done")
                  .exit_code,
              0)
        << node << ": a service check run did not end";
  }
  // Only the I/O threads stop: the service check starts a replica whose
  // two threads both stopped even while the lock is held, and its I/O
  // thread would fetch the other node's row before the purge below.
  for (const char* node : kNodes) LabSql(node, "STOP SLAVE IO_THREAD");
  LabSql(holder_, "INSERT INTO nimvex.ZoneVO (uuid, name, state) VALUES "
                  "('dbsync-lab-split', 'on-holder', 'Enabled')");
  LabSql(peer_, "INSERT INTO nimvex.ZoneVO (uuid, name, state) VALUES "
                "('dbsync-lab-split', 'on-peer', 'Enabled'), ('dbsync-lab-peer-only', 'on-peer', 'Enabled')");
  for (const char* node : kNodes) EXPECT_TRUE(LabPurgeBinaryLogs(node)) << node;
  const std::string holder_before = LabChecksums(holder_);
  const std::string peer_before = LabChecksums(peer_);
  for (const char* node : kNodes) LabSql(node, "START SLAVE");
  for (const char* node : kNodes) {
    EXPECT_TRUE(WaitFor([&] { return ListingField(LabSlaveStatus(node), "Last_IO_Errno") == "1236"; },
                        std::chrono::seconds(30)))
        << node << ":\n" << LabSlaveStatus(node);
  }
  for (const char* node : kNodes) ReleaseLock(node);

  bool detected = WaitFor(
      [&] {
        std::string log = DecisionLog(holder_);
        return log.find("validated trigger errno=1236") != std::string::npos &&
               log.find("peer-triggered: validated errno=1236") != std::string::npos &&
               log.find("DUAL_WRITE_DETECTED: ALERT: DUAL_WRITE") != std::string::npos;
      },
      std::chrono::seconds(180));
  // Runs that come later stop there too.
  WaitFor([] { return false; }, std::chrono::seconds(15));
  std::string logs = "VIP node's decision log:\n" + DecisionLog(holder_) + "peer's:\n" + DecisionLog(peer_);
  EXPECT_TRUE(detected) << logs;
  EXPECT_EQ(LabChecksums(holder_), holder_before) << logs;
  EXPECT_EQ(LabChecksums(peer_), peer_before) << logs;
  for (const char* node : kNodes) {
    EXPECT_EQ(DecisionLog(node).find("STAGE5_"), std::string::npos) << node << ":\n" << logs;
  }
}

}  // namespace

void AutoDbsyncGatesOnTheInstalledPair() {
  GatedPair pair;
  if (pair.Steady()) pair.EveryGateStopsTheRunAtItsStage();
  if (pair.Steady()) pair.SplitPairIsNeverOverwritten();
}

}  // namespace nvx
