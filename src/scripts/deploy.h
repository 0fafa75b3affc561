// Installing the HA suite on both nodes from the node where the tool runs:
// the status and database scripts, vimpeer, the monitor's unit and the two
// binaries, each written here and, with the roles swapped, on the peer.
// Every step returns its first error with its context; the sequences stop
// at the first error and leave what was written in place.
#pragma once

#include "base/error.h"
#include "peer/ssh_client.h"
#include "peer/ssh_wrapper.h"
#include "rt/install_args.h"

namespace nvx {

// This node.
Status doUpdateLocalHAStatusScripts(const InstallArgs& args);
Status doDeployLocalNimvexHamon(const InstallArgs& args);
Status doDeployLocalPavra2(const InstallArgs& args);
Status doUpdateLocalHAMonitorConfig(const InstallArgs& args);
Status doUpdateLocalVimpeerScripts(const InstallArgs& args);
Status doUpdateLocalMysqlStatusScripts(const InstallArgs& args);
Status doUpdateLocalMysqlBinLogRefreshScripts(const InstallArgs& args);

// The peer, over the SSH connection.
Status doUpdateRemoteHAStatusScripts(const InstallArgs& args, SshClient& client);
Status doDeployRemoteNimvexHamon(const InstallArgs& args, SshClient& client);
Status doDeployRemotePavra2(const InstallArgs& args, SshClient& client);
Status doUpdateRemoteHAMonitorConfig(const InstallArgs& args, SshClient& client);
Status doUpdateRemoteVimpeerScript(const InstallArgs& args, SshClient& client);
Status doUpdateRemoteMysqlStatusScript(const InstallArgs& args, SshClient& client);
Status doUpdateRemoteMysqlBinLogRefreshScript(const InstallArgs& args, SshClient& client);

// The peer's binaries during an upgrade, through the peer session.
Status doUpgradeRemoteNimvexHamon(const InstallArgs& args, SshClientWrapper& peer);
Status doUpgradeRemotePavra2(const InstallArgs& args, SshClientWrapper& peer);

// The seven local steps, in the order above.
Status doInstallLocalScripts(const InstallArgs& args);
// The seven peer steps, in the order above.
Status doInstallRemoteScripts(const InstallArgs& args, SshClient& client);
// Both, this node first (install-ha).
Status doInstallHaScript(const InstallArgs& args, SshClient& client);
// The five generated items (status script, unit, vimpeer, database status
// script, binary-log script) here, then on the peer; binaries untouched.
Status doUpdateHaScript(const InstallArgs& args, SshClient& client);
// Both binaries here, then on the peer.
Status doUpgradeHaSuites(const InstallArgs& args, SshClientWrapper& peer);

// Orders the platform's unit after keepalived, here and on the peer, both
// from this node's copy.
Status doUpdateNimvexSystemctl(const InstallArgs& args, SshClient& client);

}  // namespace nvx
