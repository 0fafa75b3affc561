/*
 * Decides from old and new addresses whether a management address move changes family, and turns
 * that into success, a refusal or a printed risk warning. The management checks share one
 * comparison and return the first failure they meet. Where both consents are needed, permission is
 * tested before acceptance of the risk, and the warning is written only once both are given. The
 * dual-stack rule stands apart and looks at the enabled families and the -config choice.
 */
#include "install/change_ip_family.h"

#include <fmt/format.h>

#include <ostream>

#include "peer/ssh_address.h"
#include "utils/ip_address.h"

namespace nvx {
namespace {

Error RiskNotAccepted() {
  return Error::Format(
      "{} Re-run with -yes-i-understand-management-network-risk after verifying the risk.",
      kManagementFamilyRiskText);
}

void ShowRisk(std::ostream& err) {
  err << kManagementFamilyRiskText << "\n";
  // Flushed so the warning is handed on before the change proceeds, even on a buffered stream.
  err.flush();
}

}  // namespace

Result<bool> managementIpFamilyChanged(const std::string& role, const std::string& old_ip,
                                       const std::string& new_ip) {
  Result<std::string> old_family = addressFamilyName(old_ip);
  if (!old_family) {
    return Fail(Error::Wrapf(old_family.error(), "invalid current {} management IP: {}", role,
                             old_family.error()));
  }
  Result<std::string> new_family = addressFamilyName(new_ip);
  if (!new_family) {
    return Fail(Error::Wrapf(new_family.error(), "invalid target {} management IP: {}", role,
                             new_family.error()));
  }
  return *old_family != *new_family;
}

Status validateChangeIpManagementFamily(const std::string& role, const std::string& old_ip,
                                        const std::string& new_ip, bool allow) {
  Result<bool> changed = managementIpFamilyChanged(role, old_ip, new_ip);
  if (!changed) return Fail(changed.error());
  if (*changed && !allow) {
    return Failf(
        "changing {} management IP address family is not supported: old_ip={}, new_ip={}", role,
        old_ip, new_ip);
  }
  return Ok();
}

Status validateChangeIpManagementFamilies(const std::string& old_master,
                                          const std::string& old_peer,
                                          const std::string& new_master,
                                          const std::string& new_peer, FamilyChangeConsent consent,
                                          std::ostream& err) {
  // Both pairs are parsed before any consent is looked at, so a malformed peer address is reported
  // ahead of a master switch that is not allowed.
  Result<bool> master = managementIpFamilyChanged("master", old_master, new_master);
  if (!master) return Fail(master.error());
  Result<bool> peer = managementIpFamilyChanged("peer", old_peer, new_peer);
  if (!peer) return Fail(peer.error());
  if (!*master && !*peer) return Ok();
  // A node that keeps its family passes here whatever the flag says. When both switch without it,
  // the message names the master.
  if (Status s = validateChangeIpManagementFamily("master", old_master, new_master, consent.allow);
      !s) {
    return s;
  }
  if (Status s = validateChangeIpManagementFamily("peer", old_peer, new_peer, consent.allow); !s) {
    return s;
  }
  if (!consent.risk_accepted) return Fail(RiskNotAccepted());
  ShowRisk(err);
  return Ok();
}

std::optional<std::string> parseSshHostIPAddress(const std::string& ssh_info) {
  std::string_view address = ssh_info;
  if (size_t at = address.rfind('@'); at != std::string_view::npos) {
    address.remove_prefix(at + 1);
  }
  std::string host = ParseSshAddrInfo(address).host;
  // The length test comes first so that front and back are not read on an empty host, and a lone
  // bracket is not cut.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!IPAddress::Parse(host)) return std::nullopt;
  return host;
}

Status validateLegacyChangeIpManagementFamiliesBeforeSideEffect(
    const std::string& old_master, const std::string& old_peer, const InstallArgs& args,
    FamilyChangeConsent consent, std::ostream& err) {
  if (std::optional<std::string> peer_ip = parseSshHostIPAddress(args.Slave)) {
    return validateChangeIpManagementFamilies(old_master, old_peer, args.masterIp, *peer_ip,
                                              consent, err);
  }
  if (Status s =
          validateChangeIpManagementFamily("master", old_master, args.masterIp, consent.allow);
      !s) {
    return s;
  }
  // The check above returns success both for no switch and for an allowed one, so the comparison
  // is made again to tell them apart.
  Result<bool> changed = managementIpFamilyChanged("master", old_master, args.masterIp);
  if (!changed) return Fail(changed.error());
  if (!*changed) return Ok();
  if (!consent.risk_accepted) return Fail(RiskNotAccepted());
  ShowRisk(err);
  return Ok();
}

bool isDualStack(const InstallArgs& args) {
  return args.IPv4 && args.IPv4->Enabled && args.IPv6 && args.IPv6->Enabled;
}

Status validateChangeIpDualStackTransition(const InstallArgs& installed,
                                           const InstallArgs& target, bool with_config) {
  if (!isDualStack(installed)) return Ok();
  // Tested before the target, so a dual-stack pair run without -config gets this message even when
  // the target is single stack.
  if (!with_config) {
    return Failf("current HA is dual-stack; use change-ip -config to update dual-stack HA");
  }
  if (!isDualStack(target)) return Failf("dual-stack HA cannot be changed to single-stack HA");
  return Ok();
}

}  // namespace nvx
