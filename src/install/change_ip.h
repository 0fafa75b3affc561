// change-ip: re-addresses an installed pair from the node that becomes its
// master. The installed state (the install record) with the operator's
// changes is checked whole first: the address families, the dual-stack
// rules, the new addresses on both nodes and their gateways. Only then is
// anything changed: the platform's address properties, then the pair goes
// down (monitor, keepalived and management nodes stopped) and replication,
// the firewall, keepalived, the platform's configuration and the suite's
// scripts are rebuilt as an installation builds them, the pair started
// again and the record rewritten last.
//
// A run that ends after the pair went down leaves the record as it was, so
// the same command run again starts from the same installed state and goes
// through every step again; each step after the checks rewrites what it
// owns whole and may run any number of times.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "banner/task_runner.h"
#include "base/error.h"
#include "install/change_ip_args.h"
#include "install/change_ip_family.h"
#include "install/install_args_input.h"
#include "peer/ssh_client.h"
#include "peer/ssh_wrapper.h"
#include "rt/install_args.h"

namespace nvx {

// What the operator asked for.
struct ChangeIpRequest {
  ChangeIpFlagValues values;  // the flag form's values
  std::string config;         // -config, empty for the flag form
  int timeout = 600;          // -timeout: seconds for each replication wait
  FamilyChangeConsent consent;
};

// Everything the run does outside its own memory; RealChangeIpOps() has the
// real operations. Tests replace members.
struct ChangeIpOps {
  // The checks; none of them changes a node.
  std::function<Result<InstallArgs>()> recover;
  std::function<Result<VisibleInstallArgs>(const std::string& path)> readConfig;
  std::function<Status(InstallArgs&)> setMasterIpAddr;
  std::function<Result<SshClientPtr>(const std::string& login)> connect;
  std::function<Status(InstallArgs&, SshClient&)> checkGatewayBridge;
  std::function<Status(InstallArgs&)> checkCidr;
  // The database root password logs in on both nodes (checkDbRootLogin).
  std::function<Status(const std::string& password, SshClient&)> checkDbRoot;
  // This node's stored management.server.ip.
  std::function<Result<std::string>()> storedManagementIp;

  // The platform's address properties of one node (getMnServerConfig).
  std::function<Status(const std::string& ip)> configureMnServerHere;
  std::function<Status(SshClient&, const std::string& ip)> configureMnServerOnPeer;

  // From here the pair is down.
  std::function<Status(SshClient&)> stopPair;
  std::function<Status(SshClient&, SshClientWrapper&)> useLocalDatabase;
  std::function<Status(const InstallArgs&, SshClient&)> liftRestriction;
  std::function<Status(const InstallArgs&, SshClientWrapper&)> updateDbConfig;
  std::function<Status(const InstallArgs&, SshClient&)> createRepUser;
  std::function<Status(const InstallArgs&, SshClient&)> updateIptables;
  std::function<Status(const InstallArgs&, SshClient&)> initialRep;
  std::function<Status(const InstallArgs&, SshClient&)> waitPeerSlave;
  std::function<Status(const InstallArgs&, SshClient&)> waitLocalSlave;
  std::function<Status(const InstallArgs&, SshClientWrapper&)> setupKeepalived;
  // Flushes the file-system buffers of both nodes; best effort.
  std::function<void(SshClient&)> syncBoth;
  std::function<Status(const InstallArgs&, SshClient&)> checkSlaveVip;
  std::function<Status(const InstallArgs&, SshClient&)> configureServers;
  // Whether the execution user logs in to the peer by key already.
  std::function<bool(const InstallArgs&)> keyLoginWorks;
  std::function<Status(const InstallArgs&, SshClient&)> copyKeys;
  std::function<Status(const InstallArgs&, SshClient&)> updateHaScripts;
  std::function<Status(const InstallArgs&, SshClient&)> startHaService;
  // The pair is up again.
  std::function<void(SshClient&, const InstallArgs&)> saveRecord;
  std::function<Status(const InstallArgs&)> restoreRestriction;
  std::function<Status()> waitUp;
};
ChangeIpOps RealChangeIpOps();

// The whole command after its flags were parsed. Progress goes through
// `tasks`; the risk text of a family switch and the notes that do not end
// the command go to `err`, the final texts to `out`. A failure once the
// pair is down is followed on `err` by a note that the pair stays down and
// that the same command run again completes the change.
Status doChangeIp(const ChangeIpRequest& request, banner::TaskRunner& tasks,
                  const ChangeIpOps& ops, std::ostream& out, std::ostream& err);

// The installed management addresses: the node and peer addresses of the
// installed primary family, else the top-level ones.
struct ManagementIps {
  std::string master;
  std::string peer;
};
ManagementIps installedManagementIps(const InstallArgs& installed);

// Whether this node's stored management.server.ip names `ip`. The stored
// value is read by a pattern that also matches the per-family keys, so it
// may come as several lines: any of them may name it.
bool storedManagementIpIs(const std::string& stored, const std::string& ip);

// Step 10's and 11's work on both nodes: the monitor stopped and disabled,
// keepalived stopped (all three best effort), then the platform stopped
// ("stop nimvex-server failed: CAUSE"). Then both management nodes and UIs
// pointed at their own local database ("configure DB.url failed: CAUSE",
// "configure nimvex.ui dburl failed: CAUSE").
Status stopPairForChangeIp(SshClient& client);
// A check before anything changes: the database root password is refused
// by neither server ("database root login refused here: ...", "database
// root login refused on the peer: ..."). A server that does not answer is
// passed over: the rebuild restarts both, and a run that ended while one
// was restarting must be able to run again.
Status checkDbRootLogin(const std::string& password, SshClient& client);
Status useLocalDatabaseOnBothNodes(SshClient& client, SshClientWrapper& peer);

}  // namespace nvx
