// The model of one node's keepalived.conf: global settings, the health
// check that drives the VIP, the primary VRRP instance and, on a dual-stack
// pair, the instance of the other address family bound to it by a sync
// group. Building the text touches nothing outside the model.
//
// The line layout is read back by the node-facts parser and spliced by the
// configuration refresh, so it must not change.
#pragma once

#include <string>

#include "base/error.h"

namespace nvx {

// Names shared by the configuration, the installed scripts and the readers.
inline constexpr char kVrrpInstanceName[] = "nimvex";
inline constexpr char kSecondaryVrrpInstanceName[] = "nimvex_ipv6";
inline constexpr char kVrrpSyncGroupName[] = "nimvex_dual_stack";
inline constexpr char kServiceCheckScriptName[] = "pavra2-service-check";
inline constexpr char kNotifierScriptName[] = "nx-keepalived-notify";
inline constexpr char kLogRotateConfPath[] = "/etc/logrotate.d/nimvex-ha";

// The log of the service check for a VIP, "/var/log/nimvex/nx-vip-VIP.log".
std::string ServiceCheckLogPath(const std::string& vip);

// The second address family's instance.
struct VrrpInstanceConf {
  std::string VrrpInstanceName;
  int VirtualRouterId = 0;
  std::string Interface;
  int Priority = 0;
  std::string RealServerIp;
  std::string PeerIpAddress;
  std::string VipAddress;
  std::string VrrpAuthentication;
  std::string VrrpScriptPath;
  std::string VrrpScriptName;
  std::string VrrpNotifierName;
};

struct KeepalivedConf {
  std::string VrrpInstanceName;
  std::string VrrpInstanceAuthenticationPass;
  // The rendered authentication block; set by BuildConf.
  std::string VrrpAuthentication;
  int VirtualRouterId = 0;
  std::string VrrpScriptPath;
  std::string VrrpScriptName;
  std::string VrrpNotifierName;
  std::string Interface;
  // May be empty: the service check then gets '' as its third argument.
  std::string Gateway;
  int Priority = 0;
  std::string PeerIpAddress;
  // Without prefix length.
  std::string VipAddress;
  std::string RealServerIp;
  std::string MnSingleRun;
  // Rendered by SetSecondaryVip; empty on a single-family node.
  std::string SecondaryInstance;
  std::string SyncGroup;
  std::string ServiceCheckTimeoutCommand;
  int ServiceCheckExecutionTimeout = 0;
  int ServiceCheckTerminationGrace = 0;
  int ServiceCheckSupervisorTimeout = 0;
  bool SecureMode = false;

  // Adds the second address family: the instance "nimvex_ipv6" with the
  // given addresses and VRID (callers pass the primary VRID plus one) and
  // the sync group of both instances. The gateway has no place in an
  // instance and is not used. On error the model is left as it was.
  Status SetSecondaryVip(const std::string& vip, const std::string& own_ip,
                         const std::string& iface, const std::string& gateway,
                         const std::string& peer_ip, int vrid);

  // The whole keepalived.conf. Sets VrrpAuthentication from SecureMode
  // first; both instances carry the same authentication.
  Result<std::string> BuildConf();

  // The "vrrp_script nimvex" block alone, byte for byte as BuildConf
  // writes it, from its first line to the newline after its closing brace.
  Result<std::string> BuildVrrpScript() const;
};

}  // namespace nvx
