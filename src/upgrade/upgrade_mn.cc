/*
 * Takes a pair of management nodes from first checks to restart as a chain of steps, where a
 * failed step ends the run. UpgradeMnSteps checks this node and the pair, connects to the peer,
 * copies the installer and asks the operator; UpgradeBothNodes then stops, reconfigures, upgrades
 * and starts the nodes. The order carries the meaning: until UpgradeBothNodes is entered both
 * nodes keep running, and from its first command on a failure returns without undoing the earlier
 * steps. What differs by installer kind hangs on the iso flag, and upgradeMn sends the final
 * status through LogFailure.
 */
#include "upgrade/upgrade_mn.h"

#include <fmt/format.h>

#include <chrono>
#include <sstream>

#include "base/exit_request.h"
#include "base/logger.h"
#include "base/paths.h"
#include "base/shell.h"
#include "base/system.h"
#include "peer/console.h"
#include "rt/report_text.h"
#include "scripts/systemctl_script.h"
#include "upgrade/precheck_run.h"
#include "upgrade/upgrade_mn_installer.h"
#include "utils/command.h"
#include "utils/nimvex_ctl.h"

namespace nvx {
namespace {

// The same text is right on both nodes, because loopback leads each of them to its own database.
constexpr char kLocalDbUrl[] = "jdbc:mysql://127.0.0.1:3306";

// Blanks alone separate words and quotes get no meaning: 'DB.url=x' stays one word with its quote
// characters, for the shell that later runs the command to take off.
std::vector<std::string> SplitBlanks(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Success passes through; an error keeps its cause and gains the step in front, as in "upgrade
// local MN failed: exit status 1".
Status WrapStep(Status st, std::string_view context) {
  if (st) return st;
  return Fail(Error::Wrapf(st.error(), "{}: {}", context, st.error()));
}

// Step 8: both nodes' precheck and the gate over them.
Status PrecheckGateStep(SshClientWrapper& peer, const std::string& installer,
                        const NodeInfo& facts) {
  InfoLine("Running installer precheck on both nodes ...");
  Result<PrecheckResult> local =
      RunPrecheck(std::chrono::seconds(kInstallerPrecheckSeconds), installer);
  // An error here means the precheck could not be run. One that ran and found a problem arrives as
  // a result and is judged by the gate below.
  if (!local) {
    return Fail(Error::Wrapf(local.error(), "run local installer precheck failed: {}",
                             local.error()));
  }
  Result<PrecheckResult> remote = RunRemotePrecheck(peer, installer, kInstallerPrecheckSeconds);
  if (!remote) {
    return Fail(Error::Wrapf(remote.error(), "run remote installer precheck failed: {}",
                             remote.error()));
  }
  PrecheckGate gate = DecidePrecheckGate(*local, *remote);
  // Logged before the decision is acted on, so a refusal leaves both statuses in the log too.
  LogPrint(PrecheckGateLogLine(gate));
  if (!gate.CanContinue) {
    return Fail(Error(formatPrecheckGateFailure(facts.LocalIp, facts.PeerIp, gate)));
  }
  if (PrecheckUnsupportedOnEitherNode(gate)) {
    LogPrint(
        "[Warn]: installer does not support --precheck on at least one node; continue upgrading "
        "without precheck on that node");
  }
  return Ok();
}

// Steps 10 to 18, from the stop of both nodes to their start.
Status UpgradeBothNodes(const UpgradeMnOptions& o, const UpgradeMnSeams& seams,
                        const InstallArgs& args, const NodeInfo& facts,
                        const UpgradeInstaller& installer, SshClientWrapper& peer) {
  InfoLine("Stopping HA service on both nodes ...");
  // A failed local stop returns before the peer is touched.
  if (Status st = RunCmd(paths::kInstalledTool, {"stop-node"}); !st) {
    return WrapStep(st, "stop local mn");
  }
  SshOutput stopped =
      peer.GetOutputWithSudo(fmt::format("{} stop-node", paths::kInstalledTool), true, true);
  if (stopped.error) return WrapStep(Fail(*stopped.error), "stop remote mn");
  // Neither node's database settings change until this check accepts the stop.
  if (Status st = seams.checkStopped(facts); !st) return WrapStep(st, "check stopped MN status");

  // The management node and its web UI hold separate database URLs, so both are moved to loopback
  // before an installer runs.
  if (Status st = peer.RunLocallyAndRemotely(
          kNimvexCtl, {"configure", fmt::format("DB.url={}", kLocalDbUrl)});
      !st) {
    return WrapStep(st, "configure DB.url failed");
  }
  if (Status st = peer.RunLocallyAndRemotely(kNimvexCtl, {"config_ui", "--db-url", kLocalDbUrl});
      !st) {
    return WrapStep(st, "configure nimvex.ui dburl failed");
  }

  if (installer.iso) {
    InfoLine("Check whether the upgrade conditions are met on both nodes ...");
    InfoLine("Check local MN ...");
    // The path goes out as a bare argument here, while the peer's command below is one line of
    // shell text and needs it quoted.
    if (Status st = RunOnTerminal({"sudo", "bash", kIsoCheckScript, o.installer}); !st) {
      return WrapStep(st, "Check local MN failed");
    }
    InfoLine("Check remote MN ...");
    SshOutput checked = peer.GetOutputWithSudo(
        fmt::format("sudo bash {} {}", kIsoCheckScript, ShellQuote(o.installer)), true, true);
    if (checked.error) return WrapStep(Fail(*checked.error), "Check remote MN failed");
  }

  // The local node goes first: if it fails, the peer's upgrade command is not even built.
  if (Status st = RunLocalUpgrade(LocalUpgradeCommand(installer, facts.LocalIp)); !st) {
    return WrapStep(st, "upgrade local MN failed");
  }

  InfoLine("Preparing upgrading remote MN ...");
  InstallerCommand remote = RemoteUpgradeCommand(installer, facts.PeerIp);
  // Display masks the password; the words themselves contain it and must not be logged.
  LogPrint(fmt::format("[Info]: Upgrade remote command: {}\n", remote.Display()));
  InfoLine("Upgrading remote MN ...");
  if (Status st = RunRemoteUpgrade(peer, remote); !st) return st;

  std::vector<std::string> vip_config = SplitBlanks(seams.vipConfigCommand(facts.VirtualIp));
  // Needed before the next statement, which takes element 0 and begins the arguments at element 1.
  if (vip_config.empty()) return Failf("restore DB.url failed: empty configuration command");
  if (Status st = peer.RunLocallyAndRemotely(
          vip_config[0], {vip_config.begin() + 1, vip_config.end()});
      !st) {
    return WrapStep(st, "restore DB.url failed");
  }
  if (Status st = seams.configUi(args, peer); !st) {
    return WrapStep(st, "restore nimvex.ui dburl failed");
  }
  (void)peer.RunLocallyAndRemotely("sync", {});

  InfoLine("Upgrade completed. Starting MN on both nodes...");
  // The start decides the command's result; the line above is printed before that is known.
  return peer.RunLocallyAndRemotely(paths::kInstalledTool, {"start-node"});
}

Status UpgradeMnSteps(const UpgradeMnOptions& o, const UpgradeMnSeams& seams) {
  if (!sys().fs->Exists(kHaMonitorUnitPath)) {
    return Failf("Not in HA environment (no HA service found). Quit.");
  }
  Result<bool> iso = installerIsIso(o.installer);
  if (!iso) return Fail(iso.error());
  // Refused before the image is mounted, so nothing has to be cleaned up.
  if (*iso && o.grayscale) {
    return Failf("{} is iso, 'grayscale' is not supported. Quit.", o.installer);
  }
  if (*iso) {
    // The scripts land in the current directory, and later steps name them by relative path, so
    // the directory must not change during the run.
    if (Status st = extractUpgradeScript(o.installer); !st) return st;
  }

  Result<InstallArgs> args = seams.installArgs();
  if (!args) return Fail(Error::Wrapf(args.error(), "retrieve install info: {}", args.error()));
  Result<NodeInfo> facts = seams.nodeInfo();
  if (!facts) {
    return Fail(Error::Wrapf(facts.error(), "parse keepalived.conf: {}", facts.error()));
  }
  // The SSH port comes from the install arguments. It must be set before the connection is made
  // and before facts reach checkStopped.
  facts->PeerPort = args->slavePort;

  InfoLine(fmt::format(
      "Node information:\n  local Ip: {}\n   peer Ip: {}\n  peer SSH: {}\nvirtual Ip: {}\n",
      facts->LocalIp, facts->PeerIp, facts->PeerPort, facts->VirtualIp));

  Result<HaStatus> status = seams.haStatus();
  if (!status) return Fail(status.error());
  if (!status->Ok()) return Failf("Sanity check failed, please check 'pavra2 status'.");

  Result<SshClientWrapper> connected = seams.connect(o.peerPass, facts->PeerIp, facts->PeerPort);
  if (!connected) return Fail(connected.error());
  SshClientWrapper& peer = *connected;
  // Declared after the connection, so it is destroyed first and closes a wrapper that still
  // exists, on each return below.
  struct CloseAtEnd {
    SshClientWrapper& peer;
    ~CloseAtEnd() { (void)peer.Close(); }
  } close_at_end{peer};

  // The path is the same on both nodes because the peer's upgrade command names it unchanged.
  if (Status st = peer.ScpToPeer(o.installer, o.installer); !st) return st;
  if (*iso) {
    if (Status st = peer.ScpToPeer(kIsoUpgradeScript, kIsoUpgradeScript); !st) return st;
    if (Status st = peer.ScpToPeer(kIsoCheckScript, kIsoCheckScript); !st) return st;
  } else {
    if (Status st = PrecheckGateStep(peer, o.installer, *facts); !st) return st;
  }

  // With -yes the question is not asked. A no ends in success, and the files already copied stay
  // on the peer.
  if (!o.yes && !seams.confirm("\nWARNING: start upgrade? [yes/No]: ")) {
    InfoLine("Cancelled.");
    return Ok();
  }

  UpgradeInstaller installer;
  installer.path = o.installer;
  installer.iso = *iso;
  installer.skipPjnum = o.skipPjnum;
  installer.grayscale = o.grayscale;
  // A password of blanks only becomes empty, which means no -P at all.
  installer.password = std::string(TrimBlanks(o.dbRootPw));
  return UpgradeBothNodes(o, seams, *args, *facts, installer, peer);
}

}  // namespace

void InfoLine(const std::string& line) {
  WriteStdout(line + "\n");
  LogPrint("[Info]:" + line);
}

// An error that carries a requested exit status is left out of the log; the status is handed back
// unchanged either way.
Status LogFailure(Status status) {
  if (!status && !RequestedExitStatus(status.error())) {
    LogPrint(fmt::format("[Error]:{}\n", status.error().message()));
  }
  return status;
}

Status upgradeMn(const UpgradeMnOptions& options, const UpgradeMnSeams& seams) {
  return LogFailure(UpgradeMnSteps(options, seams));
}

}  // namespace nvx
