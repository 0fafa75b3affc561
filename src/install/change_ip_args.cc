/*
 * Turns installed arguments into change-ip's target, by one of two roads. With a file,
 * readChangeIpConfig decodes it and applyChangeIpConfig works on a copy that it assigns back on
 * success. With flags the work is split: applyChangeIpFlags takes the operator's values first, and
 * applyLegacyChangeIpArgs builds the single family later, once the caller has put the peer's
 * address in slaveIp. Both roads end with normalizeInstallArgs checking the result.
 */
#include "install/change_ip_args.h"

#include "base/system.h"
#include "install/change_ip_family.h"
#include "install/install_args_rules.h"
#include "peer/ssh_address.h"

namespace nvx {

Result<VisibleInstallArgs> readChangeIpConfig(const std::string& path) {
  Result<std::string> text = sys().fs->ReadFile(path);
  if (!text) return Fail(text.error());
  VisibleInstallArgs visible;
  if (Status s = decodeVisibleInstallArgs(*text, visible); !s) {
    return Fail(Error::Wrapf(s.error(), "parse {}: {}", path, s.error()));
  }
  return visible;
}

Status applyChangeIpConfig(InstallArgs* args, const VisibleInstallArgs& in) {
  if (args == nullptr) return Failf("install args must not be nil");
  InstallArgs work = *args;
  if (Status s = applyChangeIpConfigInPlace(work, in); !s) return s;
  *args = std::move(work);
  return Ok();
}

Status applyChangeIpConfigInPlace(InstallArgs& args, const VisibleInstallArgs& in) {
  // 1. What the installation keeps.
  const InstallArgs installed = args;

  // 2. The file's values.
  if (Status s = buildInstallArgs(in, args); !s) return s;

  // 3. The families the file does not speak of.
  if (in.IPv4 || in.IPv6) {
    // Restoring the unmentioned family has to come before the peer's host is derived: a file with
    // only "ipv6" on an IPv4 pair still logs in at the installed IPv4 peer address.
    if (!in.IPv4) args.IPv4 = installed.IPv4;
    if (!in.IPv6) args.IPv6 = installed.IPv6;
  } else if (!in.VirtualIP.empty() && !isDualStack(installed)) {
    // One family described on a single-stack pair: the pair's only one,
    // not a second family beside the installed one.
    if (isIPv6Address(in.VirtualIP)) {
      args.IPv4.reset();
    } else {
      args.IPv6.reset();
    }
  }

  // 4. Values the file cannot change.
  if (args.DataLink.empty()) args.DataLink = installed.DataLink;
  if (args.timeServer.empty()) args.timeServer = installed.timeServer;
  args.vrid = installed.vrid;
  args.vrrpAuthPass = installed.vrrpAuthPass;
  args.secureMode = installed.secureMode;
  args.priority = installed.priority;
  args.Repo = installed.Repo;
  args.pkgManager = installed.pkgManager;
  args.mysqlConfigFile = installed.mysqlConfigFile;
  args.iptablesRuleFile = installed.iptablesRuleFile;
  args.admUser = installed.admUser;
  args.primaryFamily = installed.primaryFamily;

  // 5. The peer's login, from the families as they now stand.
  std::string host = in.PeerSshHost.empty() ? defaultPeerSshHost(args) : in.PeerSshHost;
  // Without peerSshHost the login follows the new families, so this step must stay after the
  // family merge above.
  args.Slave = getSshInfo(in.PeerSshUser, in.PeerSshPass, host, args.slavePort);

  // 6. What the file must give.
  if (args.Slave.empty() || in.PeerSshUser.empty()) return Failf("missing args for peerSshUser");
  if (args.DbRootPass.empty()) return Failf("missing args for dbRootPass");

  // 7. The families' rules.
  if (Status s = normalizeInstallArgs(args); !s) return s;
  return validateHaFamilyInterfaces(&args, in.Interface);
}

namespace {

int PortOfLogin(const std::string& login) {
  // The last '@' ends the credentials, since a password may contain one:
  // "root:p@w@[fd00::14]:2200" leaves "[fd00::14]:2200", hence port 2200.
  std::string_view address = login;
  if (size_t at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  return ParseSshAddrInfo(address).port;
}

}  // namespace

Status applyChangeIpFlags(const ChangeIpFlagValues& flags, InstallArgs& args) {
  const std::string& nic = flags.nic_given ? flags.nic : args.Nic;
  const std::pair<const char*, const std::string*> required[] = {{"slave", &flags.slave},
                                                                 {"myip", &flags.myip},
                                                                 {"gateway", &flags.gateway},
                                                                 {"nic", &nic},
                                                                 {"db-root-pw", &flags.db_root_pw}};
  // All values are checked before the first assignment, so a refusal leaves `args` untouched.
  for (const auto& [flag, value] : required) {
    if (value->empty()) return Failf("missing args for -{}", flag);
  }
  args.Slave = flags.slave;
  args.slavePort = PortOfLogin(flags.slave);
  args.masterIp = flags.myip;
  args.Gateway = flags.gateway;
  args.Nic = nic;
  args.DbRootPass = flags.db_root_pw;
  if (!flags.vip.empty()) args.VirtualIP = flags.vip;
  return Ok();
}

Status applyLegacyChangeIpArgs(InstallArgs& args) {
  HaAddressFamily f;
  f.Enabled = true;
  f.VirtualIP = args.VirtualIP;
  f.MasterIp = args.masterIp;
  f.PeerIp = args.slaveIp;
  f.Gateway = args.Gateway;
  f.Cidr = args.cidr;
  f.Nic = args.Nic;
  // Both families go, so exactly one remains. The new one was filled from the top-level fields,
  // whose cidr is still the installed one, and normalizeInstallArgs checks the new addresses
  // against it.
  args.IPv4.reset();
  args.IPv6.reset();
  if (isIPv6Address(args.VirtualIP)) {
    args.IPv6 = std::move(f);
  } else {
    args.IPv4 = std::move(f);
  }
  return normalizeInstallArgs(args);
}

}  // namespace nvx
