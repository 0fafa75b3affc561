// Re-pointing the pair's replication at the nodes' database addresses
// (after the replication link moved to another device): both slaves are
// stopped, then each is started on the other node's current binary log
// position. Statements and the root password travel on the clients'
// standard input, never on a command line (dbsync/db_dump.h).
#pragma once

#include "base/error.h"
#include "peer/ssh_wrapper.h"
#include "rt/install_args.h"

namespace nvx {

// With the root password of `args`: this node's slave stopped, the peer's
// stopped, this node's started on dbPeerIp, the peer's on dbThisIp. The
// first failure ends it ("stop local db replication failed: ...", "stop
// peer db replication failed: ...", "start local db replication failed:
// ...", "strat peer db replication failed: ..."). The peer's statements
// need the wrapper's library connection; without one nothing is stopped.
Status doUpdateDbRep(const InstallArgs& args, SshClientWrapper& peer);

}  // namespace nvx
