// change-ip's target state: the installed arguments (recoverInstallArgs)
// with the operator's changes applied, either from a -config file (any
// family layout) or from the flags (one family in the installed network).
// Nothing here touches a node.
#pragma once

#include <string>

#include "base/error.h"
#include "install/install_args_input.h"
#include "rt/install_args.h"

namespace nvx {

// Reads and strictly decodes a -config file: unknown keys and a second JSON
// value are refused. The read error comes back unchanged, a decode error as
// "parse PATH: ERROR".
Result<VisibleInstallArgs> readChangeIpConfig(const std::string& path);

// Applies a decoded -config file to the installed arguments, on a copy:
// `args` changes only when everything succeeded. No args: "install args
// must not be nil".
Status applyChangeIpConfig(InstallArgs* args, const VisibleInstallArgs& in);

// The same on `args` itself, which is left half-changed on failure:
//   - the file's values replace the installed ones; a family the file has
//     no section for keeps its installed value (so a file with only "ipv6"
//     adds or changes IPv6 and leaves IPv4 alone);
//   - a file without sections that names a VIP describes one family: on a
//     dual-stack pair it replaces that family only, on a single-stack pair
//     it is the pair's only family;
//   - an empty data link or time-server list keeps the installed one; the
//     router id, VRRP password, secure mode, priority, repository, system
//     facts, HA admin account and primary family are always the installed
//     ones;
//   - the peer's login is rebuilt from the file (its host: "peerSshHost",
//     else the peer address of the IPv4 family, else of the IPv6 family);
//   - "missing args for peerSshUser", "missing args for dbRootPass";
//   - then normalizeInstallArgs and validateHaFamilyInterfaces with the
//     file's interface.
Status applyChangeIpConfigInPlace(InstallArgs& args, const VisibleInstallArgs& in);

// What change-ip's flags say, for the form without -config.
struct ChangeIpFlagValues {
  std::string slave;       // -slave
  std::string myip;        // -myip
  std::string vip;         // -vip
  std::string gateway;     // -gateway
  std::string nic;         // -nic
  bool nic_given = false;  // whether -nic was on the command line
  std::string db_root_pw;  // -db-root-pw
};

// The flag form's changes to the installed arguments: -slave, -myip,
// -gateway and -db-root-pw are needed ("missing args for -FLAG", in that
// order) and replace Slave, masterIp, Gateway and DbRootPass; -vip replaces
// VirtualIP when given. -nic replaces the installed interface only when it
// is on the command line (its default is not the installed one), and an
// empty one is missing. The peer's SSH port becomes the one the -slave
// login reaches, so the record names the port that change-ip used.
Status applyChangeIpFlags(const ChangeIpFlagValues& flags, InstallArgs& args);

// The flag form's target: one enabled family from the top-level VirtualIP,
// masterIp, slaveIp, Gateway, cidr and Nic (IPv6 for an IPv6 VIP, else
// IPv4) in place of the installed families, then normalizeInstallArgs. The
// installed network stays, so an address outside it is refused
// ("FAMILY.KEY is not in cidr CIDR"): moving the pair to another network
// takes -config.
Status applyLegacyChangeIpArgs(InstallArgs& args);

}  // namespace nvx
