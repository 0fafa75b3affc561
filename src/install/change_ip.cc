#include "install/change_ip.h"

#include <fmt/format.h>

#include <ostream>
#include <sstream>

#include "install/firewall_setup.h"
#include "install/precheck.h"
#include "install/ssh_agent_hint.h"
#include "peer/ssh_address.h"
#include "utils/random.h"

namespace nvx {
namespace {

constexpr size_t kMaxInterfaceName = 15;
constexpr int kPasswordLength = 16;
constexpr char kReplicationUser[] = "nimvex_slave";

constexpr char kStillDownNote[] =
    "\nchange-ip ended after the pair went down: the HA service, keepalived and the "
    "management nodes may be stopped on both nodes, and the install record still names the "
    "old addresses. Run the same change-ip command again to complete the change.\n";

// The risk text of a family switch, shown once however many checks accept
// the switch.
class RiskNotice {
 public:
  explicit RiskNotice(std::ostream& err) : err_(err) {}

  template <typename Check>
  Status Run(Check check) {
    std::ostringstream said;
    Status s = check(said);
    if (!shown_ && !said.str().empty()) {
      err_ << said.str() << std::flush;
      shown_ = true;
    }
    return s;
  }

 private:
  std::ostream& err_;
  bool shown_ = false;
};

// The target state, checked before the peer is reached.
Status ApplyRequest(const ChangeIpRequest& request, const ChangeIpOps& ops,
                    const InstallArgs& installed, const ManagementIps& old, InstallArgs& args,
                    RiskNotice& risk) {
  if (!request.config.empty()) {
    Result<VisibleInstallArgs> file = ops.readConfig(request.config);
    if (!file) return Fail(file.error());
    if (Status s = applyChangeIpConfig(&args, *file); !s) return s;
    if (Status s = validateChangeIpDualStackTransition(installed, args, true); !s) return s;
    return risk.Run([&](std::ostream& said) {
      return validateChangeIpManagementFamilies(old.master, old.peer, args.masterIp, args.slaveIp,
                                                request.consent, said);
    });
  }
  if (Status s = validateChangeIpDualStackTransition(installed, installed, false); !s) return s;
  if (Status s = applyChangeIpFlags(request.values, args); !s) return s;
  return risk.Run([&](std::ostream& said) {
    return validateLegacyChangeIpManagementFamiliesBeforeSideEffect(old.master, old.peer, args,
                                                                    request.consent, said);
  });
}

// The peer's address as the connection reached it.
std::string ConnectedPeerAddress(const SshClient& client, const std::string& login) {
  std::string remote = client.RemoteAddress();
  if (remote.empty()) {
    if (Result<loginInfo> info = parseLoginInfo(login)) remote = info->addr;
  }
  return getIpAddress(remote);
}

// The firewall rules of both sides can be built: a family without its
// interface or network would otherwise be refused only once the pair is
// down.
Status CheckFirewallRules(const InstallArgs& args) {
  for (const std::optional<HaAddressFamily>* family : {&args.IPv4, &args.IPv6}) {
    if (!*family) continue;
    for (bool master_side : {true, false}) {
      Result<std::vector<std::string>> rules =
          getVrrpIptablesRuleForFamily(args, master_side, **family);
      if (!rules) return Fail(rules.error());
    }
  }
  return Ok();
}

// The platform's own address properties. They are rewritten where
// this node still names its old address, or names the new one already (a
// run before this one got as far as this step, and may have failed before
// it reached the peer). Any other value was set by hand and is left to the
// per-node configuration.
Status ConfigureMnServers(const InstallArgs& args, const ManagementIps& old, SshClient& client,
                          const ChangeIpOps& ops) {
  Result<std::string> stored = ops.storedManagementIp();
  if (!stored) return Fail(stored.error());
  if (!storedManagementIpIs(*stored, old.master) && !storedManagementIpIs(*stored, args.masterIp)) {
    return Ok();
  }
  if (Status s = ops.configureMnServerHere(args.masterIp); !s) {
    return Fail(
        Error::Wrapf(s.error(), "configure master nimvex.properties failed: {}", s.error()));
  }
  if (Status s = ops.configureMnServerOnPeer(client, args.slaveIp); !s) {
    return Fail(
        Error::Wrapf(s.error(), "configure slave nimvex.properties failed: {}", s.error()));
  }
  return Ok();
}

// From the pair going down until it is started again.
Status RebuildPair(InstallArgs& args, SshClient& client, SshClientWrapper& peer,
                   banner::TaskRunner& tasks, const ChangeIpOps& ops, std::ostream& err) {
  // Down, on local databases, every account allowed to connect.
  if (Status s = ops.stopPair(client); !s) return s;
  if (Status s = ops.useLocalDatabase(client, peer); !s) return s;
  if (Status s = ops.liftRestriction(args, client); !s) return s;

  // Replication, firewall, keepalived and the platform, as an installation
  // builds them; this node becomes the master.
  const std::pair<const char*, std::function<Status()>> rebuild[] = {
      {"setting up DB config before replication ...",
       [&] { return ops.updateDbConfig(args, peer); }},
      {"creating DB user for replication ...", [&] { return ops.createRepUser(args, client); }},
      {"update iptables rules ...", [&] { return ops.updateIptables(args, client); }},
      {"starting the initial replication ...", [&] { return ops.initialRep(args, client); }},
      {"wait peer slave sync status ...", [&] { return ops.waitPeerSlave(args, client); }},
      {"wait local DB sync status ...", [&] { return ops.waitLocalSlave(args, client); }},
      {"Re-generating keepalived config ...",
       [&] {
         Status s = ops.setupKeepalived(args, peer);
         if (s) ops.syncBoth(client);
         return s;
       }},
      {"check slave virtual IP settings ...", [&] { return ops.checkSlaveVip(args, client); }},
      {"configuring Nimvex servers ...", [&] { return ops.configureServers(args, client); }},
  };
  for (const auto& [title, task] : rebuild) {
    if (Status s = tasks.Run(title, task); !s) return s;
  }

  if (!ops.keyLoginWorks(args)) {
    Status copied =
        tasks.Run("configuring SSH pubkey login ...", [&] { return ops.copyKeys(args, client); });
    if (!copied) err << fmt::format("\n{}\n", copied.error().message()) << std::flush;
  }

  if (Status s = tasks.Run("Updating HA scripts ...",
                           [&] {
                             Status u = ops.updateHaScripts(args, client);
                             if (u) ops.syncBoth(client);
                             return u;
                           });
      !s) {
    return s;
  }
  return tasks.Run("starting Nimvex HA service ...", [&] {
    Status u = ops.startHaService(args, client);
    if (u) ops.syncBoth(client);
    return u;
  });
}

}  // namespace

ManagementIps installedManagementIps(const InstallArgs& installed) {
  if (std::optional<HaAddressFamily> primary = selectPrimaryFamily(installed)) {
    return {primary->MasterIp, primary->PeerIp};
  }
  return {installed.masterIp, installed.slaveIp};
}

bool storedManagementIpIs(const std::string& stored, const std::string& ip) {
  if (ip.empty()) return false;
  std::istringstream lines(stored);
  std::string line;
  while (std::getline(lines, line)) {
    size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) continue;
    size_t end = line.find_last_not_of(" \t\r");
    if (line.compare(begin, end - begin + 1, ip) == 0) return true;
  }
  return false;
}

Status doChangeIp(const ChangeIpRequest& request, banner::TaskRunner& tasks,
                  const ChangeIpOps& ops, std::ostream& out, std::ostream& err) {
  // The installed state, kept as it is for the rules that compare.
  Result<InstallArgs> recovered = ops.recover();
  if (!recovered) {
    return Fail(Error::Wrapf(recovered.error(), "{}\nfail to recover change-ip args\n",
                             recovered.error()));
  }
  const InstallArgs installed = *recovered;
  const ManagementIps old = installedManagementIps(installed);
  InstallArgs args = installed;

  RiskNotice risk(err);
  if (Status s = ApplyRequest(request, ops, installed, old, args, risk); !s) return s;

  args.syncTimeout = request.timeout;
  args.repUser = BasicCredential{kReplicationUser, RandomString(kPasswordLength)};
  if (args.Nic.size() > kMaxInterfaceName) return Failf("name too long: {}", args.Nic);

  if (Status s = ops.setMasterIpAddr(args); !s) return s;

  Result<SshClientPtr> connected = ops.connect(args.Slave);
  if (!connected) {
    PrintSshAgentHint(connected.error(), err);
    return Fail(connected.error());
  }
  SshClient& client = **connected;
  struct CloseAfter {
    SshClient& c;
    ~CloseAfter() { (void)c.Close(); }
  } close_after{client};

  // The flag form's target, now that the peer's address is known. With
  // -config the peer's address is the file's: the login may reach the peer
  // by another address or by name.
  if (request.config.empty()) {
    args.slaveIp = ConnectedPeerAddress(client, args.Slave);
    if (Status s = applyLegacyChangeIpArgs(args); !s) return s;
    if (Status s = validateChangeIpDualStackTransition(installed, args, false); !s) return s;
    if (Status s = risk.Run([&](std::ostream& said) {
          return validateChangeIpManagementFamilies(old.master, old.peer, args.masterIp,
                                                    args.slaveIp, request.consent, said);
        });
        !s) {
      return s;
    }
  }
  SshClientWrapper peer =
      NewSshWrapper(*connected, false, args.execUser, args.slaveIp, args.slavePort);

  // Both nodes own their addresses and reach their gateways, the networks
  // are known, the firewall rules can be built, the database takes the
  // root password.
  if (Status s = tasks.Run("checking network interface and gateway ...",
                           [&] { return ops.checkGatewayBridge(args, client); });
      !s) {
    return s;
  }
  if (Status s = ops.checkCidr(args); !s) return s;
  if (Status s = CheckFirewallRules(args); !s) return s;
  if (Status s = ops.checkDbRoot(args.DbRootPass, client); !s) return s;

  // The first change.
  if (Status s = ConfigureMnServers(args, old, client, ops); !s) return s;

  if (Status s = RebuildPair(args, client, peer, tasks, ops, err); !s) {
    err << kStillDownNote << std::flush;
    return s;
  }

  // The record last: until here a new run starts from the installed
  // state again.
  ops.saveRecord(client, args);
  if (Status s = ops.restoreRestriction(args); !s) return s;

  (void)tasks.Run("waiting management node up and running ...", [&] {
    if (Status s = ops.waitUp(); !s) out << s.error().message() << "\n";
    return Ok();
  });
  out << "\nOK, change-ip completed.\n" << std::flush;
  return Ok();
}

}  // namespace nvx
