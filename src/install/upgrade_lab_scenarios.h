// Upgrades on the pair install-ha made in the lab, run as scenarios of the
// install-ha lab test on its dual-stack pair.
#pragma once

#include <string>

namespace nvx {

// On the installed dual-stack pair (one node holding the VIPs, replicating
// both ways, the monitor and keepalived running on both nodes, database
// root password `db_root_password`):
// - upgrade-ha from this build over generated files of an older build with
//   hand edits in both keepalived.conf files: first refused three times by
//   a fault of the configuration transaction (the candidate rejected by
//   keepalived's config test, a failed install on the second node, a
//   failed reload), each leaving both nodes' live files as they were and no
//   temporary directory; then completed, the check block and the service
//   check replaced on both nodes and every other byte kept;
// - probe-precheck's three outcomes by exit status;
// - upgrade-mn with the lab's installer stand-in: a failing precheck stops
//   before anything is stopped, an installer without the precheck option
//   goes on with a warning in the log, a node whose replica SQL thread
//   stopped is refused before the peer is contacted, and a passing precheck
//   upgrades both nodes.
// Leaves the pair running and replicating both ways, the VIP on A or B,
// DB.url on the VIP, the hand edits in keepalived.conf.
void UpgradesOnTheInstalledPair(const std::string& db_root_password);

}  // namespace nvx
