// The address-family rules of change-ip: which moves of the management
// addresses between IPv4 and IPv6 are refused, which need the operator's
// explicit acceptance of the risk, and what a dual-stack pair may become.
// All of them run before change-ip touches either node.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "base/error.h"
#include "rt/install_args.h"

namespace nvx {

// What an operator is told before the management addresses change family.
inline constexpr char kManagementFamilyRiskText[] =
    "Changing management IP address family may disconnect or lose management of hosts, "
    "primary storage, backup storage, VPC routers, console proxy, and external agents that "
    "still use the old IP version.";

// The operator's answers to the family switch: -allow-management-ip-family-change
// and -yes-i-understand-management-network-risk.
struct FamilyChangeConsent {
  bool allow = false;
  bool risk_accepted = false;
};

// Whether the node `role` ("master"/"peer") moves from one family to the
// other. "invalid current ROLE management IP: ERROR" for an old address
// that is not one, "invalid target ROLE management IP: ERROR" for a new one.
Result<bool> managementIpFamilyChanged(const std::string& role, const std::string& old_ip,
                                       const std::string& new_ip);

// The same check, refusing a switch the operator has not allowed:
// "changing ROLE management IP address family is not supported:
// old_ip=OLD, new_ip=NEW".
Status validateChangeIpManagementFamily(const std::string& role, const std::string& old_ip,
                                        const std::string& new_ip, bool allow);

// Both nodes' changes. When either node switches family, both switches must
// be allowed and the risk accepted: without the risk flag "RISK Re-run with
// -yes-i-understand-management-network-risk after verifying the risk.";
// with it the risk text goes to `err` and the change goes on.
Status validateChangeIpManagementFamilies(const std::string& old_master,
                                          const std::string& old_peer,
                                          const std::string& new_master,
                                          const std::string& new_peer, FamilyChangeConsent consent,
                                          std::ostream& err);

// The host of a peer login ("user[:pass]@host[:port]", or only the address)
// when it is an IP address: the text after the last "@", its host without
// brackets. None for a host name.
std::optional<std::string> parseSshHostIPAddress(const std::string& ssh_info);

// The flag form's check before the peer is reached: with an IP address in
// args.Slave both nodes are checked as above (that address as the new peer
// address, args.masterIp as the new master's); with a host name only the
// master's switch is checked, and refused without the risk flag. The peer's
// own change is checked once its real address is known.
Status validateLegacyChangeIpManagementFamiliesBeforeSideEffect(
    const std::string& old_master, const std::string& old_peer, const InstallArgs& args,
    FamilyChangeConsent consent, std::ostream& err);

// Whether both families are present and enabled.
bool isDualStack(const InstallArgs& args);

// A dual-stack pair is changed only through -config ("current HA is
// dual-stack; use change-ip -config to update dual-stack HA") and stays dual
// stack ("dual-stack HA cannot be changed to single-stack HA"). A single
// stack pair may become either single stack or dual stack.
Status validateChangeIpDualStackTransition(const InstallArgs& installed,
                                           const InstallArgs& target, bool with_config);

}  // namespace nvx
