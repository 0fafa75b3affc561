#include "upgrade/upgrade_ha.h"

#include <fmt/format.h>

#include <chrono>
#include <iostream>

#include "base/shell.h"
#include "base/system.h"
#include "install/ha_privileges.h"
#include "install/install_ha.h"
#include "install/install_record_io.h"
#include "install/my_cnf_setup.h"
#include "install/firewall_setup.h"
#include "install/network_checks.h"
#include "install/precheck.h"
#include "peer/peer_connect.h"
#include "rt/colour.h"
#include "scripts/deploy.h"
#include "upgrade/ha_generated_config_refresh.h"
#include "upgrade/update_db_rep.h"
#include "utils/nimvex_ctl.h"
#include "utils/ssh_probe.h"

namespace nvx {
namespace {

constexpr std::chrono::seconds kServiceStartWait{5};

// Closes a connection on every way out of the scope that opened it.
template <typename Connection>
struct CloseAtExit {
  Connection& c;
  ~CloseAtExit() { (void)c.Close(); }
};

// Step 4 of the checks: the data link recorded or given, or a refusal.
Status CheckDataLinkOptions(const UpgradeHaOptions& o, const std::string& ui_mode,
                            InstallArgs& args) {
  if (!o.dataLink.empty()) {
    if (!o.genCfg) return Failf("\n'-gencfg' must be 'true' when setting new datalink.\n");
    if (o.dbPass.empty()) {
      return Failf("\n'-dbpass' is not set while new datalink is given, this may cause error.");
    }
    args.DataLink = o.dataLink;
    return Ok();
  }
  if (args.DataLink.empty() && ui_mode == "mini") {
    return Failf("\ndatalink config not found, please give a new value with '-datalink' option.\n");
  }
  return Ok();
}

// "Check datalink config ...": both nodes' addresses on the link in the
// VIP's family become the database addresses, and both firewalls let them
// in.
Status CheckDataLinkConfig(InstallArgs& args, SshClientWrapper& peer) {
  if (args.DataLink.empty()) {
    // The nodes' own addresses, as install-ha sets them: the monitor's
    // unit, written again below, names the peer's database by them (left
    // empty, the monitor's check of the peer's database was off after an
    // upgrade).
    defaultDatabaseAddresses(args);
    std::cout << "Skipped due to datalink not given.\n";
    return Ok();
  }
  int family = isIPv6Address(args.VirtualIP) ? 6 : 4;
  Result<DataLinkAddresses> found = checkDataLink2(args.DataLink, peer, family);
  if (!found) return Fail(found.error());
  args.dbThisIp = found->local;
  args.dbPeerIp = found->peer;
  return updateIptablesWithWrapper(args, peer);
}

Status CheckServices() {
  std::cout << "Waiting 5 seconds for Nimvex HA services to start...\n";
  std::cout.flush();
  sys().clock->Sleep(kServiceStartWait);
  std::cout << fmt::format("\nnimvex-ha.service status: {}\n", GetServiceStatus("nimvex-ha"));
  std::cout << fmt::format("keepalived.service status: {}\n", GetServiceStatus("keepalived"));
  return Ok();
}

// From the monitor's unit check to the log directories: the tasks with the
// peer reached through `peer` and, once opened, a library connection.
Status UpgradeHa(const UpgradeHaOptions& o, InstallArgs& args, const UpgradeHaSeams& seams,
                 banner::TaskRunner& tasks) {
  if (!sys().fs->Exists(kHaServiceUnitFile)) {
    return Failf("Not in HA environment (no HA service found). Quit.");
  }
  if (Status st = checkExecutable(); !st) return st;
  if (args.execUser.empty()) args.execUser = "root";

  Result<SshClientWrapper> opened = seams.openPeer(o.peerPass, args.slaveIp, args.slavePort);
  if (!opened) {
    std::string why = MaskPassword(opened.error().message(), {o.peerPass});
    return Fail(Error::Wrapf(opened.error(), "{}", why));
  }
  SshClientWrapper& peer = *opened;
  CloseAtExit<SshClientWrapper> close_peer{peer};

  std::cout << "\nStart upgrading HA suites ...\n\n";
  std::cout.flush();

  if (Status st = tasks.Run("Stopping HA-services ...",
                            [&] { return peer.RunLocallyAndRemotely("systemctl", {"stop", "nimvex-ha"}); });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("Check datalink config ...", [&] { return CheckDataLinkConfig(args, peer); });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("Re-generating DB config ...",
                            [&]() -> Status {
                              if (!o.genCfg) {
                                std::cout << "Skipped due to '-gencfg=false'\n";
                                return Ok();
                              }
                              return seams.updateDbConfig(args, peer);
                            });
      !st) {
    return st;
  }

  Result<SshClientPtr> connected =
      seams.openClient(args.execUser, args.slaveIp, o.peerPass, args.slavePort);
  if (!connected) {
    std::string why = MaskPassword(connected.error().message(), {o.peerPass});
    return Fail(Error::Wrapf(connected.error(), "get Ssh Client {} fail: {}", args.slaveIp, why));
  }
  SshClient& client = **connected;
  CloseAtExit<SshClient> close_client{client};
  // The peer's database statements carry the root password on the session's
  // input, and the peer's log directory is prepared by script output: both
  // need a library connection, which the peer session lacks when it works
  // with the system's ssh.
  SshClientWrapper library_peer =
      NewSshWrapper(*connected, false, args.execUser, args.slaveIp, args.slavePort);

  std::cout << "checking and granting nimvex_ha privileges ...\n";
  std::cout.flush();
  if (Status st = seams.grantHaPrivileges(args, client); !st) return st;

  if (Status st = tasks.Run("Update replication ...",
                            [&]() -> Status {
                              // Only on the operator's word: re-pointing
                              // starts each slave at the other node's
                              // current position.
                              if (args.DataLink.empty() || o.dbPass.empty()) {
                                std::cout << "Skipped due to datalink is not set or db pass is "
                                             "not given.\n";
                                return Ok();
                              }
                              return seams.updateDbRep(args, library_peer);
                            });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("Updating HA scripts ...", [&] { return seams.updateHaScripts(args, client); });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("Upgrading HA suites ...", [&] { return seams.upgradeBinaries(args, peer); });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("Refreshing HA generated config ...",
                            [&] { return seams.refreshGeneratedConfigs(args, peer); });
      !st) {
    return st;
  }
  seams.saveInstallArgs(peer, args);
  if (Status st = tasks.Run("starting Nimvex HA service ...",
                            [&] { return peer.RunLocallyAndRemotely("systemctl", {"start", "nimvex-ha"}); });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("checking all services status ...", CheckServices); !st) return st;

  (void)peer.RunLocallyAndRemotely("sync", {});
  std::cout << "\nOK, upgrade HA completed.\n\nHints:\n"
               "- Stop server with:   pavra2 stop-node,\n"
               "- Start server with:  pavra2 start-node,\n"
               "- Get HA status with: pavra2 status\n";
  if (!IsHostSSHAvailable(args.slaveIp, args.slavePort).available) {
    std::cout << fmt::format("Please also setup SSH pubkey-login between {} and {}\n",
                             args.masterIp, args.slaveIp);
  }
  std::cout.flush();
  return initializeLoggerDir(args, library_peer);
}

}  // namespace

UpgradeHaSeams RealUpgradeHaSeams() {
  UpgradeHaSeams s;
  s.installArgs = [] { return recoverInstallArgs(); };
  s.openPeer = [](const std::string& password, const std::string& host, int port) {
    return getSshWrapper(password, host, port);
  };
  s.openClient = [](const std::string& user, const std::string& host,
                    const std::string& password, int port) {
    return getSshClient(user, host, password, port);
  };
  s.updateDbConfig = [](const InstallArgs& args, SshClientWrapper& peer) {
    return updateDbConfig(false, args, peer);
  };
  s.grantHaPrivileges = checkAndGrantHaPrivileges;
  s.updateDbRep = doUpdateDbRep;
  s.updateHaScripts = doUpdateHaScript;
  s.upgradeBinaries = doUpgradeHaSuites;
  s.refreshGeneratedConfigs = doRefreshHaGeneratedConfigs;
  s.saveInstallArgs = updateInstallArgs;
  return s;
}

Status doUpgradeHa(const UpgradeHaOptions& options, const UpgradeHaSeams& seams,
                   banner::TaskRunner& tasks) {
  Result<InstallArgs> recovered = seams.installArgs();
  if (!recovered) {
    return Fail(Error::Wrapf(recovered.error(), "{}\nplease use 'install-ha' instead.\n",
                             recovered.error()));
  }
  InstallArgs& args = *recovered;
  args.DbRootPass = options.dbPass;
  std::string ui_mode = getNimvexUiMode();
  if (Status st = CheckDataLinkOptions(options, ui_mode, args); !st) return st;
  return UpgradeHa(options, args, seams, tasks);
}

}  // namespace nvx
