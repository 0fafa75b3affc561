// Scenarios of the install-ha lab test that run on the pair the product
// has just installed, before the lab's own fixture replaces it.
#pragma once

namespace nvx {

// status, db-status, collect-log, demote, stop-node and start-node on both
// nodes of the installed dual-stack pair; leaves the pair running with
// both cables in.
void DailyCommandsOnTheInstalledPair();

}  // namespace nvx
