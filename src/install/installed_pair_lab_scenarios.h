// Scenarios of the install-ha lab test that run on the pair the product
// has just installed, before the lab's own fixture replaces it.
#pragma once

#include <string>

namespace nvx {

// status, db-status, collect-log, demote, stop-node and start-node on both
// nodes of the installed dual-stack pair; leaves the pair running with
// both cables in.
void DailyCommandsOnTheInstalledPair();

// db-sync by the operator on the pair whose database root password is
// `db_root_password`, then auto-dbsync's light repair of a 1236 on the
// peer (the VIP node's log lost a tail the peer had not executed);
// leaves the pair running and replicating.
void DbSyncOnTheInstalledPair(const std::string& db_root_password);

// auto-dbsync started by the service check for a purged binary log, and
// the service check's mend of a damaged relay log; leaves the pair running
// and replicating.
void AutoDbsyncOnTheInstalledPair(const std::string& db_root_password);

// Every gate of auto-dbsync that must stop a run, on a peer broken by 1236,
// and a split pair with writes on both nodes; leaves the pair split, with
// the management nodes stopped.
void AutoDbsyncGatesOnTheInstalledPair();

}  // namespace nvx
