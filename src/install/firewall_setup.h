// Opening the firewall of both nodes for the pair: VRRP adverts on the
// family's network, and TCP from the peer, from the VIP and over the
// replication link. Each rule is inserted and the family's rule file saved
// (firewall_commands.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "peer/ssh_wrapper.h"
#include "rt/install_args.h"

namespace nvx {

// The rule specifications for one family on one side (master side: the
// node running the command), in order: VRRP in and out on the family's
// interface and network, TCP from the replication address, from the VIP
// and from the other node. Operator values in them are quoted for the
// shell. The replication address (dbPeerIp on the master side, dbThisIp on
// the peer side; when empty the primary family's peer/node address, or
// slaveIp/masterIp) gets its rule in the family of its own IP version
// only, and none when it is empty.
Result<std::vector<std::string>> getVrrpIptablesRuleForFamily(const InstallArgs& args,
                                                              bool master_side,
                                                              const HaAddressFamily& family);

// For the IPv4 then the IPv6 family: the master side's rules here, then the
// peer side's on the peer. A family whose rules cannot be built fails
// before any of its rules is applied.
Status updateIptables(const InstallArgs& args, SshClient& client);
// The same with the peer reached through the wrapper (its output shown on
// the console).
Status updateIptablesWithWrapper(const InstallArgs& args, SshClientWrapper& peer);

// Restarts the iptables service when the node has an iptables.service unit.
Status restartLocalIptablesServiceIfPresent();

// Whether a line of a "systemctl list-unit-files --no-legend" listing,
// without its surrounding blanks, starts with the unit and a blank.
bool systemdUnitExistsInList(std::string_view listing, std::string_view unit);

}  // namespace nvx
