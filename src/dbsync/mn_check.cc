/*
 * Guards a database overwrite by requiring a stopped management service on both nodes, and starts
 * the peer's backup. The local status is read first, then the VIP condition, and only then the
 * peer over SSH, so a local failure ends the check before the peer is contacted. Each of these
 * exits goes through finishPrint, which completes the progress line begun with WriteStdout.
 */
#include "dbsync/mn_check.h"

#include <fmt/format.h>

#include "peer/console.h"
#include "rt/db_backup.h"
#include "rt/peer_status.h"

namespace nvx {

MnStatusReaders ScriptMnStatusReaders() {
  return {[] { return GetHaStatus(); }, [](const NodeInfo& facts) { return GetPeerStatus(facts); }};
}

Status CheckMnStatus(bool force, const NodeInfo& facts) {
  return CheckMnStatus(force, facts, ScriptMnStatusReaders());
}

Status CheckMnStatus(bool force, const NodeInfo& facts, const MnStatusReaders& readers) {
  WriteStdout("Checking node status ...");
  Result<HaStatus> local = readers.local();
  if (!local) return finishPrint(Fail(local.error()));
  if (local->MnStatus != "stopped") {
    return finishPrint(Failf(
        "status on local mn is {}, not stopped, please run 'pavra2 stop-node' to stop it",
        local->MnStatus));
  }
  // `force` waives only the VIP condition: a management service that is not stopped still fails
  // the check.
  if (!local->OwnsVip && !force) return finishPrint(Failf("not on the vip node, cannot dump database"));
  Result<HaStatus> peer = readers.peer(facts);
  if (!peer) return finishPrint(Fail(peer.error()));
  if (peer->MnStatus != "stopped") {
    return finishPrint(Failf(
        "status on peer mn[{}] is {}, not stopped, please run 'pavra2 stop-node' to stop it",
        facts.PeerIp, peer->MnStatus));
  }
  return finishPrint(Ok());
}

Status BackupSlaveDatabase(const std::string& path, const std::string& password, SshClient& client,
                           const std::vector<std::string>& users) {
  WriteStdout("Backup slave database ...\n");
  return finishPrint(BackupSlaveDBs(client, password, path, true, users));
}

}  // namespace nvx
