/*
 * Chains the single deploy steps of both nodes into the install, update and upgrade sequences.
 * Each step is a lambda over the caller's arguments; the first failing Status ends the sequence
 * and goes to the caller unchanged. Nothing here undoes the steps that ran before the failure.
 */
#include <functional>
#include <initializer_list>

#include "scripts/deploy.h"

namespace nvx {
namespace {

using Step = std::function<Status()>;

// Runs the steps in order and stops at the first error.
Status RunSteps(std::initializer_list<Step> steps) {
  for (const Step& step : steps) {
    if (Status st = step(); !st) return st;
  }
  return Ok();
}

}  // namespace

Status doInstallLocalScripts(const InstallArgs& args) {
  // The lambdas capture by reference, which holds because RunSteps() calls them before this
  // function returns.
  return RunSteps({
      [&] { return doUpdateLocalHAStatusScripts(args); },
      [&] { return doDeployLocalNimvexHamon(args); },
      [&] { return doDeployLocalPavra2(args); },
      [&] { return doUpdateLocalHAMonitorConfig(args); },
      [&] { return doUpdateLocalVimpeerScripts(args); },
      [&] { return doUpdateLocalMysqlStatusScripts(args); },
      [&] { return doUpdateLocalMysqlBinLogRefreshScripts(args); },
  });
}

Status doInstallRemoteScripts(const InstallArgs& args, SshClient& client) {
  return RunSteps({
      [&] { return doUpdateRemoteHAStatusScripts(args, client); },
      [&] { return doDeployRemoteNimvexHamon(args, client); },
      [&] { return doDeployRemotePavra2(args, client); },
      [&] { return doUpdateRemoteHAMonitorConfig(args, client); },
      [&] { return doUpdateRemoteVimpeerScript(args, client); },
      [&] { return doUpdateRemoteMysqlStatusScript(args, client); },
      [&] { return doUpdateRemoteMysqlBinLogRefreshScript(args, client); },
  });
}

// Nests the two sequences: an error on this node ends the run before the peer is touched.
Status doInstallHaScript(const InstallArgs& args, SshClient& client) {
  return RunSteps({
      [&] { return doInstallLocalScripts(args); },
      [&] { return doInstallRemoteScripts(args, client); },
  });
}

// Leaves out the four binary steps of the installation, so only generated scripts and the
// monitor's unit are rewritten, again this node first.
Status doUpdateHaScript(const InstallArgs& args, SshClient& client) {
  return RunSteps({
      [&] { return doUpdateLocalHAStatusScripts(args); },
      [&] { return doUpdateLocalHAMonitorConfig(args); },
      [&] { return doUpdateLocalVimpeerScripts(args); },
      [&] { return doUpdateLocalMysqlStatusScripts(args); },
      [&] { return doUpdateLocalMysqlBinLogRefreshScripts(args); },
      [&] { return doUpdateRemoteHAStatusScripts(args, client); },
      [&] { return doUpdateRemoteHAMonitorConfig(args, client); },
      [&] { return doUpdateRemoteVimpeerScript(args, client); },
      [&] { return doUpdateRemoteMysqlStatusScript(args, client); },
      [&] { return doUpdateRemoteMysqlBinLogRefreshScript(args, client); },
  });
}

// The counterpart of doUpdateHaScript(): replaces the binaries and leaves generated files alone.
// The peer steps take the wrapper instead of a plain client.
Status doUpgradeHaSuites(const InstallArgs& args, SshClientWrapper& peer) {
  return RunSteps({
      [&] { return doDeployLocalNimvexHamon(args); },
      [&] { return doDeployLocalPavra2(args); },
      [&] { return doUpgradeRemoteNimvexHamon(args, peer); },
      [&] { return doUpgradeRemotePavra2(args, peer); },
  });
}

}  // namespace nvx
