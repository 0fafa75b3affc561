// Database resynchronisation on the pair install-ha made in the lab (run as
// scenarios of the install-ha lab test, on its last pair): db-sync as an
// operator runs it (refused while a management node runs or on the node
// without the VIP; otherwise the peer ends with this node's data, a backup
// on the peer and replication from this node's current position), and
// auto-dbsync started by the peer's service check after a real error 1236
// (the master's binary logs purged past the peer's slave): forwarded to the
// VIP node, which backs the peer up and rewrites it. A relay log damaged on
// disk (error 1594) is mended by the service check. No password shows in a
// process list, the decision log or the journal.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "base/shell.h"
#include "fixtures/lab.h"
#include "fixtures/lab_pair.h"
#include "install/installed_pair_lab_scenarios.h"

namespace nvx {
namespace {

using testing::Exec;
using testing::kLabNodeAIp;
using testing::kLabNodeBIp;
using testing::kLabVip;
using testing::LabRun;
using testing::LabChecksums;
using testing::LabMasterStatusField;
using testing::LabPurgeBinaryLogs;
using testing::LabSlaveRuns;
using testing::LabSlaveStatus;
using testing::LabSql;
using testing::LabVipHolder;
using testing::ListingField;
using testing::Trimmed;
using testing::WaitFor;

constexpr char kTool[] = "/usr/local/bin/pavra2";
constexpr char kDecisionLog[] = "/var/log/pavra2/auto-dbsync.log";
const char* const kNodes[] = {"A", "B"};

// A process of the node holds the dbsync lock (the service check leaves
// replication alone meanwhile) until kReleaseLock: taken once a run that
// holds it has ended.
constexpr char kHoldLock[] =
    "for i in $(seq 240); do rm -f /tmp/nvx-lock-holder.pid; "
    "setsid sh -c 'echo $$ > /tmp/nvx-lock-holder.pid; "
    "exec flock -n -o /var/run/pavra2-dbsync.lock sleep 300' > /dev/null 2>&1 < /dev/null & "
    "for j in $(seq 40); do test -s /tmp/nvx-lock-holder.pid && break; sleep 0.05; done; "
    "sleep 0.2; kill -0 $(cat /tmp/nvx-lock-holder.pid) 2>/dev/null && exit 0; done; exit 1";
constexpr char kReleaseLock[] = "kill $(cat /tmp/nvx-lock-holder.pid); rm -f /tmp/nvx-lock-holder.pid";

// Runs `words` with the installed tool in `node`'s /tmp, its output in
// `out`, from a script file (the password stays out of the harness's own
// argument list). With `samples`, every process's argument list on both
// nodes is recorded into `samples` there while the tool runs: on `node`
// from the tool's first output line (the tool blanks its own password
// options by then), on the other node from the start.
LabRun RunTool(const std::string& node, const std::string& words, const std::string& out,
               const std::string& samples = "") {
  std::string script = fmt::format("cd /tmp && {} {} > {} 2>&1 < /dev/null", kTool, words, out);
  if (!samples.empty()) {
    const std::string sampler = fmt::format(
        "import os, time\n"
        "seen = set()\n"
        "deadline = time.time() + 600\n"
        "while not os.path.exists('/tmp/nvx-run-started') and time.time() < deadline: time.sleep(0.01)\n"
        "while time.time() < deadline:\n"
        "  for p in os.listdir('/proc'):\n"
        "    if not p.isdigit(): continue\n"
        "    try:\n"
        "      with open('/proc/' + p + '/cmdline', 'rb') as f: seen.add(f.read())\n"
        "    except OSError: pass\n"
        "  if os.path.exists('/tmp/nvx-run-done'): break\n"
        "  time.sleep(0.02)\n"
        "with open('{}', 'wb') as f: f.write(b'\\n'.join(seen))\n",
        samples);
    for (const char* n : kNodes) {
      Exec(n, "rm -f /tmp/nvx-run-started /tmp/nvx-run-done " + samples);
      if (n != node) Exec(n, "touch /tmp/nvx-run-started");
      testing::PutFile(n, "/root/sampler.py", sampler, "0600");
      Exec(n, "setsid python3 /root/sampler.py > /dev/null 2>&1 < /dev/null &");
    }
    script = fmt::format(
        "cd /tmp && ( {} {} > {} 2>&1 < /dev/null & pid=$!; "
        "while ! test -s {} && kill -0 $pid 2>/dev/null; do sleep 0.01; done; "
        "touch /tmp/nvx-run-started; wait $pid )",
        kTool, words, out, out);
  }
  testing::PutFile(node, "/root/run-tool.sh", script + "\n", "0700");
  LabRun run = Exec(node, "sh /root/run-tool.sh");
  run.output = Exec(node, "cat " + out).output;
  if (!samples.empty()) {
    for (const char* n : kNodes) {
      Exec(n, "touch /tmp/nvx-run-done");
      WaitFor([&] { return Exec(n, "test -s " + samples).exit_code == 0; }, std::chrono::seconds(20));
    }
  }
  return run;
}

// The pair as a scenario finds it: which node holds the VIP, and the
// database root password install-ha was given.
class InstalledPair {
 public:
  explicit InstalledPair(std::string db_password) : db_password_(std::move(db_password)) {}

  // Waits until both replicas run and the VIP is on one node.
  bool Steady() {
    bool steady = WaitFor(testing::LabPairReplicating, std::chrono::seconds(180));
    EXPECT_TRUE(steady) << testing::LabReplicationReport();
    holder_ = LabVipHolder();
    peer_ = holder_ == "A" ? "B" : "A";
    return steady;
  }

  void DbSyncRewritesThePeerOnlyWithTheManagementNodesStoppedAndFromTheVipNode();
  void LostLogTailIsMendedByAutoDbsyncsLightRepair();
  void StartTheManagementNodes();
  void PurgedBinaryLogIsMendedByAutoDbsyncFromTheVipNode();
  void DamagedRelayLogIsMendedByFetchingAgain();

 private:
  // What no process list, decision log or journal may show.
  void ExpectNoPasswordShown(const std::string& samples) const {
    for (const char* node : kNodes) {
      SCOPED_TRACE(node);
      if (!samples.empty()) {
        // Every process but the tool itself, whose own words the operator
        // typed: the tool blanks its password options once read, but the
        // sanitizer build's process list keeps showing them (the release
        // build's shows them blanked).
        std::string seen = Exec(node, "tr '\\0' ' ' < " + samples + " | grep -v '^" + kTool + " '").output;
        EXPECT_GT(seen.size(), 100u);
        EXPECT_EQ(seen.find(db_password_), std::string::npos) << "a process list showed it:\n" << seen;
      }
      std::string logs =
          Exec(node, std::string("journalctl --no-pager 2>/dev/null; cat ") + kDecisionLog +
                         " /var/log/pavra2/* /var/log/nimvex/* 2>/dev/null")
              .output;
      EXPECT_EQ(logs.find(db_password_), std::string::npos) << "a log showed it";
    }
  }

  std::string db_password_;
  std::string holder_, peer_;
};

void InstalledPair::DbSyncRewritesThePeerOnlyWithTheManagementNodesStoppedAndFromTheVipNode() {
  const std::string pw = ShellQuote(db_password_);
  // The peer holds a row of its own that never replicated: db-sync must
  // replace it with this node's data.
  LabSql(peer_, "SET sql_log_bin=0; INSERT INTO nimvex.ZoneVO (uuid, name, state) VALUES "
                "('dbsync-lab-stale', 'only-on-the-peer', 'Enabled')");
  ASSERT_EQ(LabSql(peer_, "SELECT COUNT(*) FROM nimvex.ZoneVO WHERE uuid = 'dbsync-lab-stale'"), "1");
  // The management nodes write heartbeats on: the zones tell whether the
  // peer was rewritten.
  const std::string zones = "CHECKSUM TABLE nimvex.ZoneVO";
  const std::string peer_before = LabSql(peer_, zones);

  LabRun refused = RunTool(holder_, "db-sync -p " + pw, "/root/db-sync.out");
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_NE(refused.output.find("not stopped, please run 'pavra2 stop-node' to stop it"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(LabSql(peer_, zones), peer_before);

  for (const char* node : kNodes) {
    LabRun stopped = Exec(node, std::string(kTool) + " stop-node -keepui 2>&1");
    ASSERT_EQ(stopped.exit_code, 0) << node << ": " << stopped.output;
  }
  LabRun not_vip = RunTool(peer_, "db-sync -p " + pw, "/root/db-sync.out");
  EXPECT_EQ(not_vip.exit_code, 1) << not_vip.output;
  EXPECT_NE(not_vip.output.find("not on the vip node, cannot dump database"), std::string::npos)
      << not_vip.output;
  EXPECT_EQ(LabSql(peer_, zones), peer_before);

  Exec(peer_, "rm -f /tmp/nimvex-backup-db-*.gz");
  LabRun synced = RunTool(holder_, "db-sync -p " + pw, "/root/db-sync.out", "/root/db-sync.samples");
  EXPECT_EQ(synced.exit_code, 0) << synced.output;
  EXPECT_EQ(synced.output.find(db_password_), std::string::npos) << synced.output;
  EXPECT_EQ(LabChecksums(peer_), LabChecksums(holder_));
  EXPECT_EQ(LabSql(peer_, "SELECT COUNT(*) FROM nimvex.ZoneVO WHERE uuid = 'dbsync-lab-stale'"), "0");
  // The peer's own data went into the backup before it was overwritten.
  EXPECT_EQ(Exec(peer_, "zgrep -l dbsync-lab-stale /tmp/nimvex-backup-db-*.gz").exit_code, 0);
  // Replication from here runs again and carries a new row.
  EXPECT_TRUE(WaitFor([&] { return LabSlaveRuns(peer_); }, std::chrono::seconds(60)))
      << LabSlaveStatus(peer_);
  EXPECT_EQ(ListingField(LabSlaveStatus(peer_), "Master_Host"),
            holder_ == "A" ? kLabNodeAIp : kLabNodeBIp);
  LabSql(holder_, "INSERT INTO nimvex.ZoneVO (uuid, name, state) VALUES ('dbsync-lab-after', 'after', 'Enabled')");
  EXPECT_TRUE(WaitFor(
      [&] {
        return LabSql(peer_, "SELECT COUNT(*) FROM nimvex.ZoneVO WHERE uuid = 'dbsync-lab-after'") ==
               "1";
      },
      std::chrono::seconds(30)));
  for (const char* node : kNodes) {
    EXPECT_EQ(Exec(node, "test -e /var/lib/nimvex/single_run").exit_code, 1) << node;
  }
  ExpectNoPasswordShown("/root/db-sync.samples");

}

void InstalledPair::StartTheManagementNodes() {
  for (const std::string& node : {holder_, peer_}) {
    LabRun started = Exec(node, std::string(kTool) + " start-node 2>&1");
    EXPECT_EQ(started.exit_code, 0) << node << ": " << started.output;
  }
}

// The VIP node loses the tail of its binary log that the peer had read but
// not executed, as after a crash before the log reached the disk, and its
// log starts again under the same name: the peer asks for a position past
// the end (1236) while it has executed everything the VIP node's log now
// holds. auto-dbsync on the peer, as its service check starts it, points
// the slave at the VIP node's position without resynchronising. The peer's
// keepalived (and so its service check, which would start the SQL thread on
// the lost tail) is stopped meanwhile, and the management nodes are, so
// nothing else writes while the positions are compared.
void InstalledPair::LostLogTailIsMendedByAutoDbsyncsLightRepair() {
  for (const char* node : kNodes) Exec(node, std::string(": > ") + kDecisionLog);
  ASSERT_EQ(Exec(peer_, "systemctl stop keepalived").exit_code, 0);
  // A fresh log on the VIP node that the peer reads from its start: a log
  // started again after the loss has the same first events.
  std::string file = LabMasterStatusField(holder_, "File");
  const std::string fresh_log = "RESET MASTER TO " + std::to_string(std::stoi(file.substr(file.rfind('.') + 1)));
  LabSql(peer_, "STOP SLAVE");
  LabSql(holder_, fresh_log);
  LabSql(peer_, "CHANGE MASTER TO MASTER_LOG_FILE='" + file + "', MASTER_LOG_POS=4; START SLAVE");
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string status = LabSlaveStatus(peer_);
        return ListingField(status, "Relay_Master_Log_File") == file &&
               ListingField(status, "Exec_Master_Log_Pos") == LabMasterStatusField(holder_, "Position");
      },
      std::chrono::seconds(30)))
      << LabSlaveStatus(peer_);
  std::string executed = ListingField(LabSlaveStatus(peer_), "Exec_Master_Log_Pos");

  LabSql(peer_, "STOP SLAVE SQL_THREAD");
  LabSql(holder_, "INSERT INTO nimvex.ZoneVO (uuid, name, state) VALUES ('dbsync-lab-lost-tail', 'lost', 'Enabled')");
  std::string end = LabMasterStatusField(holder_, "Position");
  ASSERT_TRUE(WaitFor([&] { return ListingField(LabSlaveStatus(peer_), "Read_Master_Log_Pos") == end; },
                      std::chrono::seconds(30)))
      << LabSlaveStatus(peer_);
  LabSql(peer_, "STOP SLAVE");
  // The crash took the row with the log's tail.
  LabSql(holder_, "SET sql_log_bin=0; DELETE FROM nimvex.ZoneVO WHERE uuid = 'dbsync-lab-lost-tail'; " + fresh_log);
  ASSERT_EQ(LabMasterStatusField(holder_, "File"), file);
  ASSERT_EQ(LabMasterStatusField(holder_, "Position"), executed) << "the fresh log ends where the peer executed";
  LabSql(peer_, "START SLAVE IO_THREAD");
  ASSERT_TRUE(WaitFor([&] { return ListingField(LabSlaveStatus(peer_), "Last_IO_Errno") == "1236"; },
                      std::chrono::seconds(30)))
      << LabSlaveStatus(peer_);

  LabRun run = Exec(peer_, std::string(kTool) + " auto-dbsync --errno 1236 2>&1");
  std::string peer_log = Exec(peer_, std::string("cat ") + kDecisionLog).output;
  EXPECT_EQ(run.exit_code, 0) << run.output << peer_log;
  EXPECT_NE(peer_log.find("1236 repaired locally on non-VIP node via coordinate reset"), std::string::npos)
      << peer_log;
  EXPECT_EQ(peer_log.find("forwarding"), std::string::npos) << peer_log;
  EXPECT_EQ(Exec(holder_, std::string("cat ") + kDecisionLog).output, "");
  EXPECT_TRUE(WaitFor([&] { return LabSlaveRuns(peer_); }, std::chrono::seconds(30))) << LabSlaveStatus(peer_);
  EXPECT_EQ(Exec(peer_, "systemctl start keepalived").exit_code, 0);

  EXPECT_EQ(LabSql(peer_, "SELECT COUNT(*) FROM nimvex.ZoneVO WHERE uuid = 'dbsync-lab-lost-tail'"), "0");
  LabSql(holder_, "INSERT INTO nimvex.ZoneVO (uuid, name, state) VALUES ('dbsync-lab-tail-after', 'after', 'Enabled')");
  EXPECT_TRUE(WaitFor(
      [&] {
        return LabSql(peer_, "SELECT COUNT(*) FROM nimvex.ZoneVO WHERE uuid = 'dbsync-lab-tail-after'") == "1";
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(LabChecksums(peer_), LabChecksums(holder_));
}

// The peer's slave is stopped, the master writes on, flushes its binary
// log and purges what the slave has not read, and the slave starts again:
// error 1236. The peer's service check fails its own repair three times
// and starts auto-dbsync, which forwards to the VIP node; that one backs
// the peer up and rewrites it.
void InstalledPair::PurgedBinaryLogIsMendedByAutoDbsyncFromTheVipNode() {
  for (const char* node : kNodes) Exec(node, std::string(": > ") + kDecisionLog);
  testing::LabForgetVipHistory();
  // Under a dbsync lock: the peer's service check would start the stopped
  // slave again within seconds, before the purge.
  ASSERT_EQ(Exec(peer_, kHoldLock).exit_code, 0);
  LabSql(peer_, "STOP SLAVE");
  LabSql(holder_, "INSERT INTO nimvex.ZoneVO (uuid, name, state) VALUES ('dbsync-lab-unread', 'unread', 'Enabled')");
  EXPECT_TRUE(LabPurgeBinaryLogs(holder_));
  LabSql(peer_, "START SLAVE");
  EXPECT_TRUE(WaitFor(
      [&] { return ListingField(LabSlaveStatus(peer_), "Last_IO_Errno") == "1236"; },
      std::chrono::seconds(30)))
      << LabSlaveStatus(peer_);
  Exec(peer_, kReleaseLock);

  bool mended = WaitFor(
      [&] {
        return Exec(holder_, std::string("grep -q 'COMPLETE: auto-dbsync succeeded' ") + kDecisionLog)
                       .exit_code == 0 &&
               LabSlaveRuns(peer_);
      },
      std::chrono::seconds(300));
  std::string holder_log = Exec(holder_, std::string("cat ") + kDecisionLog).output;
  std::string peer_log = Exec(peer_, std::string("cat ") + kDecisionLog).output;
  ASSERT_TRUE(mended) << "VIP node's decision log:\n"
                      << holder_log << "peer's:\n"
                      << peer_log << "peer's service check:\n"
                      << Exec(peer_, "tail -n 40 /var/log/nimvex/nx-vip-*.log").output
                      << LabSlaveStatus(peer_);
  EXPECT_NE(peer_log.find("FORWARD: remote auto-dbsync completed successfully"), std::string::npos)
      << peer_log;
  EXPECT_NE(holder_log.find("peer-triggered: validated errno=1236"), std::string::npos) << holder_log;
  EXPECT_NE(holder_log.find("STAGE4_GATE: verdict=SINGLE_WRITE"), std::string::npos) << holder_log;
  EXPECT_NE(holder_log.find("STAGE5_BACKUP: backup completed: "), std::string::npos) << holder_log;
  EXPECT_EQ(LabSql(peer_, "SELECT COUNT(*) FROM nimvex.ZoneVO WHERE uuid = 'dbsync-lab-unread'"), "1");
  // The management node writes on meanwhile: the zones are compared.
  const std::string zones = "CHECKSUM TABLE nimvex.ZoneVO";
  EXPECT_TRUE(WaitFor([&] { return LabSql(peer_, zones) == LabSql(holder_, zones); },
                      std::chrono::seconds(30)));
  ExpectNoPasswordShown("");
}

// A relay log of the peer damaged on disk under events its SQL thread has
// not executed yet: error 1594. The peer's service check mends it by
// fetching again from the executed position, and the rows arrive. While
// the damage is made, a dbsync lock on the peer keeps its service check
// from restarting the stopped SQL thread.
void InstalledPair::DamagedRelayLogIsMendedByFetchingAgain() {
  ASSERT_EQ(Exec(peer_, kHoldLock).exit_code, 0);
  LabSql(peer_, "STOP SLAVE SQL_THREAD");
  LabSql(holder_, "INSERT INTO nimvex.ZoneVO (uuid, name, state) VALUES "
                  "('dbsync-lab-relay-1', 'relay', 'Enabled'), ('dbsync-lab-relay-2', 'relay', 'Enabled')");
  // The management node writes on meanwhile: the I/O thread may read past
  // this position before it is compared.
  std::string read_file = LabMasterStatusField(holder_, "File");
  long long read_to = std::stoll("0" + LabMasterStatusField(holder_, "Position"));
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string status = LabSlaveStatus(peer_);
        return ListingField(status, "Master_Log_File") == read_file &&
               std::stoll("0" + ListingField(status, "Read_Master_Log_Pos")) >= read_to;
      },
      std::chrono::seconds(30)))
      << "read up to " << read_file << ":" << read_to << "\n"
      << LabSlaveStatus(peer_);
  std::string status = LabSlaveStatus(peer_);
  std::string relay = ListingField(status, "Relay_Log_File");
  if (!relay.starts_with("/")) relay = "/var/lib/mysql/" + relay;
  long long next = std::stoll("0" + ListingField(status, "Relay_Log_Pos"));
  // The length field of the next event the SQL thread reads.
  LabRun damaged = Exec(peer_, fmt::format("printf '\\360\\377\\377\\177' | "
                                           "dd of={} bs=1 seek={} conv=notrunc status=none",
                                           ShellQuote(relay), next + 9));
  ASSERT_EQ(damaged.exit_code, 0) << damaged.output;
  LabSql(peer_, "START SLAVE SQL_THREAD");
  bool broken = WaitFor([&] { return ListingField(LabSlaveStatus(peer_), "Last_Errno") == "1594"; },
                        std::chrono::seconds(30));
  Exec(peer_, kReleaseLock);
  ASSERT_TRUE(broken) << LabSlaveStatus(peer_);

  // The service check logs its success once both threads have run for a
  // moment, after the rows arrived.
  EXPECT_TRUE(WaitFor(
      [&] {
        return LabSlaveRuns(peer_) &&
               LabSql(peer_, "SELECT COUNT(*) FROM nimvex.ZoneVO WHERE name = 'relay'") == "2" &&
               Exec(peer_, "grep -q 'Successfully repaired database inconsistency issue' "
                           "/var/log/nimvex/nx-vip-*.log")
                       .exit_code == 0;
      },
      std::chrono::seconds(120)))
      << LabSlaveStatus(peer_) << Exec(peer_, "tail -n 30 /var/log/nimvex/nx-vip-*.log").output;
}

}  // namespace

void DbSyncOnTheInstalledPair(const std::string& db_root_password) {
  InstalledPair pair(db_root_password);
  if (!pair.Steady()) return;
  pair.DbSyncRewritesThePeerOnlyWithTheManagementNodesStoppedAndFromTheVipNode();
  if (pair.Steady()) pair.LostLogTailIsMendedByAutoDbsyncsLightRepair();
  pair.StartTheManagementNodes();
}

void AutoDbsyncOnTheInstalledPair(const std::string& db_root_password) {
  InstalledPair pair(db_root_password);
  if (pair.Steady()) pair.PurgedBinaryLogIsMendedByAutoDbsyncFromTheVipNode();
  if (pair.Steady()) pair.DamagedRelayLogIsMendedByFetchingAgain();
}

}  // namespace nvx
