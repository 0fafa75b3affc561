// change-ip on the lab pair that install-ha made, run as scenarios of the
// install-ha lab test. Each one starts from the pair its comment names and
// leaves the pair its comment names, for the scenario after it.
#pragma once

#include <string>

namespace nvx {

// On the IPv4 single-stack pair at the lab's addresses (A holds the VIP,
// database root password `db_root_password`): the refusals of a
// single-stack pair, each before anything changes on either node; the flag
// form moving both nodes and the VIP to new IPv4 addresses of the same
// network, first cut short once the pair is down, then completed by the
// same command; then, with both risk flags, the move of the pair to IPv6.
// Leaves the IPv6 single-stack pair at the lab's IPv6 addresses, A holding
// the IPv6 VIP, replicating both ways, the monitor running.
void ChangeIpOnTheIPv4Pair(const std::string& db_root_password);

// On the IPv4 single-stack pair at the lab's addresses: -config adds IPv6
// (the pair becomes dual stack), then the refusals of a dual-stack pair.
// Leaves the dual-stack pair at the lab's addresses, running.
void ChangeIpOnTheIPv4PairToDualStack(const std::string& db_root_password);

}  // namespace nvx
