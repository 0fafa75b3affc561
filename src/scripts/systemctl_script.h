// The monitor daemon's unit "nimvex-ha.service", with the node's addresses
// as the daemon's options.
#pragma once

#include <string>

#include "base/error.h"

namespace nvx {

inline constexpr char kHaMonitorUnitName[] = "nimvex-ha.service";
inline constexpr char kHaMonitorUnitPath[] = "/etc/systemd/system/nimvex-ha.service";

struct SystemctlScript {
  std::string ScriptPath;
  std::string IpAddress;
  std::string PeerAddress;
  std::string VipAddress;
  std::string Gateway;
  std::string DataLink;
  std::string Interface;
  std::string Cidr;
  std::string DBPeerIp;
  std::string DBVipAddress;
  std::string CheckInterval;
  std::string CheckTimeout;
  std::string CheckRetries;
  std::string BaseInterval;
  std::string MaxInterval;
  std::string FlushBinLogInterval;
  std::string ExtraArgs;

  // The second family's options: own address, peer address, VIP,
  // interface, gateway and network.
  void SetSecondary(const std::string& own_ip, const std::string& peer_ip, const std::string& vip,
                    const std::string& interface, const std::string& gateway,
                    const std::string& cidr);
  void SetDBVip(const std::string& vip) { DBVipAddress = vip; }

  // The unit text. A value that the unit's command line cannot carry as it
  // is (blanks, quotes, backslashes, "$", "%", control characters) is
  // refused.
  Result<std::string> BuildScript() const;
};

}  // namespace nvx
