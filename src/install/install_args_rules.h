// The rules that check and complete InstallArgs before install-ha or
// change-ip changes anything: the address families' interfaces and
// addresses, the normal form of the record, the arguments every install
// needs, and the networks (CIDR) of the families.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "rt/install_args.h"

namespace nvx {

// For the IPv4 then the IPv6 family, when present: "FAMILY interface must
// not be empty", and every family on one interface (the top-level one when
// given, else the first family's): "all enabled HA address families must
// use interface %q; FAMILY uses %q". No args: "install args must not be
// nil".
Status validateHaFamilyInterfaces(const InstallArgs* args, const std::string& top_interface);

// Checks a present family ("ipv4"/"ipv6" in messages). The keys are checked
// in this fixed order, the first failure reported:
//   1. virtualIp, myIp, peerIp, each: "NAME.KEY must be set", then "NAME.KEY
//      address family differs from virtualIp";
//   2. gateway, when set: "NAME.gateway address family differs from
//      virtualIp";
//   3. cidr, when set: "NAME.cidr is invalid: ERROR", then virtualIp, myIp,
//      peerIp, gateway (when set): "NAME.KEY is not in cidr CIDR".
Status validateHaFamily(const std::string& name, const std::optional<HaAddressFamily>& family);

// VirtualIP, MasterIp, PeerIp and Gateway in their stored form
// (NormalizeIPLiteral).
void normalizeHaFamily(HaAddressFamily& family);

// Builds the family from the top-level fields when there is none, puts the
// families' addresses in normal form, validates both, and fills
// primaryFamily and the top-level fields (VirtualIP, masterIp, slaveIp,
// Gateway, cidr, Nic) from the primary family. Idempotent: once families
// exist, the top-level fields are outputs only, so a later change of, say,
// the peer's address must be made in the family.
Status normalizeInstallArgs(InstallArgs& args);

// In this fixed order: -slave, -vip, -nic, -db-root-pw, -time-server must be
// set ("missing args for -FLAG"); with the platform's UI mode "mini" a
// data link is needed ("'datalink' must be given"); a gateway or a data
// link is needed ("at least one of '-gateway' or '-datalink' should be
// given").
Status checkMustHaveArgs(const InstallArgs& args);

// For the IPv4 then the IPv6 family, when present: the VIP must be an
// address ("Invalid virtual IP address: VIP"); a given CIDR must hold the
// node, peer, VIP and gateway addresses (CheckIpNet's error unchanged);
// a missing one is found on the interface (GetCidr's error unchanged),
// stored in the family and announced on standard output as "No '-cidr'
// given, calculated CIDR: CIDR". Then cidr is the IPv4 family's CIDR, else
// the IPv6 family's.
Status checkCidr(InstallArgs& args);

// The lookup checkCidr uses for a missing CIDR (GetCidr(address,
// interface)). Tests swap in their own for the object's lifetime.
using CidrLookup = std::function<Result<std::string>(const std::string& address,
                                                     const std::string& interface_name)>;
class ScopedCidrLookup {
 public:
  explicit ScopedCidrLookup(CidrLookup lookup);
  ~ScopedCidrLookup();
  ScopedCidrLookup(const ScopedCidrLookup&) = delete;
  ScopedCidrLookup& operator=(const ScopedCidrLookup&) = delete;

 private:
  CidrLookup saved_;
};

}  // namespace nvx
