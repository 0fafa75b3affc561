#include "upgrade/update_db_rep.h"

#include "dbsync/db_dump.h"

namespace nvx {

Status doUpdateDbRep(const InstallArgs& args, SshClientWrapper& peer) {
  // Stopping this node's slave and then failing on the peer would leave
  // the pair half stopped: refuse before the first statement.
  if (!peer.sc()) {
    return Failf("update db replication: no SSH library connection to the peer's database");
  }
  const std::string& password = args.DbRootPass;
  if (Status st = ChangeSlaveReplication("stop", password, "", peer, false); !st) {
    return Fail(Error::Wrapf(st.error(), "stop local db replication failed: {}", st.error()));
  }
  if (Status st = ChangeSlaveReplication("stop", password, "", peer, true); !st) {
    return Fail(Error::Wrapf(st.error(), "stop peer db replication failed: {}", st.error()));
  }
  if (Status st =
          ChangeSlaveReplication("start", password, args.dbPeerIp, peer, false);
      !st) {
    return Fail(Error::Wrapf(st.error(), "start local db replication failed: {}", st.error()));
  }
  if (Status st =
          ChangeSlaveReplication("start", password, args.dbThisIp, peer, true);
      !st) {
    return Fail(Error::Wrapf(st.error(), "strat peer db replication failed: {}", st.error()));
  }
  return Ok();
}

}  // namespace nvx
