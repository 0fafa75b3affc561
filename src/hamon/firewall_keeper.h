// The firewall keeper: every 10 seconds it puts back the rules that let the
// two nodes talk (TCP from the peer, the VIP and the database peer, and
// VRRP on the HA interface). It only adds; it never removes or reorders.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "hamon/firewall_rules.h"

namespace nvx::hamon {

struct FirewallKeeperConfig {
  std::string peer;
  std::string vip;
  std::string iface;
  std::string cidr;
  // Empty for the IPv6 keeper.
  std::string db_peer;
};

inline constexpr std::chrono::seconds kFirewallKeeperInterval{10};

// ip6tables lists a catch-all reject with the ICMPv6 type it answers with;
// the first of these lines in INPUT is the IPv6 keeper's anchor, as the
// IPv4 reject line (kRejectAnchorRule) is the IPv4 keeper's.
inline constexpr std::array<const char*, 4> kRejectAnchorRules6 = {
    "-A INPUT -j REJECT --reject-with icmp6-adm-prohibited",
    "-A INPUT -j REJECT --reject-with icmp6-port-unreachable",
    "-A INPUT -j REJECT --reject-with icmp6-no-route",
    "-A INPUT -j REJECT --reject-with icmp6-addr-unreachable",
};

// One pass over the kept rules.
void KeepFirewallRules(const IptablesManager& ipt, const FirewallKeeperConfig& config);

// The keeper task: a pass every 10 seconds, the first one 10 seconds after
// the start, until `stopped` returns true. Ends at once, after a journal
// entry, when the VIP's family cannot be told.
void iptablesMonitor(const FirewallKeeperConfig& config, const std::function<bool()>& stopped);

}  // namespace nvx::hamon
