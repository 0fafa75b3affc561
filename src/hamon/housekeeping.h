// The watches that concern the database: the local replica's progress,
// the peer's status and sync, and the binary-log rotation.
#pragma once

#include <string>

#include "base/error.h"
#include "hamon/daemon.h"
#include "rt/ha_status.h"

namespace nvx::hamon {

// Whether the local replica has caught up: no delay, both threads running.
Result<bool> isReplicaDone();
// isReplicaDone, logging why it is not.
bool checkReplicaStatus();

// The peer's HA status, its status script run over SSH on the install
// record's SSH port. Without an install record there is no port and no
// status: "peer SSH port unknown: install record not read".
Result<HaStatus> getPeerNodeStatus(const Daemon& d);
// The use of the fuller of the peer's root file system and its databases'
// one ("42%"), over SSH.
Result<std::string> getPeerDiskUsePercentage(const Daemon& d);

// True when the peer's database is in sync; then the single-run marker
// goes.
bool checkPeerReplicationStatus(const Daemon& d);

// Runs the binary-log script once: its standard output and error.
struct RefreshOutcome {
  std::string out;
  MaybeError error;
};
RefreshOutcome RefreshBinLog();
// Rotates the binary log now and every -flushBinLogInterval seconds until
// the stop word is set.
void periodicRefreshBinLog(const Daemon& d);

}  // namespace nvx::hamon
