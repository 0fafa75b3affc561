/*
 * Runs the auto-dbsync pipeline from start to end against scripted operations and checks what it
 * returned, logged, did and released. Each operation is a callback that reads a knob and, where
 * its order matters, appends an event. A test sets knobs, calls Sync, then compares the result,
 * the log lines and the events. The clock is faked, so decision IDs and waits are exact. The last
 * tests leave the pipeline aside and exercise the log writer, the real slave start and the SSH
 * helpers directly.
 */
#include "dbsync/auto_dbsync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "base/journal.h"
#include "base/system.h"
#include "dbsync/auto_dbsync_log.h"
#include "dbsync/dbsync_lock.h"
#include "fixtures/fake_clock.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/temp_dir.h"
#include "rt/db_backup.h"

namespace nvx {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using nvx::testing::FakeClock;
using nvx::testing::FakeRunner;
using nvx::testing::FakeSshClient;
using nvx::testing::TempDir;

// The quote and the dollar sign are special to a shell, and the tests search logs, commands and
// errors for this exact text to prove that it does not leak.
const char kPassword[] = "s3cr'et$pw";
// A fixed path lets the tests compare whole log lines and messages that contain it.
const char kBackup[] = "/tmp/nimvex-backup-db-20240502090000.gz";

// A pair in good health whose replication broke with the trigger errno:
// every gate passes unless a test changes one of the knobs.
struct Pair {
  // system_ takes a pointer to clock_, so clock_ must stay declared before it: members are built
  // in declaration order and destroyed in reverse. The callbacks below capture this, so a Pair
  // must not be copied or moved once built.
  Pair() : system_({nullptr, nullptr, &clock_, nullptr}) {
    // Starting from the real operations means that one not replaced below would act on the real
    // machine. An operation newly added to the pipeline needs a fake here too.
    ops_ = RealAutoDbsyncOps();
    ops_.logPath = dir_.Join("auto-dbsync.log");
    ops_.lockPath = dir_.Join("pavra2-dbsync.lock");

    // Calls are counted from 1, so ha_fails_at_ = 0 fails none of them. vip_until_call_ is the
    // last call that still reports the VIP: with 2, the start and the first confirmation see it
    // and the second confirmation does not.
    ops_.haStatus = [this]() -> Result<HaStatus> {
      ++ha_calls_;
      if (ha_calls_ == ha_fails_at_) return Failf("status script timed out");
      HaStatus s;
      s.OwnsVip = owns_vip_ && ha_calls_ <= vip_until_call_;
      return s;
    };
    ops_.nodeInfo = [this]() -> Result<NodeInfo> {
      if (!facts_ok_) return Failf("keepalived.conf missing");
      NodeInfo f;
      f.PeerIp = peer_ip_;
      f.LocalIp = "198.51.100.1";
      return f;
    };
    ops_.installRecord = [this]() -> Result<InstallRecord> {
      if (!record_ok_) return Failf("no record");
      InstallRecord r;
      r.PeerPort = peer_port_;
      r.ExecUser = "nimvex";
      return r;
    };
    ops_.credentials = [this]() -> Result<MysqlCredentials> {
      if (!creds_ok_) return Failf("MYSQL_PASS not found in HA status script");
      return MysqlCredentials{"ha_admin", kPassword};
    };
    // Unlike the peer's status, this read leaves no event. Tests tell which side was checked by
    // giving the two statuses different errors.
    ops_.localSlave = [this]() -> Result<MysqlSlaveStatus> {
      if (!local_slave_ok_) return Failf("pavra2-mysql: exit status 1");
      return local_slave_;
    };
    // The event carries the address the pipeline passed in, which shows that the record's port
    // reached this call. It is recorded before the failure check, so a failed read counts as
    // tried.
    ops_.peerSlave = [this](const std::string& peer) -> Result<MysqlSlaveStatus> {
      Event("peer slave " + peer);
      if (!peer_slave_ok_) return Failf("remote pavra2-mysql: exit status 1");
      // Before the import the peer shows its error; afterwards how the
      // restarted replication runs.
      return imported_ ? peer_after_ : peer_slave_;
    };
    // Both repairs share the knob repair_works_. It is false by default, so a run goes on to the
    // full pipeline unless a test asks for a working repair.
    ops_.repair1236 = [this](const MysqlCredentials& db, const std::string& peer) {
      Event("repair1236 " + db.user + " " + peer);
      return repair_works_;
    };
    ops_.repair1594 = [this](const MysqlCredentials& db) {
      Event("repair1594 " + db.user);
      return repair_works_;
    };
    // Only probes made after an import attempt use up dead_after_import_, so the earlier check
    // that the peer is alive still passes. With 3, the next three probes fail and the fourth
    // answers peer_alive_ again.
    ops_.peerAlive = [this](const NodeInfo&, const InstallRecord&) {
      if (import_tried_ && dead_after_import_ > 0) {
        --dead_after_import_;
        return false;
      }
      return peer_alive_;
    };
    ops_.dualWrite = [this](const std::string& peer, const MysqlCredentials&) {
      Event("dual-write " + peer);
      return gate_;
    };
    ops_.authority = [this](SshClientWrapper&, const std::string&) { return authority_; };
    // client_fails_at_ is compared with the number of clients opened so far, so it is a zero-based
    // index: 0 fails the first connection, 1 the second, and -1 none. In a full run the second one
    // belongs to the peer lock. The clients are kept so that their closing can be checked at the
    // end.
    ops_.sshClient = [this](const NodeInfo&, const InstallRecord&) -> Result<SshClientPtr> {
      if (static_cast<int>(clients_.size()) == client_fails_at_) return Failf("connection refused");
      clients_.push_back(std::make_shared<FakeSshClient>());
      Event("ssh client");
      return SshClientPtr(clients_.back());
    };
    ops_.sshWrapper = [this](const NodeInfo& f, const InstallRecord& r) -> Result<SshClientWrapper> {
      if (!wrapper_ok_) return Failf("SSH passwordless login not available for nimvex@x");
      Event("ssh wrapper");
      return NewSshWrapper(nullptr, true, r.ExecUser, f.PeerIp, r.PeerPort);
    };
    ops_.runRemote = [this](SshClient&, const std::string& command) -> Status {
      Event("remote: " + command);
      if (!remote_ok_) return Failf("exit status 1");
      return Ok();
    };
    // The lock takes over the connection it was given. A failed handshake closes it at once and a
    // held lock closes it on release, so the check that every client is closed holds on both
    // paths.
    ops_.lockPeer = [this](SshClientPtr client, const std::string& owner) -> Result<HeldLock> {
      Event("peer lock " + owner);
      if (!peer_lock_ok_) {
        (void)client->Close();
        return Failf("remote lock handshake: end of stream");
      }
      peer_locked_ = true;
      // The callback captures the client by value, which keeps the connection alive for as long as
      // the lock is held.
      return HeldLock([this, client] {
        Event("peer lock released");
        peer_locked_ = false;
        (void)client->Close();
      });
    };
    ops_.localSize = [this](const MysqlCredentials&) -> Result<int64_t> {
      if (!local_size_ok_) return Failf("query local db size stats failed: denied");
      return local_max_;
    };
    ops_.peerSize = [this](SshClient&, const MysqlCredentials&) -> Result<int64_t> {
      return peer_max_;
    };
    // The port is noted before the failure check, so a test can read it whatever the outcome. Its
    // start value of -1 shows that no disk check ran.
    ops_.peerDisk = [this](int port) -> Result<std::string> {
      disk_port_ = port;
      if (!disk_ok_) return Failf("check peer node disk space failed: timeout");
      return disk_;
    };
    ops_.backupPath = [] { return Result<std::string>(kBackup); };
    ops_.backup = [this](SshClient&, const MysqlCredentials& db, const std::string& path) -> Status {
      Event("backup " + path + " as " + db.user);
      if (!backup_ok_) return Failf("mysqldump: Got error 28");
      return Ok();
    };
    ops_.validateBackup = [this](SshClient&, const std::string&) { return backup_valid_; };
    // The dump is created inside the test's own directory and its path remembered, because the
    // tests later check both that the import used this file and that it is gone after the run.
    ops_.dumpFile = [this]() -> Result<TempFile> {
      if (!dump_file_ok_) return Failf("/tmp is not a dir");
      Result<TempFile> f = GetTempFile(dir_.path(), "auto-dbsync");
      if (f) dump_path_ = f->path();
      return f;
    };
    ops_.exportDb = [this](TempFile& dump, const MysqlCredentials& db) -> Status {
      Event("export as " + db.user);
      if (!export_ok_) return Failf("dump master DB failed: exit status 2");
      std::ofstream(dump.path()) << "-- dump\n";
      return Ok();
    };
    ops_.importDb = [this](SshClient&, const MysqlCredentials&, TempFile& dump) -> Status {
      Event("import " + dump.path());
      // This is set before the outcome is known, so peerAlive can play a database that died under
      // a failed import. imported_ is set only on success and switches peerSlave to the status
      // after the restart.
      import_tried_ = true;
      if (!import_ok_) {
        // A failing client may quote the statement with the password in it.
        return Failf("import replication to slave failed: ERROR 2013 near '{}'", kPassword);
      }
      imported_ = true;
      return Ok();
    };
    ops_.recover = [this](SshClient&, const MysqlCredentials&, const std::string& path) -> Status {
      Event("recover " + path);
      if (!recover_ok_) return Failf("exit status 1");
      return Ok();
    };
    // The event spells out file and position, so a test can tell the coordinate the peer had
    // reached from the one the dual-write gate reported.
    ops_.repointPeerSlave = [this](SshClient&, const MysqlCredentials&, const std::string& file,
                                   int64_t pos) -> Status {
      Event(fmt::format("repoint slave {}:{}", file, pos));
      if (!repoint_ok_) return Failf("ERROR 1198: slave running");
      return Ok();
    };
    ops_.startPeerSlave = [this](SshClient&, const MysqlCredentials&) -> Status {
      Event("start slave");
      if (!start_slave_ok_) return Failf("ERROR 1200: misconfigured slave");
      return Ok();
    };

    // Both nodes show an IO error 1236 and an SQL error 1594 at once, so either trigger passes its
    // check, whether the local or the peer status is read.
    local_slave_.Last_IO_Errno = 1236;
    local_slave_.Last_Errno = 1594;
    peer_slave_.Last_IO_Errno = 1236;
    // This coordinate differs on purpose from the gate's mysql-bin.000007:500 below. When a
    // rollback puts the slave back at mysql-bin.000005:1234, the test knows it came from the
    // status read before the import.
    peer_slave_.Relay_Master_Log_File = "mysql-bin.000005";
    peer_slave_.Exec_Master_Log_Pos = 1234;
    peer_slave_.Last_Errno = 1594;
    peer_after_.Slave_IO_Running = "Yes";
    peer_after_.Slave_SQL_Running = "Yes";
    gate_.Verdict = DualWriteVerdict::SINGLE_WRITE;
    gate_.Reason = "all conditions passed: positions match, no overlap detected";
    gate_.PeerMasterFile = "mysql-bin.000007";
    gate_.PeerMasterPos = 500;
    gate_.LocalSlaveFile = "mysql-bin.000007";
    gate_.LocalSlavePos = 500;
    authority_.yes = true;
  }

  void Event(const std::string& e) { events_.push_back(e); }
  // rfind with position 0 can match only at the start, so this is a prefix test. A short prefix
  // covers several events: "peer lock" matches both the taking and the release.
  bool Happened(const std::string& prefix) const {
    for (const std::string& e : events_) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // The log's lines without their time stamps: "[ID] STAGE: MESSAGE".
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    std::ifstream in(ops_.logPath);
    // The stamp "2024-05-02 09:00:00" has 19 characters and a space follows, hence 20. A line
    // shorter than that would make substr throw, so this also relies on every line carrying a
    // stamp.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
    return lines;
  }
  std::string LogText() const {
    std::ifstream in(ops_.logPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The exit steps ran: nothing of the run is left held or open.
  void ExpectAllGivenBack() {
    EXPECT_FALSE(peer_locked_);
    for (const auto& c : clients_) EXPECT_TRUE(c->closed());
    if (!dump_path_.empty()) {
      EXPECT_FALSE(sys().fs->Exists(dump_path_)) << dump_path_;
    }
    // Taking the local lock again is the proof that the run released it. The probe's own lock ends
    // with this function.
    Result<DbsyncLock> again = acquireDbsyncLockAt(ops_.lockPath, "probe");
    EXPECT_TRUE(again.has_value()) << "the local lock is still held";
  }

  AutoDbsyncResult Sync(int trigger = 1236, bool peerTriggered = false) {
    return RunAutoDbsync(trigger, peerTriggered, ops_);
  }

  FakeClock clock_;
  ScopedSystem system_;
  TempDir dir_;
  AutoDbsyncOps ops_;
  std::vector<std::string> events_;

  int ha_calls_ = 0;
  int ha_fails_at_ = 0;
  bool owns_vip_ = true;
  int vip_until_call_ = 1000;
  bool facts_ok_ = true, record_ok_ = true, creds_ok_ = true;
  std::string peer_ip_ = "198.51.100.2";
  int peer_port_ = 2222;
  bool local_slave_ok_ = true, peer_slave_ok_ = true;
  MysqlSlaveStatus local_slave_, peer_slave_, peer_after_;
  bool repair_works_ = false;
  bool peer_alive_ = true;
  DualWriteCheckResult gate_;
  Authority authority_;
  std::vector<std::shared_ptr<FakeSshClient>> clients_;
  // A negative value matches no client count, so no connection fails.
  int client_fails_at_ = -1;
  bool wrapper_ok_ = true, remote_ok_ = true, peer_lock_ok_ = true, peer_locked_ = false;
  bool local_size_ok_ = true;
  // Both sizes lie far below the limit of 2147483648 bytes that the size gate reports.
  int64_t local_max_ = 4096, peer_max_ = 8192;
  bool disk_ok_ = true;
  std::string disk_ = "42%";
  int disk_port_ = -1;
  bool backup_ok_ = true, backup_valid_ = true, dump_file_ok_ = true, export_ok_ = true;
  bool import_ok_ = true, recover_ok_ = true, start_slave_ok_ = true, imported_ = false;
  // Probes of the peer's database that fail once the import was tried (it
  // died under the import and restarts).
  bool import_tried_ = false, repoint_ok_ = true;
  int dead_after_import_ = 0;
  std::string dump_path_;
};

// Inheriting from Pair lets a test set the knobs as its own members. Tests that run several cases
// build a new Pair for each one, since call counts, events and the log file would otherwise carry
// over.
class AutoDbsyncTest : public ::testing::Test, public Pair {};

TEST_F(AutoDbsyncTest, FullRunRewritesThePeerAfterEveryGateAndLogsEachDecision) {
  AutoDbsyncResult r = Sync(1236);

  // The ID is built from the errno and the fake clock's Unix time, 1714640400, which is 2024-05-02
  // 09:00:00 UTC.
  EXPECT_EQ(r.DecisionId, "auto-1236-1714640400");
  EXPECT_EQ(r.Stage, "COMPLETE");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Message, "auto-dbsync completed");
  EXPECT_EQ(r.BackupPath, kBackup);
  const std::string id = "[auto-1236-1714640400] ";
  // The list is exact, so it also pins down which steps stay silent: the VIP confirmations, the
  // authority check, the disk check and the peer lock leave no line when they pass.
  EXPECT_THAT(
      Log(),
      ElementsAreArray({
          id + "START: triggered by errno 1236, peerTriggered=false",
          id + "STAGE0_PIPELINE_LOCK: acquired",
          id + "STAGE0_TRIGGER: validated trigger errno=1236 against current replication error",
          id + "STAGE2_REPAIR: 1236 lightweight repair not applicable, proceeding to full pipeline",
          id + "STAGE4_GATE: verdict=SINGLE_WRITE reason=all conditions passed: positions match, "
               "no overlap detected peer=mysql-bin.000007:500 local_slave=mysql-bin.000007:500",
          id + "STAGE5_SIZE_GATE: local(max=4096) peer(max=8192)",
          id + "STAGE5_BACKUP: backing up slave to " + kBackup,
          id + "STAGE5_BACKUP: backup completed: " + kBackup,
          id + "STAGE5_IMPORT: importing master data to slave",
          id + "STAGE6_VERIFY: replication restored, IO/SQL running",
          id + "COMPLETE: auto-dbsync succeeded, backup at " + kBackup,
      }));
  // The peer's data changes only after its backup and under its lock; the
  // peer's replication is checked after the 3 s settle.
  EXPECT_THAT(events_, ElementsAre("repair1236 ha_admin 198.51.100.2:2222",
                                   "dual-write 198.51.100.2:2222", "ssh wrapper", "ssh client",
                                   "peer slave 198.51.100.2:2222",
                                   "backup " + std::string(kBackup) + " as ha_admin", "ssh client",
                                   "peer lock auto-1236-1714640400", "export as ha_admin",
                                   "import " + dump_path_, "start slave",
                                   "peer slave 198.51.100.2:2222", "peer lock released"));
  // An exact total proves that the settle before the final check is the only wait of a good run.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(3));
  EXPECT_EQ(ha_calls_, 4) << "the VIP is read at the start and confirmed three times";
  EXPECT_EQ(disk_port_, 2222);
  ExpectAllGivenBack();
}

TEST_F(AutoDbsyncTest, LogLinesCarryTheLocalTimeOfTheClockAndAFileOfMode0640) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The zone is set first because the stamp is in local time. The fake clock's 1714640400 reads
  // 09:00:00 only in UTC; a zone two hours ahead would show 11:00:00.
  Sync();
  EXPECT_THAT(LogText(), ::testing::StartsWith("2024-05-02 09:00:00 [auto-1236-1714640400] START: "));
  struct stat st {};
  ASSERT_EQ(::stat(ops_.logPath.c_str(), &st), 0);
  // st_mode also holds the file type, so it is masked down to the permission bits before the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A peer's error output ends in a line end or runs over several lines:
// each decision still takes exactly one line of the log.
TEST_F(AutoDbsyncTest, EachDecisionIsOneLineOfTheLog) {
  // The inner line end becomes a space and the trailing one is dropped, so "first\nsecond\n" ends
  // the line as "first second".
  logDecisionAt(ops_.logPath, "auto-1236-1", "FORWARD",
                "remote execution failed: exit status 1: first\nsecond\n");
  EXPECT_THAT(LogText(), ::testing::EndsWith(
                             "[auto-1236-1] FORWARD: remote execution failed: exit status 1: first second\n"));
}

// One way for a run to be stopped. set turns a knob on a fresh Pair, and stage and message are
// what the result and the last log line must then show.
struct BlockCase {
  const char* name;
  std::function<void(Pair&)> set;
  const char* stage;
  std::string message;
  bool backed_up = false;  // the peer's backup was made (or tried)
};

// Each blocking gate: its stage and message, the BLOCKED line as the last
// decision, no import, everything given back.
TEST_F(AutoDbsyncTest, EveryBlockingGateEndsAtItsStageWithThePeerUntouched) {
  // The holder lives outside the table because the first case fills it through a reference, and
  // the lock must stay held while Sync runs.
  std::optional<DbsyncLock> holder;
  const std::vector<BlockCase> cases = {
      {"lock held elsewhere",
       [&](Pair& t) { holder.emplace(*acquireDbsyncLockAt(t.ops_.lockPath, "other")); },
       "STAGE0_PIPELINE_LOCK",
       "cannot acquire pipeline lock: dbsync lock held by another process"},
      {"node facts", [](Pair& t) { t.facts_ok_ = false; }, "STAGE0",
       "cannot get node info: keepalived.conf missing"},
      {"install record", [](Pair& t) { t.record_ok_ = false; }, "STAGE0",
       "cannot get install record: no record"},
      {"account", [](Pair& t) { t.creds_ok_ = false; }, "STAGE0",
       "cannot read MYSQL_USER/MYSQL_PASS from HA status script: MYSQL_PASS not found in HA "
       "status script"},
      {"local slave unreadable", [](Pair& t) { t.local_slave_ok_ = false; },
       "STAGE0_TRIGGER", "cannot get local slave status: pavra2-mysql: exit status 1"},
      {"error already gone", [](Pair& t) { t.local_slave_.Last_IO_Errno = 0; },
       "STAGE0_TRIGGER", "trigger=1236 but Last_IO_Errno=0"},
      {"peer database down", [](Pair& t) { t.peer_alive_ = false; }, "STAGE1_HA",
       "peer MySQL unreachable, this is an HA issue not a dbsync scenario"},
      {"VIP gone before the rewrite", [](Pair& t) { t.vip_until_call_ = 1; },
       "STAGE5_VIP", "VIP drifted away, aborting"},
      {"HA status unreadable at the VIP check", [](Pair& t) { t.ha_fails_at_ = 2; },
       "STAGE5_VIP", "cannot get HA status: status script timed out"},
      {"wrapper", [](Pair& t) { t.wrapper_ok_ = false; }, "STAGE5_SSH",
       "cannot establish SSH wrapper: SSH passwordless login not available for nimvex@x"},
      {"not authoritative",
       [](Pair& t) {
         // The second field is the reason, and the pipeline must pass it on unchanged as the
         // result's message.
         t.authority_ = {false, "local position mysql-bin.000003:4 < peer mysql-bin.000004:4, "
                                "local may have less data"};
       },
       "STAGE5_AUTHORITY",
       "local position mysql-bin.000003:4 < peer mysql-bin.000004:4, local may have less data"},
      {"client", [](Pair& t) { t.client_fails_at_ = 0; }, "STAGE5_SSH",
       "cannot establish SSH client: connection refused"},
      {"local sizes", [](Pair& t) { t.local_size_ok_ = false; }, "STAGE5_SIZE_GATE",
       "cannot get local db size stats: query local db size stats failed: denied"},
      {"peer table over 2 GiB", [](Pair& t) { t.peer_max_ = 2147483648; },
       "STAGE5_SIZE_GATE",
       "size gate hit: local(max=4096) peer(max=2147483648) threshold(single=2147483648); manual "
       "db-sync recommended (use skip mode / off-peak window)"},
      {"peer disk 91%", [](Pair& t) { t.disk_ = "91%\n"; }, "STAGE5_DISK",
       "peer disk usage 91% exceeds 90%"},
      {"backup fails", [](Pair& t) { t.backup_ok_ = false; }, "STAGE5_BACKUP",
       "slave backup failed: mysqldump: Got error 28", true},
      {"backup empty", [](Pair& t) { t.backup_valid_ = false; }, "STAGE5_BACKUP",
       "backup file missing or empty on peer", true},
      {"peer lock held", [](Pair& t) { t.peer_lock_ok_ = false; }, "STAGE5_LOCK",
       "cannot create remote lock: remote lock handshake: end of stream", true},
      {"no connection for the peer lock", [](Pair& t) { t.client_fails_at_ = 1; },
       "STAGE5_LOCK", "cannot create remote lock: connection refused", true},
      {"VIP gone between backup and dump", [](Pair& t) { t.vip_until_call_ = 2; },
       "STAGE5_VIP", "VIP drifted away, aborting", true},
      {"no dump file", [](Pair& t) { t.dump_file_ok_ = false; }, "STAGE5_EXPORT",
       "cannot create temp file: /tmp is not a dir", true},
      {"dump fails", [](Pair& t) { t.export_ok_ = false; }, "STAGE5_EXPORT",
       "master export failed: dump master DB failed: exit status 2", true},
      {"VIP gone between dump and import", [](Pair& t) { t.vip_until_call_ = 3; },
       "STAGE5_VIP", "VIP drifted away, aborting", true},
  };
  // The cases follow the order of the pipeline. vip_until_call_ moves the loss of the VIP through
  // the three confirmations: 1 stops before the rewrite starts, 2 after the backup, 3 after the
  // dump.
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pair t;
    holder.reset();
    c.set(t);
    AutoDbsyncResult r = t.Sync(1236);
    // The test's own lock must go before ExpectAllGivenBack, whose probe would otherwise find the
    // file locked and blame the run.
    holder.reset();
    EXPECT_EQ(r.Stage, c.stage);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, c.message);
    // The path stays empty even in the cases where the backup had already been made: a blocked run
    // has not changed the peer's data, so there is nothing to restore.
    EXPECT_EQ(r.BackupPath, "");
    std::vector<std::string> log = t.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(),
              "[" + r.DecisionId + "] " + c.stage + ": BLOCKED: " + c.message);
    // The event is recorded before the fake decides to fail, so a backup that failed counts as
    // tried.
    EXPECT_EQ(t.Happened("backup "), c.backed_up);
    EXPECT_FALSE(t.Happened("import")) << "the peer's data was touched";
    EXPECT_FALSE(t.Happened("start slave"));
    t.ExpectAllGivenBack();
  }
}

TEST_F(AutoDbsyncTest, PeerTriggeredRunChecksThePeersSlaveAndSkipsTheAuthorityCheck) {
  // A run asked for by the peer validates the errno on the peer's slave, since that is the
  // replication that broke. For 1594 the field compared is Last_Errno, for 1236 it is
  // Last_IO_Errno.
  AutoDbsyncResult r = Sync(1594, true);
  EXPECT_EQ(r.Stage, "COMPLETE");
  std::vector<std::string> log = Log();
  EXPECT_THAT(log, Contains("[auto-1594-1714640400] STAGE0_TRIGGER: peer-triggered: validated "
                            "errno=1594 on peer slave status"));
  EXPECT_THAT(log, Contains("[auto-1594-1714640400] STAGE5_AUTHORITY: skipped: peer-triggered, "
                            "VIP node is authoritative by definition"));
  // In this pipeline the wrapper serves the authority check, so skipping the check also means not
  // opening it.
  EXPECT_FALSE(Happened("ssh wrapper"));

  Pair t;
  // The local status still shows 1236, so the run can stop here only if the peer's status was the
  // one read.
  t.peer_slave_.Last_IO_Errno = 0;
  r = t.Sync(1236, true);
  EXPECT_EQ(r.Stage, "STAGE0_TRIGGER");
  EXPECT_EQ(r.Message, "peer-triggered: trigger=1236 but Last_IO_Errno=0");

  Pair u;
  u.peer_slave_ok_ = false;
  r = u.Sync(1236, true);
  EXPECT_EQ(r.Message, "cannot get peer slave status: remote pavra2-mysql: exit status 1");
}

TEST_F(AutoDbsyncTest, DualWriteAndIndeterminateSkipTheSyncWithSuccessAndTouchNothing) {
  // An undecided verdict is treated like a proven dual write: rewriting the peer could destroy
  // writes that exist only there. Both end at the same stage, and only the log names the verdict.
  for (int verdict : {DualWriteVerdict::DUAL_WRITE, DualWriteVerdict::INDETERMINATE}) {
    Pair t;
    // Empty files and zero positions still print, which gives the "peer=:0 local_slave=:0" in the
    // gate's line.
    t.gate_ = {verdict, "peer has independent writes", "", 0, "", 0};
    AutoDbsyncResult r = t.Sync(1236);
    std::string name = DualWriteVerdict(verdict).String();
    SCOPED_TRACE(name);
    EXPECT_EQ(r.Stage, "DUAL_WRITE_DETECTED");
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Message, "dual-write detected, skipped dbsync: peer has independent writes");
    std::vector<std::string> log = t.Log();
    // The index log.size() - 2 below is unsigned and would wrap around on a shorter log, so the
    // test has to stop here.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "[auto-1236-1714640400] STAGE4_GATE: verdict=" + name +
                                       " reason=peer has independent writes peer=:0 local_slave=:0");
    EXPECT_EQ(log.back(), "[auto-1236-1714640400] DUAL_WRITE_DETECTED: ALERT: " + name +
                              " — peer has independent writes; skipping dbsync, manual "
                              "intervention recommended");
    EXPECT_TRUE(t.clients_.empty()) << "no connection to the peer was opened";
    EXPECT_FALSE(t.Happened("backup"));
    EXPECT_FALSE(t.Happened("peer lock"));
    EXPECT_FALSE(t.Happened("export"));
    EXPECT_FALSE(t.Happened("import"));
    t.ExpectAllGivenBack();
  }
}

TEST_F(AutoDbsyncTest, FailedImportRestoresTheBackupAndLogsTheRollbackWithoutThePassword) {
  // The second round also makes the restore fail. The manual command must be logged in both
  // rounds, before the automatic attempt, so an operator has it whatever happens next.
  for (bool recovered : {true, false}) {
    SCOPED_TRACE(recovered);
    Pair t;
    t.import_ok_ = false;
    t.recover_ok_ = recovered;
    // The restored peer's slave goes back where it stood before the backup.
    t.repoint_ok_ = false;
    AutoDbsyncResult r = t.Sync(1236);
    EXPECT_EQ(r.Stage, "STAGE5_IMPORT");
    EXPECT_FALSE(r.Success);
    // Here the path is reported, unlike at a blocking gate, because the import may have left the
    // peer half written and the backup is the way back.
    EXPECT_EQ(r.BackupPath, kBackup);
    EXPECT_EQ(r.Message,
              "import failed: import replication to slave failed: ERROR 2013 near '******', "
              "backup at " + std::string(kBackup));
    std::vector<std::string> log = t.Log();
    const std::string id = "[auto-1236-1714640400] ";
    std::vector<std::string> rollback{
        id + "STAGE5_IMPORT: FAILED: import replication to slave failed: ERROR 2013 near '******'",
        id + "STAGE5_ROLLBACK: MANUAL ROLLBACK: ssh peer 'zcat " + kBackup +
            " | mysql \"--init-command=SET SESSION sql_log_bin=0\" -uha_admin -p<password>'"};
    if (recovered) {
      rollback.push_back(id + "STAGE5_ROLLBACK: auto-recover from backup succeeded");
      rollback.push_back(id + "STAGE5_ROLLBACK: putting the peer's slave back at "
                              "mysql-bin.000005:1234 failed: ERROR 1198: slave running");
    } else {
      rollback.push_back(id + "STAGE5_ROLLBACK: auto-recover also failed: exit status 1");
    }
    ASSERT_GE(log.size(), rollback.size());
    // Only the tail is compared, as the lines before it are those of a normal run. The size check
    // above keeps the iterator from going before the beginning.
    EXPECT_THAT(std::vector<std::string>(log.end() - rollback.size(), log.end()),
                ElementsAreArray(rollback));
    // The slave is put back only when the restore worked; otherwise its position would not match
    // the data on the peer.
    EXPECT_EQ(t.Happened("repoint slave mysql-bin.000005:1234"), recovered);
    EXPECT_THAT(t.LogText(), Not(HasSubstr(kPassword)));
    EXPECT_TRUE(t.Happened("recover " + std::string(kBackup)));
    // Replication is not restarted by the pipeline after a rollback, even when the restore
    // succeeded.
    EXPECT_FALSE(t.Happened("start slave"));
    t.ExpectAllGivenBack();
  }
}

TEST_F(AutoDbsyncTest, RestoreWaitsForAPeerDatabaseThatDiedUnderTheImport) {
  struct Case {
    int dead_probes;
    std::chrono::seconds waited;
    bool gave_up;
  };
  // Each failed probe costs 2 s: three of them give 6 s. With 100 dead probes the wait stops at 60
  // s, the restore goes ahead and the log says so.
  for (const Case& c : {Case{3, std::chrono::seconds(6), false},
                        Case{100, std::chrono::seconds(60), true}}) {
    SCOPED_TRACE(c.dead_probes);
    Pair t;
    t.import_ok_ = false;
    t.dead_after_import_ = c.dead_probes;
    AutoDbsyncResult r = t.Sync(1236);
    EXPECT_EQ(r.Stage, "STAGE5_IMPORT");
    EXPECT_EQ(t.clock_.slept(), c.waited);
    EXPECT_TRUE(t.Happened("recover " + std::string(kBackup)));
    EXPECT_EQ(t.LogText().find("peer MySQL did not answer within 60 s, restoring anyway") !=
                  std::string::npos,
              c.gave_up)
        << t.LogText();
    // The rollback ends the same way in both cases, because the fake restore works even when the
    // wait was given up.
    EXPECT_EQ(t.Log().back(),
              "[auto-1236-1714640400] STAGE5_ROLLBACK: peer's slave put back at mysql-bin.000005:1234");
    t.ExpectAllGivenBack();
  }
}

TEST_F(AutoDbsyncTest, LightRepairsEndTheRunBeforeAnyGate) {
  // With a working repair the run ends in success without reaching the dual-write gate. Error 1236
  // is repaired in stage 2 and 1594 in stage 3.
  repair_works_ = true;
  AutoDbsyncResult r = Sync(1236);
  EXPECT_EQ(r.Stage, "STAGE2_REPAIR");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Message, "1236 coordinate repaired");
  EXPECT_EQ(Log().back(), "[auto-1236-1714640400] STAGE2_REPAIR: 1236 repaired: peer binlog has no "
                          "unexecuted tail, coordinate reset");

  Pair t;
  t.repair_works_ = true;
  r = t.Sync(1594);
  EXPECT_EQ(r.Stage, "STAGE3_REPAIR");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Message, "1594 repaired");
  EXPECT_EQ(t.Log().back(),
            "[auto-1594-1714640400] STAGE3_REPAIR: 1594 repaired via reset slave, no dbsync needed");
  // The fixture's own run and the second Pair are checked alike: the local lock was taken before
  // the repair and must be free again.
  for (Pair* x : std::vector<Pair*>{this, &t}) {
    EXPECT_FALSE(x->Happened("dual-write"));
    x->ExpectAllGivenBack();
  }

  // A 1594 repair that does not work goes on without a line of its own.
  Pair u;
  r = u.Sync(1594);
  EXPECT_EQ(r.Stage, "COMPLETE");
  for (const std::string& line : u.Log()) EXPECT_THAT(line, Not(HasSubstr("STAGE3_REPAIR")));
}

TEST_F(AutoDbsyncTest, ReplicationThatDoesNotRestartIsLoggedAndTheRunStillCompletes) {
  // The start fails and the later status still shows the SQL thread stopped, so both log lines
  // appear. The run counts as a success because the data was already imported.
  start_slave_ok_ = false;
  peer_after_.Slave_SQL_Running = "No";
  AutoDbsyncResult r = Sync(1236);
  EXPECT_EQ(r.Stage, "COMPLETE");
  EXPECT_TRUE(r.Success);
  EXPECT_THAT(Log(), Contains("[auto-1236-1714640400] STAGE5_REPL: start slave failed: ERROR 1200: "
                              "misconfigured slave (data is synced, replication needs manual fix)"));
  EXPECT_THAT(Log(), Contains("[auto-1236-1714640400] STAGE6_VERIFY: replication not fully "
                              "restored, may need manual intervention"));
}

TEST_F(AutoDbsyncTest, PeerDiskAtTheLimitOrUnreadablePasses) {
  struct Case {
    std::string shown;
    bool readable;
    const char* stage;
  };
  // The limit is exceeded only above 90, so 90% passes and 91% stops the run, with blanks and line
  // ends ignored. Output without a number, or a check that fails, does not stop it.
  for (const Case& c : std::vector<Case>{{"90%", true, "COMPLETE"},
                                         {" 91 %\n", true, "STAGE5_DISK"},
                                         {"100%", true, "STAGE5_DISK"},
                                         {"", true, "COMPLETE"},
                                         {"n/a", true, "COMPLETE"},
                                         {"", false, "COMPLETE"}}) {
    SCOPED_TRACE(c.shown);
    Pair t;
    t.disk_ = c.shown;
    t.disk_ok_ = c.readable;
    EXPECT_EQ(t.Sync().Stage, c.stage);
  }
  // A record without an SSH port means 22 for the disk check too.
  Pair t;
  // The zero is resolved before the disk check is called, so the callback sees 22 and not 0.
  t.peer_port_ = 0;
  t.Sync();
  EXPECT_EQ(t.disk_port_, 22);
}

TEST_F(AutoDbsyncTest, HaStatusUnreadableAtTheStartEndsAtStage0) {
  // The first read fails here, before the node knows its role. The same failure at the second read
  // ends at STAGE5_VIP instead.
  ha_fails_at_ = 1;
  AutoDbsyncResult r = Sync();
  EXPECT_EQ(r.Stage, "STAGE0");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "cannot get HA status: status script timed out");
  EXPECT_EQ(Log().back(),
            "[auto-1236-1714640400] STAGE0: BLOCKED: cannot get HA status: status script timed out");
}

// One run on a node that does not own the VIP. Its log is compared in full, so an extra line fails
// the case as much as a missing one.
struct NonVipCase {
  const char* name;
  int trigger;
  bool peerTriggered;
  std::function<void(Pair&)> set;
  const char* stage;
  bool success;
  std::string message;
  std::vector<std::string> log;  // after START
};

TEST_F(AutoDbsyncTest, NodeWithoutTheVipRepairsLocallyOrForwardsWithoutTakingALock) {
  // The forwarded command carries --peer-triggered, and this flag is what stops a loop: a node
  // that receives it without owning the VIP gives up, as the first case shows, instead of
  // forwarding back.
  const std::string fwd = "/usr/local/bin/pavra2 auto-dbsync --errno 1236 --peer-triggered";
  const std::vector<NonVipCase> cases = {
      {"peer-triggered: no forwarding back", 1236, true, [](Pair&) {}, "STAGE0", false,
       "peer-triggered but this node is also not VIP holder, aborting to prevent forwarding loop",
       {"STAGE0: BLOCKED: peer-triggered but this node is also not VIP holder, aborting to "
        "prevent forwarding loop"}},
      {"1236 repaired here", 1236, false, [](Pair& t) { t.repair_works_ = true; },
       "STAGE0_LOCAL_REPAIR", true, "1236 coordinate repaired locally (non-VIP)",
       {"STAGE0_LOCAL_REPAIR: 1236 repaired locally on non-VIP node via coordinate reset"}},
      {"1594 repaired here", 1594, false, [](Pair& t) { t.repair_works_ = true; },
       "STAGE0_LOCAL_REPAIR", true, "1594 repaired locally (non-VIP)",
       {"STAGE0_LOCAL_REPAIR: 1594 repaired locally on non-VIP node via reset slave"}},
      {"1236 forwarded", 1236, false, [](Pair&) {}, "FORWARD", true,
       "forwarded to VIP node and completed",
       {"STAGE0_LOCAL_REPAIR: 1236 local repair not applicable, proceeding to forward",
        "STAGE0: not VIP holder, forwarding to VIP node via SSH", "FORWARD: executing on VIP node: " + fwd,
        "FORWARD: remote auto-dbsync completed successfully"}},
      {"1594 forwarded, remote run fails", 1594, false,
       [](Pair& t) { t.remote_ok_ = false; }, "FORWARD", false,
       "forward to VIP failed: exit status 1",
       {"STAGE0_LOCAL_REPAIR: 1594 local repair failed, proceeding to forward",
        "STAGE0: not VIP holder, forwarding to VIP node via SSH",
        "FORWARD: executing on VIP node: /usr/local/bin/pavra2 auto-dbsync --errno 1594 "
        "--peer-triggered",
        "FORWARD: remote execution failed: exit status 1"}},
      {"no account: no repair, forwarded", 1236, false,
       [](Pair& t) { t.creds_ok_ = false; }, "FORWARD", true,
       "forwarded to VIP node and completed",
       {"STAGE0: not VIP holder, forwarding to VIP node via SSH", "FORWARD: executing on VIP node: " + fwd,
        "FORWARD: remote auto-dbsync completed successfully"}},
      {"no SSH to the VIP node", 1236, false, [](Pair& t) { t.client_fails_at_ = 0; },
       "FORWARD", false, "cannot SSH to peer(VIP): connection refused",
       {"STAGE0_LOCAL_REPAIR: 1236 local repair not applicable, proceeding to forward",
        "STAGE0: not VIP holder, forwarding to VIP node via SSH",
        "FORWARD: cannot SSH to peer(VIP): connection refused"}},
      {"no node facts: nothing to repair with, no forward line", 1236, false,
       [](Pair& t) { t.facts_ok_ = false; }, "FORWARD", false,
       "cannot get node info: keepalived.conf missing",
       {"STAGE0: not VIP holder, forwarding to VIP node via SSH"}},
  };
  for (const NonVipCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pair t;
    // The VIP is missing from the first HA read on, so the run takes the path of local repair and
    // forwarding and never enters the numbered rewrite stages.
    t.owns_vip_ = false;
    c.set(t);
    AutoDbsyncResult r = t.Sync(c.trigger, c.peerTriggered);
    EXPECT_EQ(r.Stage, c.stage);
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.Message, c.message);
    std::vector<std::string> log = t.Log();
    ASSERT_FALSE(log.empty());
    std::vector<std::string> after_start;
    std::string prefix = "[" + r.DecisionId + "] ";
    // The loop starts at 1 to leave out the START line. The ID prefix is cut off so that the table
    // can hold the bare messages.
    for (size_t i = 1; i < log.size(); ++i) after_start.push_back(log[i].substr(prefix.size()));
    EXPECT_EQ(after_start, c.log);
    // The file's absence is checked directly. ExpectAllGivenBack would not do here, because its
    // probe takes the lock itself.
    EXPECT_FALSE(sys().fs->Exists(t.ops_.lockPath)) << "a node without the VIP took the lock";
    for (const auto& client : t.clients_) EXPECT_TRUE(client->closed());
    if (c.peerTriggered) {
      // No event means that not even a local repair was tried before the run gave up.
      EXPECT_THAT(t.events_, IsEmpty());
    }
  }
}

// The log never stops a run: an unwritable log costs a journal warning.
TEST_F(AutoDbsyncTest, UnwritableLogWarnsInTheJournalAndTheRunGoesOn) {
  ScopedJournalCapture journal;
  // The parent directory does not exist, so opening the log fails with the "No such file or
  // directory" expected below.
  ops_.logPath = dir_.Join("missing-dir/auto-dbsync.log");
  AutoDbsyncResult r = Sync();
  EXPECT_EQ(r.Stage, "COMPLETE");
  std::vector<ScopedJournalCapture::Entry> entries = journal.entries();
  // Without this stop, entries[0] would read past the end of an empty list.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].priority, kJournalWarning);
  EXPECT_EQ(entries[0].message, "auto-dbsync: cannot write log: No such file or directory");
}

TEST(AutoDbsyncLogTest, AppendsLinesToAnExistingLog) {
  TempDir dir;
  std::string path = dir.Write("auto-dbsync.log", "earlier line\n");
  // No fake clock is installed in this test, so the stamp is the real time and only the end of the
  // line can be compared.
  logDecisionAt(path, "auto-1594-7", "STAGE0", "BLOCKED: x");
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "earlier line");
  EXPECT_THAT(second, ::testing::EndsWith(" [auto-1594-7] STAGE0: BLOCKED: x"));
}

// The peer's slave is started with the password on the client's first
// input line, never on a command line.
TEST(AutoDbsyncOpsTest, StartingThePeersSlaveKeepsThePasswordOffTheCommandLine) {
  FakeSshClient client;
  Status st = RealAutoDbsyncOps().startPeerSlave(client, MysqlCredentials{"ha_admin", kPassword});
  ASSERT_TRUE(st.has_value());
  // A single call is required so that the password cannot have gone out in some other command that
  // the checks below would miss.
  ASSERT_EQ(client.calls().size(), 1u);
  const FakeSshClient::Call call = client.calls()[0];
  EXPECT_THAT(call.command, Not(HasSubstr(kPassword)));
  EXPECT_THAT(call.command, HasSubstr("ha_admin"));
  // The password takes the first line and the statement follows it. Both travel as input, where a
  // process listing on the peer does not show them.
  EXPECT_EQ(call.input, std::string(kPassword) + "\nstart slave;");

  // The client now fails with the password in its error output, to check that the returned error
  // has it removed.
  client.On("mysql", FakeSshClient::Exited(1, "", std::string("ERROR 1045 for ") + kPassword));
  st = RealAutoDbsyncOps().startPeerSlave(client, MysqlCredentials{"ha_admin", kPassword});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), Not(HasSubstr(kPassword)));
}

TEST(AutoDbsyncSshTest, PeerAddressUserAndThePasswordlessCheck) {
  NodeInfo facts;
  facts.PeerIp = "fd00::2";
  InstallRecord record;
  record.PeerPort = 2222;
  record.ExecUser = "nimvex";
  // An IPv6 address needs brackets here, because otherwise its last group could not be told from
  // the port.
  EXPECT_EQ(AutoSyncPeerAddress(facts, record), "[fd00::2]:2222");
  record.PeerPort = 0;
  EXPECT_EQ(AutoSyncPeerAddress(facts, record), "[fd00::2]:22");
  EXPECT_EQ(AutoSyncUser(record), "nimvex");
  record.ExecUser = "";
  // The fallback depends on who runs the tests, so only a non-empty name can be expected.
  EXPECT_FALSE(AutoSyncUser(record).empty());

  FakeRunner runner;
  // ssh exits with 255 for its own errors, such as a refused login, so this stands for a peer that
  // does not accept the key.
  runner.On("ssh", 255, "", "Permission denied (publickey)");
  ScopedSystem seam({&runner, nullptr, nullptr, nullptr});
  record.ExecUser = "nimvex";
  record.PeerPort = 2222;
  Result<SshClientWrapper> w = getSshWrapperForAutoSync(facts, record);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "SSH passwordless login not available for nimvex@[fd00::2]:2222");

  runner.On("ssh", 0, "Thu May  2 09:00:00 UTC 2024\n");
  w = getSshWrapperForAutoSync(facts, record);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->pwless());
  // The remote has no brackets, unlike the address in the error above, because the port is passed
  // separately and nothing has to be split at a colon.
  EXPECT_EQ(w->sshRemote(), "nimvex@fd00::2");
  EXPECT_EQ(w->port(), 2222);
}

}  // namespace
}  // namespace nvx
