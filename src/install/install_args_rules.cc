/*
 * Brings InstallArgs into one consistent form and checks it. normalizeInstallArgs makes sure that
 * a family exists, normalizes and validates what is there, and copies the primary family back to
 * the top-level fields so that both views agree. checkCidr works on the families and does nothing
 * without one, so it belongs after that step; it verifies a given network or derives a missing one
 * through a lookup kept in a process-wide slot. ScopedCidrLookup replaces that lookup for its own
 * lifetime.
 */
#include "install/install_args_rules.h"

#include <fmt/format.h>

#include <iostream>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "utils/ip_address.h"
#include "utils/net_utils.h"
#include "utils/nimvex_ctl.h"

namespace nvx {
namespace {

// Created on first use and returned by reference, so the same call serves for reading and for
// replacing. There is no lock: a swap must not run alongside checkCidr on another thread.
CidrLookup& CurrentCidrLookup() {
  static CidrLookup lookup = [](const std::string& address, const std::string& interface_name) {
    return GetCidr(address, interface_name);
  };
  return lookup;
}

}  // namespace

ScopedCidrLookup::ScopedCidrLookup(CidrLookup lookup) : saved_(std::move(CurrentCidrLookup())) {
  CurrentCidrLookup() = std::move(lookup);
}

// Restores what the constructor found, so nested scopes have to end in reverse order, as local
// variables do.
ScopedCidrLookup::~ScopedCidrLookup() { CurrentCidrLookup() = std::move(saved_); }

Status validateHaFamilyInterfaces(const InstallArgs* args, const std::string& top_interface) {
  if (args == nullptr) return Failf("install args must not be nil");
  // With an empty top-level interface, the first family present sets the reference: ipv4 on eth0
  // and ipv6 on eth1 make it eth0, and ipv6 is refused.
  std::string reference = top_interface;
  const std::pair<const char*, const std::optional<HaAddressFamily>*> families[] = {
      {"ipv4", &args->IPv4}, {"ipv6", &args->IPv6}};
  for (const auto& [name, family] : families) {
    // Presence is what counts here; the Enabled flag is not read.
    if (!family->has_value()) continue;
    const std::string& nic = (*family)->Nic;
    if (nic.empty()) return Failf("{} interface must not be empty", name);
    if (reference.empty()) {
      reference = nic;
      continue;
    }
    if (nic != reference) {
      return Failf("all enabled HA address families must use interface {}; {} uses {}",
                   Quote(reference), name, Quote(nic));
    }
  }
  return Ok();
}

Status validateHaFamily(const std::string& name, const std::optional<HaAddressFamily>& family) {
  if (!family) return Ok();
  const HaAddressFamily& f = *family;
  // virtualIp sets the family that the other addresses are held against. It is also first in the
  // list, so an empty one is reported before any comparison matters.
  bool v6 = isIPv6Address(f.VirtualIP);
  const std::pair<const char*, const std::string*> addresses[] = {
      {"virtualIp", &f.VirtualIP}, {"myIp", &f.MasterIp}, {"peerIp", &f.PeerIp}};

  // 1. The three addresses every family has.
  for (const auto& [key, value] : addresses) {
    if (value->empty()) return Failf("{}.{} must be set", name, key);
    if (isIPv6Address(*value) != v6) {
      return Failf("{}.{} address family differs from virtualIp", name, key);
    }
  }
  // 2. The gateway.
  if (!f.Gateway.empty() && isIPv6Address(f.Gateway) != v6) {
    return Failf("{}.gateway address family differs from virtualIp", name);
  }
  // 3. The network.
  if (f.Cidr.empty()) return Ok();
  Result<IPNetwork> net = IPNetwork::ParseCIDR(f.Cidr);
  if (!net) return Fail(Error::Wrapf(net.error(), "{}.cidr is invalid: {}", name, net.error()));
  std::vector<std::pair<const char*, const std::string*>> members(std::begin(addresses),
                                                                  std::end(addresses));
  if (!f.Gateway.empty()) members.push_back({"gateway", &f.Gateway});
  for (const auto& [key, value] : members) {
    // An address that cannot be parsed gets the same message as one outside the network.
    std::optional<IPAddress> ip = IPAddress::Parse(NormalizeIPLiteral(*value));
    if (!ip || !net->Contains(*ip)) return Failf("{}.{} is not in cidr {}", name, key, f.Cidr);
  }
  return Ok();
}

void normalizeHaFamily(HaAddressFamily& family) {
  family.VirtualIP = NormalizeIPLiteral(family.VirtualIP);
  family.MasterIp = NormalizeIPLiteral(family.MasterIp);
  family.PeerIp = NormalizeIPLiteral(family.PeerIp);
  family.Gateway = NormalizeIPLiteral(family.Gateway);
}

// Works in place: after an error args may already hold a new family or normalized addresses, but
// the top-level fields are not written before step 6.
Status normalizeInstallArgs(InstallArgs& args) {
  // 1. A family from the top-level fields when there is none.
  if (!args.IPv4 && !args.IPv6) {
    HaAddressFamily f;
    f.Enabled = true;
    f.VirtualIP = args.VirtualIP;
    f.MasterIp = args.masterIp;
    f.PeerIp = args.slaveIp;
    f.Gateway = args.Gateway;
    f.Cidr = args.cidr;
    f.Nic = args.Nic;
    // An empty VirtualIP is not caught here; validateHaFamily refuses it in step 3.
    if (isIPv6Address(args.VirtualIP)) {
      args.IPv6 = std::move(f);
    } else {
      args.IPv4 = std::move(f);
    }
  }
  // 2. Stored form of the addresses.
  if (args.IPv4) normalizeHaFamily(*args.IPv4);
  if (args.IPv6) normalizeHaFamily(*args.IPv6);
  // 3. Each family on its own.
  if (Status s = validateHaFamily("ipv4", args.IPv4); !s) return s;
  if (Status s = validateHaFamily("ipv6", args.IPv6); !s) return s;
  // 4. The primary family.
  std::optional<HaAddressFamily> primary = selectPrimaryFamily(args);
  if (!primary) return Failf("at least one of ipv4 or ipv6 must be enabled");
  // 5. Its name.
  Result<std::string> name = addressFamilyName(primary->VirtualIP);
  // An undeterminable name leaves primaryFamily empty instead of failing the call.
  args.primaryFamily = name ? *name : "";
  // 6. The top-level fields.
  args.VirtualIP = primary->VirtualIP;
  args.masterIp = primary->MasterIp;
  args.slaveIp = primary->PeerIp;
  args.Gateway = primary->Gateway;
  // This may still be empty; checkCidr then fills in the family's network and copies it here.
  args.cidr = primary->Cidr;
  args.Nic = primary->Nic;
  return Ok();
}

Status checkMustHaveArgs(const InstallArgs& args) {
  // The first empty value in this order is the one reported.
  const std::pair<const char*, const std::string*> required[] = {
      {"slave", &args.Slave},
      {"vip", &args.VirtualIP},
      {"nic", &args.Nic},
      {"db-root-pw", &args.DbRootPass},
      {"time-server", &args.timeServer}};
  for (const auto& [flag, value] : required) {
    if (value->empty()) return Failf("missing args for -{}", flag);
  }
  // The mini UI mode replicates over the data link only.
  if (args.DataLink.empty() && getNimvexUiMode() == "mini") {
    return Failf("'datalink' must be given");
  }
  // In mini mode the data link is known to be set by now, so this can fail in other modes only.
  if (args.Gateway.empty() && args.DataLink.empty()) {
    return Failf("at least one of '-gateway' or '-datalink' should be given");
  }
  return Ok();
}

namespace {

Status CheckFamilyCidr(HaAddressFamily& f) {
  if (!IPAddress::Parse(NormalizeIPLiteral(f.VirtualIP))) {
    return Failf("Invalid virtual IP address: {}", f.VirtualIP);
  }
  if (!f.Cidr.empty()) {
    std::vector<std::string> members = {f.MasterIp, f.PeerIp, f.VirtualIP};
    if (!f.Gateway.empty()) members.push_back(f.Gateway);
    return CheckIpNet(f.Cidr, members);
  }
  // The network is derived from MasterIp and Nic; the peer and the gateway play no part and are
  // not checked against the result.
  Result<std::string> cidr = CurrentCidrLookup()(f.MasterIp, f.Nic);
  if (!cidr) return Fail(cidr.error());
  f.Cidr = *cidr;
  std::cout << "No '-cidr' given, calculated CIDR: " << f.Cidr << "\n";
  return Ok();
}

}  // namespace

Status checkCidr(InstallArgs& args) {
  if (args.IPv4) {
    if (Status s = CheckFamilyCidr(*args.IPv4); !s) return s;
  }
  if (args.IPv6) {
    if (Status s = CheckFamilyCidr(*args.IPv6); !s) return s;
  }
  // With both families present, the IPv4 network becomes the top-level one; with neither,
  // args.cidr keeps its value.
  if (args.IPv4) {
    args.cidr = args.IPv4->Cidr;
  } else if (args.IPv6) {
    args.cidr = args.IPv6->Cidr;
  }
  return Ok();
}

}  // namespace nvx
