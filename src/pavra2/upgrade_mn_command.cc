// upgrade-mn: options, the log file and the real seams around the flow.
#include "pavra2/upgrade_mn_command.h"

#include "base/logger.h"
#include "base/paths.h"
#include "base/quote.h"
#include "dbsync/mn_check.h"
#include "install/install_record_io.h"
#include "install/mn_config.h"
#include "pavra2/command_flags.h"
#include "pavra2/handlers.h"
#include "peer/peer_connect.h"
#include "utils/prompt.h"

namespace nvx::pavra2 {

// Binds the steps of the upgrade that reach outside the flow to their real functions.
// RunUpgradeMnCommand takes the set as a parameter, so the same flow can run with other functions
// in their place.
UpgradeMnSeams RealUpgradeMnSeams() {
  UpgradeMnSeams s;
  s.installArgs = [] { return recoverInstallArgs(); };
  s.nodeInfo = [] { return GetNodeInfo(); };
  s.haStatus = [] { return GetHaStatus(); };
  s.connect = [](const std::string& password, const std::string& host, int port) {
    return getSshWrapper(password, host, port);
  };
  s.checkStopped = [](const NodeInfo& facts) { return CheckMnStatus(true, facts); };
  s.vipConfigCommand = [](const std::string& vip) {
    return getNimvexConfigWithVip6AndDbVip(vip, "", vip, "");
  };
  s.configUi = [](const InstallArgs& args, SshClientWrapper& peer) {
    return doConfigNimvexUi(args, peer);
  };
  s.confirm = [](const std::string& prompt) { return YesOrNo(prompt, false); };
  return s;
}

// The logger is set up before the options are parsed, so that a parse error or a wrong argument
// count can already go through LogFailure. If the logger itself cannot be set up, the command ends
// there and the upgrade is not tried.
Status RunUpgradeMnCommand(GlobalOpt& opt, const std::vector<std::string>& args,
                           const std::string& log_path, const UpgradeMnSeams& seams) {
  Result<std::function<void()>> restore = InitializeAndConfigureLogger(log_path);
  if (!restore) return Fail(restore.error());
  // Calls restore on each way out, early returns included. It is created after the check above, so
  // there is a function to call. A copy of this object would call restore a second time.
  struct RestoreLog {
    std::function<void()> restore;
    ~RestoreLog() { restore(); }
  } restore_log{*restore};

  cli::FlagSet flags = NewCommandFlags(opt, "upgrade-mn");
  UpgradeMnOptions o;
  std::string* peer_pass = flags.String("peerpass", "", "SSH password for peer node");
  bool* force = flags.Bool("force", false, "do force upgrade");
  bool* yes = flags.Bool("yes", false, "Assumes 'yes' for all prompts");
  bool* skip_pjnum = flags.Bool("skip-pjnum", false, "Ignore customized version checking.");
  bool* grayscale = flags.Bool(
      "grayscale", false, "Upgrade MN and database using grayscale, Only supports installer.bin");
  std::string* db_root_pw = flags.String("db-root-pw", "", "MySQL/Mariadb root password");
  if (Status parsed = flags.Parse(args); !parsed) return LogFailure(parsed);
  if (flags.NArg() == 0) return LogFailure(Failf("missing args for 'upgrade-mn'"));
  if (flags.NArg() > 1) {
    // The first argument is the installer, so the message lists those from the second on: "a.bin b
    // c" reports b and c. The count is above 1 here, so begin() + 1 is in range.
    std::vector<std::string> extra(flags.Args().begin() + 1, flags.Args().end());
    return LogFailure(Failf("too many args for 'upgrade-mn': {}", QuoteList(extra)));
  }
  // The flag pointers hold just their defaults until Parse has succeeded, so the options are
  // filled here and not where the flags are declared.
  o.installer = flags.Arg(0);
  o.peerPass = *peer_pass;
  o.force = *force;
  o.yes = *yes;
  o.skipPjnum = *skip_pjnum;
  o.grayscale = *grayscale;
  o.dbRootPw = *db_root_pw;
  return upgradeMn(o, seams);
}

// Supplies the tool's log path and the real seams; the rest is left to RunUpgradeMnCommand.
Status doUpgradeMn(GlobalOpt& opt, const std::vector<std::string>& args) {
  return RunUpgradeMnCommand(opt, args, paths::kToolLog, RealUpgradeMnSeams());
}

}  // namespace nvx::pavra2
