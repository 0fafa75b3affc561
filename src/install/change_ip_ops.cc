// change-ip's real operations: the installation's steps, and the two steps
// of its own that take the pair down and point both platforms at their
// local databases.
#include <fmt/format.h>

#include "base/shell.h"
#include "install/both_nodes.h"
#include "install/db_client.h"
#include "install/change_ip.h"
#include "install/firewall_setup.h"
#include "install/initial_replication.h"
#include "install/install_args_rules.h"
#include "install/install_ha.h"
#include "install/install_record_io.h"
#include "install/keepalived_setup.h"
#include "install/key_exchange.h"
#include "install/mn_config.h"
#include "install/my_cnf_setup.h"
#include "install/network_checks.h"
#include "install/precheck.h"
#include "install/replication_accounts.h"
#include "install/restrict_connection.h"
#include "install/slave_status.h"
#include "peer/ssh_session.h"
#include "scripts/deploy.h"
#include "utils/command.h"
#include "utils/mn_interaction.h"
#include "utils/nimvex_ctl.h"
#include "utils/ssh_probe.h"

namespace nvx {
namespace {

// Loopback keeps each node on its own database whatever happens to the node addresses and the VIP,
// which goes away once stopPairForChangeIp has stopped keepalived. Both settings written by
// useLocalDatabaseOnBothNodes take this same value.
constexpr char kLocalDbUrl[] = "jdbc:mysql://127.0.0.1:3306";
// The server's answer to a login with a wrong password.
constexpr char kAccessDenied[] = "ERROR 1045";

// True only for a failed run whose output or error message carries the marker; both are searched.
// A run that failed for another reason, such as a server that is down, gives false, so false does
// not mean that the login worked.
bool LoginRefused(const SqlRun& run) {
  if (!run.error) return false;
  return run.output.find(kAccessDenied) != std::string::npos ||
         run.error->message().find(kAccessDenied) != std::string::npos;
}

// Success passes through untouched. A failure gets the context in front of its own text, for
// example "stop nimvex-server failed: " followed by the cause.
Status Wrapped(Status st, std::string_view context) {
  if (st) return st;
  return Fail(Error::Wrapf(st.error(), "{}: {}", context, st.error()));
}

}  // namespace

// Takes down the monitor and keepalived first, then the management nodes. The first command's
// result is dropped and its parts are joined by semicolons, so a unit that is already stopped or
// disabled does not hold up the rest, and the step can run again after an interrupted change.
Status stopPairForChangeIp(SshClient& client) {
  (void)RunOnBothNodes(client,
                       "systemctl stop nimvex-ha; systemctl disable nimvex-ha; "
                       "systemctl stop keepalived");
  // This is the only result the caller sees: a failure here fails the whole step, with the units
  // above already told to stop.
  return Wrapped(RunOnBothNodes(client, std::string(kNimvexCtl) + " stop"),
                 "stop nimvex-server failed");
}

// Fails only when a server rejects the password, first here and then on the peer, which is not
// asked once this node has refused. A database that cannot be reached counts as Ok, so callers
// must not take Ok as proof that either database is up.
Status checkDbRootLogin(const std::string& password, SshClient& client) {
  const DbLogin root{"root", password};
  SqlRun here = RunLocalSql(root, "SELECT 1;");
  if (LoginRefused(here)) {
    return Failf("database root login refused here: {}", SqlFailureText(here, {password}));
  }
  SqlRun there = RunPeerSql(client, root, "SELECT 1;");
  if (LoginRefused(there)) {
    return Failf("database root login refused on the peer: {}", SqlFailureText(there, {password}));
  }
  return Ok();
}

// Sets DB.url on both nodes, then the UI's database URL. A failure in the second part leaves
// DB.url already switched; repeating the step is harmless because both parts write a fixed value.
Status useLocalDatabaseOnBothNodes(SshClient& client, SshClientWrapper& peer) {
  if (Status s = RunOnBothNodes(client, std::string(kNimvexCtl) + " configure " +
                                            ShellQuote(std::string("DB.url=") + kLocalDbUrl));
      !s) {
    return Wrapped(s, "configure DB.url failed");
  }
  return Wrapped(peer.RunLocallyAndRemotely(kNimvexCtl, {"config_ui", "--db-url", kLocalDbUrl}),
                 "configure nimvex.ui dburl failed");
}

// Only binds the operations: nothing runs until a member is called, and the order of the steps is
// the caller's. The outer lambdas capture nothing, so the returned object depends on no local
// state.
ChangeIpOps RealChangeIpOps() {
  ChangeIpOps ops;
  ops.recover = [] { return recoverInstallArgs(); };
  ops.readConfig = [](const std::string& path) { return readChangeIpConfig(path); };
  ops.setMasterIpAddr = [](InstallArgs& args) { return setMasterIpAddr(args); };
  ops.connect = [](const std::string& login) { return GetSshClient(login); };
  ops.checkGatewayBridge = [](InstallArgs& args, SshClient& client) {
    return checkGatewayBridge(args, client);
  };
  ops.checkCidr = [](InstallArgs& args) { return checkCidr(args); };
  ops.checkDbRoot = [](const std::string& password, SshClient& client) {
    return checkDbRootLogin(password, client);
  };
  ops.storedManagementIp = [] { return GetPropertyValue("management.server.ip"); };
  ops.configureMnServerHere = [](const std::string& ip) {
    return RunCmd(getMnServerConfig(ip), {});
  };
  ops.configureMnServerOnPeer = [](SshClient& client, const std::string& ip) {
    return RunSshScript(client, getMnServerConfig(ip));
  };
  ops.stopPair = [](SshClient& client) { return stopPairForChangeIp(client); };
  ops.useLocalDatabase = [](SshClient& client, SshClientWrapper& peer) {
    return useLocalDatabaseOnBothNodes(client, peer);
  };
  // The names cross over here: lifting calls a function named restore, while restoreRestriction
  // below calls one named check.
  ops.liftRestriction = [](const InstallArgs& args, SshClient& client) {
    return restoreMysqlRestrictConnection(args, client);
  };
  ops.updateDbConfig = [](const InstallArgs& args, SshClientWrapper& peer) {
    return updateDbConfig(true, args, peer);
  };
  ops.createRepUser = [](const InstallArgs& args, SshClient& client) {
    return createRepUser(args, client);
  };
  ops.updateIptables = [](const InstallArgs& args, SshClient& client) {
    return updateIptables(args, client);
  };
  // No backup path: the master's dump is kept under the local backup
  // directory and its path printed (doInitialRep).
  ops.initialRep = [](const InstallArgs& args, SshClient& client) {
    return doInitialRep(args, client);
  };
  // The wait is shared with waitLocalSlave; only the status reader passed in differs. That reader
  // holds references to args and client, so it is valid only during this call.
  ops.waitPeerSlave = [](const InstallArgs& args, SshClient& client) {
    return waitSlaveStatus(args, [&] { return getRemoteSlaveStatus(args, client); });
  };
  // Two waits in sequence: if waitLocalStatus fails, its error is returned and the local replica's
  // status is never read.
  ops.waitLocalSlave = [](const InstallArgs& args, SshClient& client) {
    if (Status s = waitLocalStatus(args, client); !s) return s;
    return waitSlaveStatus(args, [&] { return getLocalSlaveStatus(args); });
  };
  ops.setupKeepalived = [](const InstallArgs& args, SshClientWrapper& peer) {
    return doSetupKeepalived(args, true, peer);
  };
  // Best effort: a node that fails to flush its file data to disk does not stop the change.
  ops.syncBoth = [](SshClient& client) { (void)RunOnBothNodes(client, "sync"); };
  ops.checkSlaveVip = [](const InstallArgs& args, SshClient& client) {
    return checkSlaveVirtualIp(args, client);
  };
  ops.configureServers = [](const InstallArgs& args, SshClient& client) {
    return doConfigNimvexProp(args, client);
  };
  // Reduces the probe to yes or no, so the reason for a failed login is not passed on.
  ops.keyLoginWorks = [](const InstallArgs& args) {
    return IsUserHostSSHAvailable(args.execUser, args.slaveIp, args.slavePort).available;
  };
  ops.copyKeys = [](const InstallArgs& args, SshClient& client) {
    return doSshCopyId(args, client);
  };
  ops.updateHaScripts = [](const InstallArgs& args, SshClient& client) {
    return doUpdateHaScript(args, client);
  };
  ops.startHaService = [](const InstallArgs& args, SshClient& client) {
    return doStartNimvexHaService(args, client);
  };
  ops.saveRecord = [](SshClient& client, const InstallArgs& args) {
    saveInstallArgs(client, args);
  };
  ops.restoreRestriction = [](const InstallArgs& args) {
    return checkMysqlRestrictConnection(args);
  };
  ops.waitUp = [] { return waitNimvexUp(); };
  return ops;
}

}  // namespace nvx
