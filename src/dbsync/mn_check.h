// The checks and the backup that come before the peer's data is
// overwritten: both management nodes stopped, this node holding the VIP,
// and the peer's databases saved on the peer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "rt/ha_status.h"
#include "rt/node_info.h"

namespace nvx {

// Where CheckMnStatus reads the two nodes' status; by default the status
// script here and over SSH on the peer.
struct MnStatusReaders {
  std::function<Result<HaStatus>()> local;
  std::function<Result<HaStatus>(const NodeInfo&)> peer;
};
MnStatusReaders ScriptMnStatusReaders();

// Succeeds only when both management nodes are "stopped" and this node
// holds the VIP (or `force` is set). One progress line with its verdict.
Status CheckMnStatus(bool force, const NodeInfo& facts);
Status CheckMnStatus(bool force, const NodeInfo& facts, const MnStatusReaders& readers);

// Backs every database of the peer up into `path` on the peer, as one
// progress line with the command and its verdict.
Status BackupSlaveDatabase(const std::string& path, const std::string& password, SshClient& client,
                           const std::vector<std::string>& users = {});

}  // namespace nvx
