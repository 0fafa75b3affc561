#include "hamon/firewall_keeper.h"

#include <fmt/format.h>

#include "base/journal.h"
#include "base/system.h"

namespace nvx::hamon {

void KeepFirewallRules(const IptablesManager& ipt, const FirewallKeeperConfig& config) {
  for (const std::string* source : {&config.peer, &config.vip, &config.db_peer}) {
    if (source->empty()) continue;
    checkAndInsert(ipt, "filter", "INPUT", kRejectAnchorRule,
                   {"-s", *source, "-p", "tcp", "-j", "ACCEPT"});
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
