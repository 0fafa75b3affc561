// The script "pavra2-status": a node's HA report (VIP ownership,
// reachability per address family, keepalived, the monitor, the database,
// the management node, the replica threads). The tool parses its output,
// so the layout of its lines is fixed; it also carries the HA admin
// account that GetMysqlReplicationCredentials reads back.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "rt/basic_credential.h"

namespace nvx {

inline constexpr char kHaStatusScriptName[] = "pavra2-status";

// The second address family of a dual-stack pair.
struct HaStatusFamily {
  std::string Name;  // "IPv4" or "IPv6"
  std::string Interface;
  std::string Gateway;
  std::string PeerIpAddress;
  int PeerPort = 22;
  std::string VipAddress;
  std::string RealServerIp;
};

struct HaStatusScript {
  std::string Interface;
  std::string Gateway;
  std::string PeerIpAddress;
  int PeerPort = 22;
  std::string VipAddress;
  std::string RealServerIp;
  std::optional<HaStatusFamily> Secondary;
  std::string AdmUsername;
  std::string AdmPasswordShellLiteral;

  // Sets the peer's SSH port when it is above 0.
  void SetPeerPort(int port);
  // Attaches the second family; a port below 1 becomes 22.
  void SetSecondary(const std::string& name, const std::string& interface,
                    const std::string& gateway, const std::string& peer_ip,
                    const std::string& vip, const std::string& own_ip, int peer_port);
  // The script text.
  Result<std::string> BuildScript() const;
};

HaStatusScript NewHaStatusScript(const std::string& interface, const std::string& gateway,
                                 const std::string& peer_ip, const std::string& vip,
                                 const BasicCredential& credential, const std::string& own_ip);

}  // namespace nvx
