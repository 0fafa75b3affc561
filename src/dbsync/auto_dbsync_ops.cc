// The real operations behind the pipeline's seams.
#include <fmt/format.h>

#include <memory>

#include "base/paths.h"
#include "dbsync/auto_dbsync.h"
#include "dbsync/auto_dbsync_log.h"
#include "dbsync/db_dump.h"
#include "dbsync/dbsync_lock.h"
#include "dbsync/pipeline_gates.h"
#include "dbsync/remote_dbsync_lock.h"
#include "dbsync/replication_repair.h"
#include "install/db_client.h"
#include "peer/ssh_session.h"
#include "rt/db_backup.h"
#include "rt/peer_status.h"

namespace nvx {

// These adapters split MysqlCredentials into the user and password the underlying functions take.
// They capture nothing, so a copy of the struct shares no state with another and a test can
// replace one member without touching the rest.
AutoDbsyncOps RealAutoDbsyncOps() {
  AutoDbsyncOps o;
  o.logPath = kAutoDbsyncLog;
  o.lockPath = paths::kDbsyncLock;

  // The pipeline relies on a fresh answer at each call: it confirms the VIP again after slow
  // steps, and a remembered status would hide a VIP that has moved in the meantime.
  o.haStatus = [] { return GetHaStatus(); };
  o.nodeInfo = [] { return GetNodeInfo(); };
  o.installRecord = [] { return GetInstallRecord(paths::kInstallRecord); };
  o.credentials = [] { return GetMysqlReplicationCredentials(); };
  o.localSlave = [] { return GetMysqlSlaveStatus(); };
  o.peerSlave = [](const std::string& peer) { return GetPeerMysqlSlaveStatus(peer); };

  o.repair1236 = [](const MysqlCredentials& db, const std::string& peer) {
    return tryRepair1236(db.user, db.password, peer);
  };
  o.repair1594 = [](const MysqlCredentials& db) { return tryRepair1594(db.user, db.password); };
  o.peerAlive = [](const NodeInfo& facts, const InstallRecord& record) {
    return isPeerMysqlAlive(facts, record);
  };
  o.dualWrite = [](const std::string& peer, const MysqlCredentials& db) {
    return CheckDualWrite(peer, db.user, db.password);
  };
  o.authority = [](SshClientWrapper& wrapper, const std::string& peer) {
    return IsLocalDataAuthoritative(&wrapper, peer);
  };

  o.sshClient = getSshClientForAutoSync;
  o.sshWrapper = getSshWrapperForAutoSync;
  o.runRemote = [](SshClient& client, const std::string& command) {
    return RunSshCmdEx(client, command);
  };

  o.lockLocal = [](const std::string& path, const std::string& owner) -> Result<HeldLock> {
    Result<DbsyncLock> lock = acquireDbsyncLockAt(path, owner);
    if (!lock) return Fail(lock.error());
    // std::function requires a callable that can be copied. Capturing a shared pointer meets that,
    // and copies of the HeldLock then refer to the same lock object.
    auto held = std::make_shared<DbsyncLock>(std::move(*lock));
    return HeldLock([held] { held->Release(); });
  };
  o.lockPeer = [](SshClientPtr client, const std::string& owner) -> Result<HeldLock> {
    // The connection moves into the lock, so the caller must not go on using it for other
    // commands. The pipeline opens a second connection for this reason.
    Result<std::unique_ptr<RemoteDbsyncLock>> lock = createRemoteLock(std::move(client), owner);
    if (!lock) return Fail(lock.error());
    std::shared_ptr<RemoteDbsyncLock> held = std::move(*lock);
    return HeldLock([held] { held->Release(); });
  };

  o.localSize = [](const MysqlCredentials& db) { return GetLocalDbSizeStats(db.user, db.password); };
  o.peerSize = [](SshClient& client, const MysqlCredentials& db) {
    return GetPeerDbSizeStats(client, db.user, db.password);
  };
  // Takes a port and no client, so this check does not run over the connection the pipeline has
  // opened.
  o.peerDisk = [](int port) { return GetPeerDiskUsePercentage(port); };

  o.backupPath = [] { return GetDbBackupPath(""); };
  o.backup = [](SshClient& client, const MysqlCredentials& db, const std::string& path) {
    return BackupSlaveDBs(client, db.password, path, false, {db.user});
  };
  // A false answer ends the run before the peer's lock is taken and before its data is touched.
  o.validateBackup = [](SshClient& client, const std::string& path) {
    return validateRemoteBackup(client, path);
  };
  // The pipeline owns this file: exportDb fills it, importDb reads it, and the exit steps close
  // and remove it.
  o.dumpFile = [] { return GetTempFile(TempDirectory(), "auto-dbsync"); };
  o.exportDb = [](TempFile& dump, const MysqlCredentials& db) {
    return ExportMasterDatabase(dump, "", db.password, 0, {db.user});
  };
  o.importDb = [](SshClient& client, const MysqlCredentials& db, TempFile& dump) {
    return ImportDatabaseToSlave(client, db.password, false, dump, {db.user});
  };
  o.recover = [](SshClient& client, const MysqlCredentials& db, const std::string& path) {
    return tryAutoRecover(client, db.user, db.password, path);
  };
  // The password reaches the peer's client on the first input line, never
  // on its command line.
  o.startPeerSlave = [](SshClient& client, const MysqlCredentials& db) -> Status {
    SqlRun run = RunPeerSql(client, DbLogin{db.user, db.password}, "start slave;");
    // The text is passed as an argument and not as the format, since braces in a server's message
    // would otherwise be read as placeholders.
    if (run.error) return Failf("{}", SqlFailureText(run, {db.password}));
    return Ok();
  };
  o.repointPeerSlave = [](SshClient& client, const MysqlCredentials& db, const std::string& file,
                          int64_t pos) -> Status {
    // The slave is stopped first because the server refuses CHANGE MASTER while its threads run.
    // The statement names just the file and the position, so the master's host and login stay as
    // they are. For the file mysql-bin.000007 and position 4120 it sets
    // MASTER_LOG_FILE='mysql-bin.000007', MASTER_LOG_POS=4120.
    SqlRun run = RunPeerSql(
        client, DbLogin{db.user, db.password},
        fmt::format("stop slave;CHANGE MASTER TO MASTER_LOG_FILE={}, MASTER_LOG_POS={};start slave;",
                    SqlQuote(file), pos));
    if (run.error) return Failf("{}", SqlFailureText(run, {db.password}));
    return Ok();
  };
  return o;
}

}  // namespace nvx
