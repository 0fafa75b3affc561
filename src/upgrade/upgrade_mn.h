// upgrade-mn: the platform's management node upgraded on both nodes of a
// healthy pair with one installer. The pair is checked, the installer
// copied to the peer and (installer.bin) prechecked on both nodes; after
// the operator's yes both management nodes stop, work on their local
// database, are upgraded one after the other, are pointed back at the VIP
// and start again. Nothing is rolled back: a failure after the stop leaves
// both nodes stopped on their local databases for the operator.
//
// Every progress line goes to standard output and, as "[Info]:LINE", to
// the diagnostic log (which the command points at its log file).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "peer/ssh_wrapper.h"
#include "rt/ha_status.h"
#include "rt/install_args.h"
#include "rt/node_info.h"

namespace nvx {

struct UpgradeMnOptions {
  std::string installer;  // installer.bin or an ISO image
  std::string peerPass;   // -peerpass
  bool yes = false;       // -yes
  bool force = false;     // -force: accepted; the installer always gets -F
  bool skipPjnum = false;  // -skip-pjnum
  bool grayscale = false;  // -grayscale (installer.bin only)
  std::string dbRootPw;    // -db-root-pw
};

// The installer's precheck time limit on each node.
inline constexpr int kInstallerPrecheckSeconds = 600;

// What upgrade-mn reaches besides commands here and on the peer.
struct UpgradeMnSeams {
  std::function<Result<InstallArgs>()> installArgs;
  std::function<Result<NodeInfo>()> nodeInfo;
  std::function<Result<HaStatus>()> haStatus;
  std::function<Result<SshClientWrapper>(const std::string& password, const std::string& host,
                                         int port)>
      connect;
  // Both management nodes stopped (the VIP-holder requirement waived).
  std::function<Status(const NodeInfo& facts)> checkStopped;
  // The platform configuration command that points a node at the VIP for
  // the management node and the database.
  std::function<std::string(const std::string& vip)> vipConfigCommand;
  // The web UI's settings, its database through the VIP, on both nodes.
  std::function<Status(const InstallArgs& args, SshClientWrapper& peer)> configUi;
  // The operator's answer to the start question.
  std::function<bool(const std::string& prompt)> confirm;
};

// The whole command after its options are read; a failure is also logged
// as "[Error]:TEXT".
Status upgradeMn(const UpgradeMnOptions& options, const UpgradeMnSeams& seams);

// Prints the line and logs it as "[Info]:LINE".
void InfoLine(const std::string& line);
// Logs "[Error]:TEXT" and hands the error back.
Status LogFailure(Status status);

}  // namespace nvx
