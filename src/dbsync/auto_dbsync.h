// auto-dbsync: the repair of broken replication without an operator. The
// service check starts it after its own repairs of error 1236 or 1594 have
// failed. A node without the VIP repairs what it can locally and otherwise
// hands the case to the VIP node over SSH. The VIP node first tries a light
// repair; only when that does not apply, and only when every safety gate
// passes, does it rewrite the peer's databases from its own, the only data
// that may ever be copied. Every decision goes to the decision log
// (dbsync/auto_dbsync_log.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "dbsync/dual_write.h"
#include "peer/ssh_client.h"
#include "peer/ssh_wrapper.h"
#include "rt/ha_status.h"
#include "rt/install_record.h"
#include "rt/mysql_status.h"
#include "rt/node_info.h"
#include "rt/replication_credentials.h"
#include "rt/temp_file.h"

namespace nvx {

// Where a run ended (and the stages its log lines are filed under).
namespace stage {
inline constexpr char kStart[] = "START";
inline constexpr char kStage0[] = "STAGE0";
inline constexpr char kLocalRepair[] = "STAGE0_LOCAL_REPAIR";
inline constexpr char kForward[] = "FORWARD";
inline constexpr char kPipelineLock[] = "STAGE0_PIPELINE_LOCK";
inline constexpr char kTrigger[] = "STAGE0_TRIGGER";
inline constexpr char kHa[] = "STAGE1_HA";
inline constexpr char kRepair1236[] = "STAGE2_REPAIR";
inline constexpr char kRepair1594[] = "STAGE3_REPAIR";
inline constexpr char kGate[] = "STAGE4_GATE";
inline constexpr char kDualWrite[] = "DUAL_WRITE_DETECTED";
inline constexpr char kVip[] = "STAGE5_VIP";
inline constexpr char kAuthority[] = "STAGE5_AUTHORITY";
inline constexpr char kSsh[] = "STAGE5_SSH";
inline constexpr char kSizeGate[] = "STAGE5_SIZE_GATE";
inline constexpr char kDisk[] = "STAGE5_DISK";
inline constexpr char kBackup[] = "STAGE5_BACKUP";
inline constexpr char kLock[] = "STAGE5_LOCK";
inline constexpr char kExport[] = "STAGE5_EXPORT";
inline constexpr char kImport[] = "STAGE5_IMPORT";
inline constexpr char kRollback[] = "STAGE5_ROLLBACK";
inline constexpr char kRepl[] = "STAGE5_REPL";
inline constexpr char kVerify[] = "STAGE6_VERIFY";
inline constexpr char kComplete[] = "COMPLETE";
}  // namespace stage

struct AutoDbsyncResult {
  std::string DecisionId;
  std::string Stage;
  bool Success = false;
  std::string Message;
  // The peer's backup file; set by COMPLETE and STAGE5_IMPORT only.
  std::string BackupPath;
};

// A lock held until the function is called (once).
using HeldLock = std::function<void()>;

// Everything the run does outside its own memory; RealAutoDbsyncOps() has
// the real operations. Tests replace single members.
struct AutoDbsyncOps {
  std::string logPath;
  std::string lockPath;

  std::function<Result<HaStatus>()> haStatus;
  std::function<Result<NodeInfo>()> nodeInfo;
  std::function<Result<InstallRecord>()> installRecord;
  std::function<Result<MysqlCredentials>()> credentials;
  std::function<Result<MysqlSlaveStatus>()> localSlave;
  std::function<Result<MysqlSlaveStatus>(const std::string& peer)> peerSlave;

  std::function<bool(const MysqlCredentials&, const std::string& peer)> repair1236;
  std::function<bool(const MysqlCredentials&)> repair1594;
  std::function<bool(const NodeInfo&, const InstallRecord&)> peerAlive;
  std::function<DualWriteCheckResult(const std::string& peer, const MysqlCredentials&)> dualWrite;
  std::function<Authority(SshClientWrapper&, const std::string& peer)> authority;

  std::function<Result<SshClientPtr>(const NodeInfo&, const InstallRecord&)> sshClient;
  std::function<Result<SshClientWrapper>(const NodeInfo&, const InstallRecord&)> sshWrapper;
  // A command on the peer through sudo and a shell, run to its end.
  std::function<Status(SshClient&, const std::string& command)> runRemote;

  std::function<Result<HeldLock>(const std::string& path, const std::string& owner)> lockLocal;
  // Owns `client`: a connection used for nothing else.
  std::function<Result<HeldLock>(SshClientPtr client, const std::string& owner)> lockPeer;

  std::function<Result<int64_t>(const MysqlCredentials&)> localSize;
  std::function<Result<int64_t>(SshClient&, const MysqlCredentials&)> peerSize;
  // The use of the peer's root file system as df prints it ("42%").
  std::function<Result<std::string>(int port)> peerDisk;

  std::function<Result<std::string>()> backupPath;
  std::function<Status(SshClient&, const MysqlCredentials&, const std::string& path)> backup;
  std::function<bool(SshClient&, const std::string& path)> validateBackup;
  std::function<Result<TempFile>()> dumpFile;
  std::function<Status(TempFile&, const MysqlCredentials&)> exportDb;
  std::function<Status(SshClient&, const MysqlCredentials&, TempFile&)> importDb;
  std::function<Status(SshClient&, const MysqlCredentials&, const std::string& path)> recover;
  std::function<Status(SshClient&, const MysqlCredentials&)> startPeerSlave;
  // Points the peer's slave at a file and position of this node's binary
  // log and starts it.
  std::function<Status(SshClient&, const MysqlCredentials&, const std::string& file, int64_t pos)>
      repointPeerSlave;
};
AutoDbsyncOps RealAutoDbsyncOps();

// "auto-ERRNO-UNIXSECONDS", the time from the clock seam.
std::string NewDecisionId(int trigger);

// One whole run for a trigger errno (1236 or 1594). Never fails otherwise
// than through its result.
AutoDbsyncResult RunAutoDbsync(int trigger, bool peerTriggered);
AutoDbsyncResult RunAutoDbsync(int trigger, bool peerTriggered, const AutoDbsyncOps& ops);

// The node without the VIP: local repairs, then forwarding.
AutoDbsyncResult runNonVipPath(const std::string& id, int trigger, bool peerTriggered,
                               const AutoDbsyncOps& ops);
// Runs the pipeline on the VIP node (the peer) as a peer-triggered run.
AutoDbsyncResult forwardToVipNode(const std::string& id, int trigger, const AutoDbsyncOps& ops);

// The VIP node's pipeline, with its exit steps on every way out.
AutoDbsyncResult runVipPipeline(const std::string& id, int trigger, bool peerTriggered,
                                const AutoDbsyncOps& ops);

// "cannot get HA status: CAUSE", "VIP drifted away, aborting", or nothing
// while this node holds the VIP.
Status checkVipOrAbort(const std::string& id, const AutoDbsyncOps& ops);

// "ip:port" of the peer, the record's SSH port (22 when it has none); an
// IPv6 address in square brackets.
std::string AutoSyncPeerAddress(const NodeInfo& facts, const InstallRecord& record);
// The record's execution user, else the current user, else "root".
std::string AutoSyncUser(const InstallRecord& record);

// A library connection to the peer by key as AutoSyncUser.
Result<SshClientPtr> getSshClientForAutoSync(const NodeInfo& facts, const InstallRecord& record);
// A password-less wrapper for the same user and peer, once a key login has
// been proved to work: else "SSH passwordless login not available for
// USER@ADDRESS".
Result<SshClientWrapper> getSshWrapperForAutoSync(const NodeInfo& facts,
                                                  const InstallRecord& record);

}  // namespace nvx
