/*
 * Turns one set of install arguments into the scripts and the unit text for either node of the
 * pair. Builders that take a Node first work out which address is the node's own and which is the
 * other's, then fill a generator with them. The VIP, gateway and interface go to both nodes
 * unchanged. A second address family, when present, gets the same swap of roles.
 */
#include "scripts/node_scripts.h"

#include "base/paths.h"
#include "scripts/ha_status_script.h"
#include "scripts/mysql_status_script.h"
#include "scripts/systemctl_script.h"
#include "scripts/vimpeer_script.h"
#include "utils/ip_address.h"

namespace nvx {
namespace {

struct Roles {
  std::string own;
  std::string other;
};

// The arguments are written from the local node's view. With masterIp M and slaveIp S, kLocal
// gives own M and other S, and kPeer gives own S and other M.
Roles PrimaryRoles(const InstallArgs& args, Node node) {
  if (node == Node::kLocal) return {args.masterIp, args.slaveIp};
  return {args.slaveIp, args.masterIp};
}

Roles FamilyRoles(const HaAddressFamily& family, Node node) {
  if (node == Node::kLocal) return {family.MasterIp, family.PeerIp};
  return {family.PeerIp, family.MasterIp};
}

}  // namespace

Result<std::string> BuildHaStatusScriptFor(const InstallArgs& args, Node node) {
  Roles roles = PrimaryRoles(args, node);
  // The generator takes the other node's address before the VIP and the node's own address last.
  HaStatusScript script = NewHaStatusScript(args.Nic, args.Gateway, roles.other, args.VirtualIP,
                                            args.admUser, roles.own);
  script.SetPeerPort(args.slavePort);
  if (std::optional<HaAddressFamily> second = secondaryFamily(args)) {
    Roles family = FamilyRoles(*second, node);
    // The label follows the form of the second VIP, so the second family may be IPv4 beside an
    // IPv6 primary.
    script.SetSecondary(isIPv6Address(second->VirtualIP) ? "IPv6" : "IPv4", second->Nic,
                        second->Gateway, family.other, second->VirtualIP, family.own,
                        args.slavePort);
  }
  return script.BuildScript();
}

Result<std::string> BuildHaMonitorUnitFor(const InstallArgs& args, Node node) {
  Roles roles = PrimaryRoles(args, node);
  SystemctlScript unit;
  unit.ScriptPath = paths::kToolBinDir;
  unit.IpAddress = roles.own;
  unit.PeerAddress = roles.other;
  unit.VipAddress = args.VirtualIP;
  unit.Gateway = args.Gateway;
  unit.DataLink = args.DataLink;
  unit.Interface = args.Nic;
  unit.Cidr = args.cidr;
  // Seen from the peer, the database partner is this node, so its unit gets this node's database
  // address.
  unit.DBPeerIp = node == Node::kLocal ? args.dbPeerIp : args.dbThisIp;
  unit.CheckInterval = args.checkInterval;
  unit.CheckTimeout = args.checkTimeout;
  unit.CheckRetries = args.checkRetries;
  unit.BaseInterval = args.baseInterval;
  unit.MaxInterval = args.maxInterval;
  unit.FlushBinLogInterval = args.flushBinLogInterval;
  if (std::optional<HaAddressFamily> second = secondaryFamily(args)) {
    Roles family = FamilyRoles(*second, node);
    // Own address first here, the reverse of SetSecondary on the status script.
    unit.SetSecondary(family.own, family.other, second->VirtualIP, second->Nic, second->Gateway,
                      second->Cidr);
  }
  unit.SetDBVip(DbVipAddress(args));
  return unit.BuildScript();
}

Result<std::string> BuildVimpeerScriptFor(const InstallArgs& args, Node node) {
  return BuildVimpeerScript(args.execUser, PrimaryRoles(args, node).other);
}

Result<std::string> BuildMysqlStatusScriptFor(const InstallArgs& args, Node node) {
  Roles roles = PrimaryRoles(args, node);
  return NewMysqlStatusScript(roles.other, roles.own, args.VirtualIP, args.Nic,
                              args.admUser.Username, args.admUser.Password)
      .BuildScript();
}

// Takes no Node because only the account goes in, so both nodes get the same text.
Result<std::string> BuildMysqlBinLogRefreshScriptFor(const InstallArgs& args) {
  return NewMysqlBinLogRefreshScript(args.admUser.Username, args.admUser.Password).BuildScripts();
}

}  // namespace nvx
