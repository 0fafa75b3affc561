#include "hamon/firewall_keeper.h"

#include <fmt/format.h>

#include "base/journal.h"
#include "base/system.h"

namespace nvx::hamon {
namespace {

// The line the TCP accept rules go above. For ip6tables it is the first
// catch-all ICMPv6 reject of INPUT; without one (or without a listing)
// checkAndInsert finds no anchor and appends.
std::string RejectAnchor(const IptablesManager& ipt) {
  if (ipt.program() != "ip6tables") return kRejectAnchorRule;
  Result<std::vector<std::string>> lines = getIptablesList(ipt, "filter", "INPUT");
  if (lines) {
    for (const std::string& line : *lines) {
      for (const char* anchor : kRejectAnchorRules6) {
        if (line == anchor) return line;
      }
    }
  }
  return kRejectAnchorRules6[0];
}

}  // namespace

void KeepFirewallRules(const IptablesManager& ipt, const FirewallKeeperConfig& config) {
  std::string anchor = RejectAnchor(ipt);
  for (const std::string* source : {&config.peer, &config.vip, &config.db_peer}) {
    if (source->empty()) continue;
    checkAndInsert(ipt, "filter", "INPUT", anchor, {"-s", *source, "-p", "tcp", "-j", "ACCEPT"});
  }
  // Without an interface or a network the VRRP rules cannot be written;
  // iptables would refuse them on every pass.
  if (config.iface.empty() || config.cidr.empty()) return;
  checkAndSet(ipt, "filter", "INPUT",
              {"-i", config.iface, "-d", config.cidr, "-p", "vrrp", "-j", "ACCEPT"});
  checkAndSet(ipt, "filter", "OUTPUT",
              {"-o", config.iface, "-d", config.cidr, "-p", "vrrp", "-j", "ACCEPT"});
}

void iptablesMonitor(const FirewallKeeperConfig& config, const std::function<bool()>& stopped) {
  Result<IptablesManager> ipt = newIPTablesForIp(config.vip);
  if (!ipt) {
    JournalAlert(fmt::format("create iptables monitor: {}", ipt.error().message()));
    return;
  }
  while (!stopped()) {
    sys().clock->Sleep(kFirewallKeeperInterval);
    if (stopped()) return;
    KeepFirewallRules(*ipt, config);
  }
}

}  // namespace nvx::hamon
