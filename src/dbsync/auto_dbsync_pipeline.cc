// The VIP node's pipeline: stage by stage, each gate either passes or ends
// the run, and the peer's data changes only after a checked backup exists
// on the peer, the peer's dbsync lock is held and the VIP has been
// confirmed three times. The exit steps release what was taken on every
// way out.
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <charconv>
#include <optional>
#include <utility>

#include "base/system.h"
#include "dbsync/auto_dbsync.h"
#include "dbsync/auto_dbsync_log.h"
#include "dbsync/db_dump.h"
#include "dbsync/pipeline_gates.h"
#include "dbsync/replication_repair.h"

namespace nvx {
namespace {

// The limit itself still passes: 90% goes on, 91% blocks.
constexpr int kDiskLimitPercent = 90;
// Waited once, between starting the peer's slave and the single look at its threads. A slave that
// is still connecting after that is logged as not fully restored, though the run counts as a
// success.
constexpr std::chrono::seconds kReplicationSettle{3};
// A peer database that died under the import is restarted by its unit or
// its service check; the restore waits this long for it.
constexpr std::chrono::seconds kRestoreWait{60};
constexpr std::chrono::seconds kRestorePoll{2};

// What the run has taken, given back in the order of the exit steps.
struct Held {
  std::optional<TempFile> dump;
  HeldLock remoteLock;
  SshClientPtr client;
  std::optional<SshClientWrapper> wrapper;
  HeldLock localLock;

  // The dump goes first, while both locks are still held, and the local lock goes last, so that
  // another run on this node cannot start before the cleanup is done. Members that were not taken
  // are skipped and released ones are emptied, so a second call finds nothing to do.
  void ReleaseAll() {
    if (dump) {
      // Copied out first, because the path is still needed after the file has been closed.
      std::string path = dump->path();
      dump->Close();
      (void)sys().fs->Remove(path);
      dump.reset();
    }
    if (remoteLock) std::exchange(remoteLock, nullptr)();
    if (client) (void)std::exchange(client, nullptr)->Close();
    if (wrapper) {
      (void)wrapper->Close();
      wrapper.reset();
    }
    if (localLock) std::exchange(localLock, nullptr)();
  }
};

// df's figure ("42%", with blanks) as a whole number; nothing when it is
// not one.
std::optional<int> DiskPercent(const std::string& text) {
  // For " 42%\n" the blanks go, then the percent sign, and 42 is returned.
  std::string digits;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  }
  if (!digits.empty() && digits.back() == '%') digits.pop_back();
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must use up the whole text: "42%%" loses one sign, parsing stops at the other, and
  // the result is nothing rather than 42.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// One object serves one run. Stages and its helpers put what they take into held_ at once, so an
// early return needs no cleanup of its own. The operations are kept by reference and must outlive
// the object.
class Pipeline {
 public:
  Pipeline(const std::string& id, int trigger, bool peerTriggered, const AutoDbsyncOps& ops)
      : id_(id), trigger_(trigger), peerTriggered_(peerTriggered), ops_(ops), log_(ops.logPath, id) {}

  AutoDbsyncResult Run() {
    AutoDbsyncResult result = Stages();
    held_.ReleaseAll();
    return result;
  }

 private:
  // Masks the message but logs nothing, so a caller that wants a line in the decision log writes
  // it first.
  AutoDbsyncResult End(const char* at, bool success, const std::string& message,
                       const std::string& backup = "") {
    return AutoDbsyncResult{id_, at, success, log_.Mask(message), backup};
  }
  // The "BLOCKED: " prefix goes to the log alone; the returned message is without it.
  AutoDbsyncResult Block(const char* at, const std::string& message) {
    log_.Log(at, "BLOCKED: " + message);
    return End(at, false, message);
  }

  AutoDbsyncResult Stages() {
    // Taken before anything is read or repaired, so a second run that finds the lock held ends
    // here without having touched either node.
    Result<HeldLock> local = ops_.lockLocal(ops_.lockPath, id_);
    if (!local) {
      return Block(stage::kPipelineLock,
                   fmt::format("cannot acquire pipeline lock: {}", local.error()));
    }
    held_.localLock = std::move(*local);
    log_.Log(stage::kPipelineLock, "acquired");

    Result<NodeInfo> facts = ops_.nodeInfo();
    if (!facts) return Block(stage::kStage0, fmt::format("cannot get node info: {}", facts.error()));
    Result<InstallRecord> record = ops_.installRecord();
    if (!record) {
      return Block(stage::kStage0, fmt::format("cannot get install record: {}", record.error()));
    }
    Result<MysqlCredentials> db = ops_.credentials();
    if (!db) {
      return Block(stage::kStage0,
                   fmt::format("cannot read MYSQL_USER/MYSQL_PASS from HA status script: {}",
                               db.error()));
    }
    // Registered as soon as it is known, since messages from the later steps may quote a failed
    // command or a server's answer.
    log_.AddSecret(db->password);
    facts_ = *facts;
    record_ = *record;
    db_ = *db;
    peer_ = AutoSyncPeerAddress(facts_, record_);

    // The error may have cleared or changed since the run was requested, so it is checked against
    // the current slave status before any repair.
    if (auto blocked = CheckTrigger()) return *blocked;

    if (!ops_.peerAlive(facts_, record_)) {
      return Block(stage::kHa, "peer MySQL unreachable, this is an HA issue not a dbsync scenario");
    }

    if (trigger_ == 1236) {
      // A success ends the run without copying data. A refusal is no failure: it falls through to
      // the remaining gates.
      if (ops_.repair1236(db_, peer_)) {
        log_.Log(stage::kRepair1236,
                 "1236 repaired: peer binlog has no unexecuted tail, coordinate reset");
        return End(stage::kRepair1236, true, "1236 coordinate repaired");
      }
      log_.Log(stage::kRepair1236,
               "1236 lightweight repair not applicable, proceeding to full pipeline");
    }
    // The repair is attempted for 1594 alone, and when it fails the run goes on to the gates as
    // with 1236.
    if (trigger_ == 1594 && ops_.repair1594(db_)) {
      log_.Log(stage::kRepair1594, "1594 repaired via reset slave, no dbsync needed");
      return End(stage::kRepair1594, true, "1594 repaired");
    }

    DualWriteCheckResult gate = ops_.dualWrite(peer_, db_);
    // Logged before the verdict is judged, so the positions are on record whether the run goes on
    // or stops.
    log_.Log(stage::kGate, fmt::format("verdict={} reason={} peer={}:{} local_slave={}:{}",
                                       gate.Verdict.String(), gate.Reason, gate.PeerMasterFile,
                                       gate.PeerMasterPos, gate.LocalSlaveFile, gate.LocalSlavePos));
    // Any verdict other than SINGLE_WRITE stops the run. Success is true here too, so a caller
    // that must know whether data was copied has to look at the stage.
    if (gate.Verdict != DualWriteVerdict::SINGLE_WRITE) {
      // Not a failure of the run: the pair is as it was, for an operator.
      log_.Log(stage::kDualWrite,
               fmt::format("ALERT: {} — {}; skipping dbsync, manual intervention recommended",
                           gate.Verdict.String(), gate.Reason));
      return End(stage::kDualWrite, true,
                 fmt::format("dual-write detected, skipped dbsync: {}", gate.Reason));
    }

    // The first of three VIP checks. The others follow the peer's lock and the export, because the
    // VIP can move during the slow steps in between.
    if (Status vip = checkVipOrAbort(id_, ops_); !vip) return Block(stage::kVip, vip.error().message());

    if (auto blocked = CheckAuthority()) return *blocked;

    Result<SshClientPtr> client = ops_.sshClient(facts_, record_);
    if (!client) {
      return Block(stage::kSsh, fmt::format("cannot establish SSH client: {}", client.error()));
    }
    // This connection serves the size check, the backup, the import and the slave commands. The
    // peer's lock gets another.
    held_.client = *client;

    if (auto blocked = CheckSizes()) return *blocked;
    if (auto blocked = CheckDisk()) return *blocked;
    return Rewrite();
  }

  // Returns nothing when the run may go on, as the other Check methods do. A peer-triggered run
  // looks for the error in the peer's slave status, any other run in this node's own.
  std::optional<AutoDbsyncResult> CheckTrigger() {
    if (peerTriggered_) {
      Result<MysqlSlaveStatus> slave = ops_.peerSlave(peer_);
      if (!slave) {
        return Block(stage::kTrigger, fmt::format("cannot get peer slave status: {}", slave.error()));
      }
      TriggerMatch match = matchTriggerErrno(trigger_, &*slave);
      if (!match.matches) return Block(stage::kTrigger, "peer-triggered: " + match.reason);
      log_.Log(stage::kTrigger,
               fmt::format("peer-triggered: validated errno={} on peer slave status", trigger_));
      return std::nullopt;
    }
    Result<MysqlSlaveStatus> slave = ops_.localSlave();
    if (!slave) {
      return Block(stage::kTrigger, fmt::format("cannot get local slave status: {}", slave.error()));
    }
    TriggerMatch match = matchTriggerErrno(trigger_, &*slave);
    if (!match.matches) return Block(stage::kTrigger, match.reason);
    log_.Log(stage::kTrigger,
             fmt::format("validated trigger errno={} against current replication error", trigger_));
    return std::nullopt;
  }

  std::optional<AutoDbsyncResult> CheckAuthority() {
    if (peerTriggered_) {
      log_.Log(stage::kAuthority, "skipped: peer-triggered, VIP node is authoritative by definition");
      return std::nullopt;
    }
    Result<SshClientWrapper> wrapper = ops_.sshWrapper(facts_, record_);
    if (!wrapper) {
      return Block(stage::kSsh, fmt::format("cannot establish SSH wrapper: {}", wrapper.error()));
    }
    // Stored before it is used, so that the exit steps close it even if the authority check
    // blocks.
    held_.wrapper = std::move(*wrapper);
    Authority authority = ops_.authority(*held_.wrapper, peer_);
    if (!authority.yes) return Block(stage::kAuthority, authority.reason);
    return std::nullopt;
  }

  std::optional<AutoDbsyncResult> CheckSizes() {
    Result<int64_t> local = ops_.localSize(db_);
    if (!local) {
      return Block(stage::kSizeGate, fmt::format("cannot get local db size stats: {}", local.error()));
    }
    Result<int64_t> peer = ops_.peerSize(*held_.client, db_);
    if (!peer) {
      return Block(stage::kSizeGate, fmt::format("cannot get peer db size stats: {}", peer.error()));
    }
    // Both sizes are logged before they are judged, so a run that passes leaves them on record as
    // well.
    log_.Log(stage::kSizeGate, fmt::format("local(max={}) peer(max={})", *local, *peer));
    SizeGate gate = EvaluateSizeGate(*local, *peer, kSizeGateThreshold);
    if (gate.hit) {
      return Block(stage::kSizeGate,
                   gate.message + "; manual db-sync recommended (use skip mode / off-peak window)");
    }
    return std::nullopt;
  }

  std::optional<AutoDbsyncResult> CheckDisk() {
    // The port the peer is reached on everywhere else in the run: a record
    // without one means 22, not port 0.
    int port = record_.PeerPort == 0 ? 22 : record_.PeerPort;
    Result<std::string> use = ops_.peerDisk(port);
    // A figure that cannot be fetched or parsed does not block. The backup that follows is checked
    // on its own before any data changes.
    if (!use) return std::nullopt;
    std::optional<int> percent = DiskPercent(*use);
    if (percent && *percent > kDiskLimitPercent) {
      return Block(stage::kDisk, fmt::format("peer disk usage {}% exceeds 90%", *percent));
    }
    return std::nullopt;
  }

  // Until the import starts, a failure can simply end the run, because the peer's databases have
  // not been changed. From the import on they may be half written, so that failure path restores
  // the backup instead of just returning.
  AutoDbsyncResult Rewrite() {
    SshClient& client = *held_.client;
    Result<std::string> path = ops_.backupPath();
    if (!path) return Block(stage::kBackup, fmt::format("slave backup failed: {}", path.error()));
    const std::string backup = *path;
    // Where the peer's slave stands goes with its backup: a failed import
    // may have moved it (the dump carries this node's position).
    Result<MysqlSlaveStatus> standing = ops_.peerSlave(peer_);
    // These two fields tell how far the peer has executed this node's binary log, not how far it
    // has fetched it, so they match the data in the backup more closely. If the status cannot be
    // read or names no file, nothing is kept and the slave is not moved after a restore.
    if (standing && !standing->Relay_Master_Log_File.empty()) {
      peerSlaveWasAt_ = {standing->Relay_Master_Log_File, standing->Exec_Master_Log_Pos};
    }
    log_.Log(stage::kBackup, "backing up slave to " + backup);
    if (Status st = ops_.backup(client, db_, backup); !st) {
      return Block(stage::kBackup, fmt::format("slave backup failed: {}", st.error()));
    }
    // A backup command that reports success is not enough: the file on the peer is what a restore
    // would depend on.
    if (!ops_.validateBackup(client, backup)) {
      return Block(stage::kBackup, "backup file missing or empty on peer");
    }
    log_.Log(stage::kBackup, "backup completed: " + backup);

    // The holder of the peer's lock runs for the whole lock: it gets a
    // connection of its own.
    Result<SshClientPtr> lock_client = ops_.sshClient(facts_, record_);
    if (!lock_client) {
      return Block(stage::kLock, fmt::format("cannot create remote lock: {}", lock_client.error()));
    }
    Result<HeldLock> remote = ops_.lockPeer(*lock_client, id_);
    if (!remote) {
      return Block(stage::kLock, fmt::format("cannot create remote lock: {}", remote.error()));
    }
    // Kept in held_ so that the lock spans the export, the import and any restore, and is released
    // on the way out.
    held_.remoteLock = std::move(*remote);

    if (Status vip = checkVipOrAbort(id_, ops_); !vip) return Block(stage::kVip, vip.error().message());

    Result<TempFile> dump = ops_.dumpFile();
    if (!dump) return Block(stage::kExport, fmt::format("cannot create temp file: {}", dump.error()));
    // Handed to held_ before the export, so a partly written dump is removed too when the export
    // fails.
    held_.dump.emplace(std::move(*dump));
    if (Status st = ops_.exportDb(*held_.dump, db_); !st) {
      return Block(stage::kExport, fmt::format("master export failed: {}", st.error()));
    }

    // The last check before the peer's data changes. The export can take long, and a node that
    // lost the VIP meanwhile must not overwrite the peer.
    if (Status vip = checkVipOrAbort(id_, ops_); !vip) return Block(stage::kVip, vip.error().message());

    log_.Log(stage::kImport, "importing master data to slave");
    if (Status st = ops_.importDb(client, db_, *held_.dump); !st) {
      log_.Log(stage::kImport, fmt::format("FAILED: {}", st.error()));
      // Written before the automatic restore is tried, so the operator has the command even if
      // that restore fails or the run is cut short. The password is left as a placeholder.
      log_.Log(stage::kRollback,
               fmt::format("MANUAL ROLLBACK: ssh peer 'zcat {} | mysql \"{}\" -u{} -p<password>'",
                           backup, kUnloggedSessionOption, db_.user));
      // The answer decides just whether a warning is logged; the restore is attempted either way.
      if (!PeerDatabaseAnswers()) {
        log_.Log(stage::kRollback, fmt::format("peer MySQL did not answer within {} s, restoring anyway",
                                               kRestoreWait.count()));
      }
      if (Status back = ops_.recover(client, db_, backup); !back) {
        log_.Log(stage::kRollback, fmt::format("auto-recover also failed: {}", back.error()));
      } else {
        log_.Log(stage::kRollback, "auto-recover from backup succeeded");
        // Done after a successful restore alone, because the saved position belongs to the
        // restored data. Over half-imported data it would replay changes onto the wrong state.
        PutThePeersSlaveBack(client);
      }
      // Reported as a failure even when the restore worked, since the replication problem remains.
      // The backup path goes along for a manual restore.
      return End(stage::kImport, false,
                 fmt::format("import failed: {}, backup at {}", st.error(), backup), backup);
    }

    // The data has been copied by now, so a slave that does not start is logged for an operator
    // and does not turn the run into a failure.
    if (Status st = ops_.startPeerSlave(client, db_); !st) {
      log_.Log(stage::kRepl, fmt::format("start slave failed: {} (data is synced, replication "
                                         "needs manual fix)",
                                         st.error()));
    }
    sys().clock->Sleep(kReplicationSettle);
    Result<MysqlSlaveStatus> slave = ops_.peerSlave(peer_);
    // Both threads are needed: the IO thread fetches the binary log and the SQL thread applies it.
    // A status that cannot be read counts as not restored.
    if (slave && slave->Slave_IO_Running == "Yes" && slave->Slave_SQL_Running == "Yes") {
      log_.Log(stage::kVerify, "replication restored, IO/SQL running");
    } else {
      log_.Log(stage::kVerify, "replication not fully restored, may need manual intervention");
    }
    log_.Log(stage::kComplete, "auto-dbsync succeeded, backup at " + backup);
    return End(stage::kComplete, true, "auto-dbsync completed", backup);
  }

  // Needs the restored data in place. A failure here is logged and leaves the run's result as it
  // is.
  void PutThePeersSlaveBack(SshClient& client) {
    if (!peerSlaveWasAt_) return;
    const auto& [file, pos] = *peerSlaveWasAt_;
    if (Status st = ops_.repointPeerSlave(client, db_, file, pos); !st) {
      log_.Log(stage::kRollback,
               fmt::format("putting the peer's slave back at {}:{} failed: {}", file, pos, st.error()));
      return;
    }
    log_.Log(stage::kRollback, fmt::format("peer's slave put back at {}:{}", file, pos));
  }

  // True once the peer's database answers, within kRestoreWait.
  bool PeerDatabaseAnswers() {
    // Asks before the first sleep and once more at the limit: with 60 s and steps of 2 s that
    // makes up to 31 questions and 30 sleeps. The time the questions themselves take is not
    // counted.
    for (std::chrono::seconds waited{0};; waited += kRestorePoll) {
      if (ops_.peerAlive(facts_, record_)) return true;
      if (waited >= kRestoreWait) return false;
      sys().clock->Sleep(kRestorePoll);
    }
  }

  std::optional<std::pair<std::string, int64_t>> peerSlaveWasAt_;
  const std::string id_;
  const int trigger_;
  const bool peerTriggered_;
  const AutoDbsyncOps& ops_;
  DecisionLog log_;
  Held held_;
  NodeInfo facts_;
  InstallRecord record_;
  MysqlCredentials db_;
  std::string peer_;
};

}  // namespace

AutoDbsyncResult runVipPipeline(const std::string& id, int trigger, bool peerTriggered,
                                const AutoDbsyncOps& ops) {
  return Pipeline(id, trigger, peerTriggered, ops).Run();
}

}  // namespace nvx
