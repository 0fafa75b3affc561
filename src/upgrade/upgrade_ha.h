// upgrade-ha: the HA suite of an installed pair upgraded in place from a
// new copy of the tool, run on either node. With the recorded installation
// it stops the monitor on both nodes, optionally moves replication to
// another device and rewrites my.cnf, repairs the HA admin account's
// rights, installs the new scripts and both binaries on both nodes,
// refreshes the generated service check and check block as one
// transaction, and starts the monitor again. Every check runs before the
// first change; afterwards the first failing task ends the run where it
// stands (only the configuration refresh puts its own files back).
#pragma once

#include <functional>
#include <string>

#include "banner/task_runner.h"
#include "base/error.h"
#include "peer/ssh_client.h"
#include "peer/ssh_wrapper.h"
#include "rt/install_args.h"

namespace nvx {

struct UpgradeHaOptions {
  std::string peerPass;  // -peerpass
  bool genCfg = false;   // -gencfg
  std::string dataLink;  // -datalink
  std::string dbPass;    // -dbpass
};

// What the run reaches besides commands, files and the clock: the
// recorded installation, the two connections to the peer, and the steps of
// the installation that it reuses (each tested where it is written). The
// real ones by default.
struct UpgradeHaSeams {
  std::function<Result<InstallArgs>()> installArgs;
  // The peer session for the current user (key login without a password).
  std::function<Result<SshClientWrapper>(const std::string& password, const std::string& host,
                                         int port)>
      openPeer;
  // A library connection as the execution user.
  std::function<Result<SshClientPtr>(const std::string& user, const std::string& host,
                                     const std::string& password, int port)>
      openClient;
  std::function<Status(const InstallArgs&, SshClientWrapper&)> updateDbConfig;
  std::function<Status(InstallArgs&, SshClient&)> grantHaPrivileges;
  std::function<Status(const InstallArgs&, SshClientWrapper&)> updateDbRep;
  std::function<Status(const InstallArgs&, SshClient&)> updateHaScripts;
  std::function<Status(const InstallArgs&, SshClientWrapper&)> upgradeBinaries;
  std::function<Status(const InstallArgs&, SshClientWrapper&)> refreshGeneratedConfigs;
  // Best effort: the record here and the peer's copy there.
  std::function<void(SshClientWrapper&, const InstallArgs&)> saveInstallArgs;
};
UpgradeHaSeams RealUpgradeHaSeams();

// The monitor's unit file, present on every installed node.
inline constexpr char kHaServiceUnitFile[] = "/etc/systemd/system/nimvex-ha.service";

// The whole command after its options are parsed.
Status doUpgradeHa(const UpgradeHaOptions& options, const UpgradeHaSeams& seams,
                   banner::TaskRunner& tasks);

}  // namespace nvx
