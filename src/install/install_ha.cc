/*
 * Installs the HA pair from this node, driving the peer over one SSH connection. Local checks come
 * first, then the preparation that settles addresses and networks in args and backs up the peer's
 * database, then the confirmation, and last a fixed sequence of tasks that stops at the first
 * failure other than in key login or the final wait. The same InstallArgs record runs through all
 * of it: early steps fill in masterIp, slaveIp, the families and the backup path, and later ones
 * rely on them, so the order matters. Remote work goes through the client or through a wrapper
 * built on it once slaveIp is known.
 */
#include "install/install_ha.h"

#include <fmt/format.h>

#include <chrono>
#include <iostream>

#include "base/paths.h"
#include "base/shell.h"
#include "base/system.h"
#include "install/both_nodes.h"
#include "install/firewall_commands.h"
#include "install/firewall_setup.h"
#include "install/initial_replication.h"
#include "install/install_args_rules.h"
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
#include "install/ssh_agent_hint.h"
#include "peer/peer_connect.h"
#include "peer/ssh_address.h"
#include "peer/ssh_session.h"
#include "rt/db_backup.h"
#include "scripts/deploy.h"
#include "utils/command.h"
#include "utils/file_ops.h"
#include "utils/mn_interaction.h"
#include "utils/nimvex_ctl.h"
#include "utils/prompt.h"
#include "utils/ssh_probe.h"

namespace nvx {
namespace {

constexpr char kBackupDir[] = "/var/lib/nimvex/mysql-backup";
constexpr char kLoggerDir[] = "/var/log/pavra2";
// Linux interface names hold at most 15 characters, since the kernel's 16-byte field includes the
// terminating zero.
constexpr size_t kMaxInterfaceName = 15;

// Strips blanks, tabs and line ends from both ends, so " 7 \n" becomes "7". The early return
// covers empty and all-blank text, where substr would otherwise be given npos and throw.
std::string TrimmedText(std::string s) {
  size_t begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

// The yum repositories name the platform's release through YUM0.
void ExportYumRelease() {
  Bash rpm;
  // Splitting on dashes makes the version the third field: nimvex-release-7-1 gives 7.
  rpm.Script = "rpm -q nimvex-release | awk -F\"-\" '{print $3}'";
  Bash::Outcome run = rpm.RunWithReturn();
  // Set in this process, so that child processes started afterwards inherit it; the last argument
  // replaces a value already present.
  setenv("YUM0", TrimmedText(run.stdout_text).c_str(), 1);
}

// The script runs on both nodes. It exports YUM0 itself because the peer's shell does not inherit
// this process's environment, and each node then uses its own release. With yum all repositories
// are switched off except the one named in args.Repo. A package manager other than "yum" gets the
// apt-get form.
std::string PackageInstallScript(const InstallArgs& args) {
  if (args.pkgManager == "yum") {
    return "export YUM0=$(rpm -q nimvex-release | awk -F\"-\" '{print $3}') && "
           "yum -y --disablerepo=* --enablerepo=" +
           ShellQuote(TrimmedText(args.Repo)) + " install keepalived rsync logrotate";
  }
  return "apt-get -y install keepalived rsync logrotate";
}

// The bridge question and the overwrite question; false when refused.
bool ConfirmInstall(const InstallArgs& args) {
  // The kernel shows a "bridge" directory under an interface only when that interface is a bridge,
  // so its absence triggers the extra question.
  std::string bridge = fmt::format("/sys/class/net/{}/bridge", args.Nic);
  if (!sys().fs->Exists(bridge)) {
    std::cout << "\n";
    std::string question = fmt::format(
        "WARNING: {} is not a bridge device!\n\nThere will be problem if admin adds {} or {} "
        "back to Nimvex as compute nodes.\nIn this scenario, creating network with L2 device {} "
        "will cause VIP brain split.\n\ncontinue? [yes/No]",
        args.Nic, args.masterIp, args.slaveIp, args.Nic);
    // A refusal here ends the dialogue at once; the overwrite question is not asked.
    if (!YesOrNo(question, false)) return false;
  }
  std::cout << "\n";
  return YesOrNo(fmt::format("WARNING: overwrite database on {} [yes/No]: ", args.slaveIp), false);
}

// The steps before the first task that need the connection: peer address,
// normal form, restriction lifted, versions, networks, both management
// nodes on their local databases, the peer's backup.
Status PrepareWithPeer(InstallArgs& args, SshClient& client) {
  std::string remote = client.RemoteAddress();
  // When the connection cannot name its peer, the host part of the -slave login is used instead.
  // If that does not parse either, remote stays empty.
  if (remote.empty()) {
    if (Result<loginInfo> login = parseLoginInfo(args.Slave)) remote = login->addr;
  }
  // This must come before normalizing, which copies slaveIp into the family it builds when the
  // record has none. If families already exist, normalizing replaces slaveIp with the primary
  // family's peer address.
  args.slaveIp = getIpAddress(remote);
  if (Status st = normalizeInstallArgs(args); !st) return st;
  if (Status st = restoreMysqlRestrictConnection(args, client); !st) return st;
  if (Status st = checkNimvexVersion(args, client); !st) return st;
  // Needs the families that normalizing has just built or validated; it fills in their missing
  // networks for the steps that follow.
  if (Status st = checkCidr(args); !st) return st;

  (void)RunSshScript(client, "systemctl stop nimvex-ha; nimvex-ctl stop_node");
  if (Status st = RunOnBothNodes(client, "nimvex-ctl configure " +
                                             ShellQuote("DB.url=jdbc:mysql://127.0.0.1:3306"));
      !st) {
    return Fail(Error::Wrapf(st.error(), "configure DB.url failed: {}", st.error()));
  }

  (void)RunOnBothNodes(client, std::string("mkdir -p ") + ShellQuote(kBackupDir));
  // The path is stored in args so that the message and the backup use the same destination.
  Result<std::string> backup = GetDbBackupPath(kBackupDir);
  if (!backup) return Fail(backup.error());
  args.dbBackupDst = *backup;
  std::cout << fmt::format("\nBackuping databases on {} ({}) ...\n\n", args.slaveIp,
                           args.dbBackupDst);
  // The peer's databases are saved before any task runs, because the installation goes on to
  // overwrite them, as the confirmation warns.
  if (Status st = BackupSlaveDBs(args, client, args.dbBackupDst, false); !st) {
    return Fail(Error::Wrapf(st.error(), "backup peer database failed: {}", st.error()));
  }
  return Ok();
}

// Carries findings that do not fail the installation out of RunTasks, so that doInstall can turn
// them into a closing hint.
struct TaskOutcome {
  // Key login did not work and could not be set up.
  bool key_login_missing = false;
};

// Runs the tasks strictly in order and returns the first error, leaving the later tasks unrun. Two
// steps are exempt: a failed key setup is only recorded in outcome, and a failed wait for the
// management node is only printed.
Status RunTasks(InstallArgs& args, SshClient& client, SshClientWrapper& peer,
                banner::TaskRunner& tasks, TaskOutcome& outcome) {
  // Flushes file system buffers on both nodes after steps that write configuration. It is best
  // effort, so its result does not affect the task.
  auto sync_both = [&] { (void)RunOnBothNodes(client, "sync"); };

  if (Status st = tasks.Run("checking network interface and gateway ...",
                            [&] { return checkGatewayBridge(args, client); });
      !st) {
    return st;
  }
  // This stops the management servers on both nodes, so the database configuration, the accounts
  // and the replication below are set up while they are down.
  if (Status st = tasks.Run("prepare HA-services ...",
                            [&] { return prepareHaServices(args, client); });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("setting up DB config before replication ...",
                            [&] { return updateDbConfig(true, args, peer); });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("creating DB user for replication ...",
                            [&] { return createRepUser(args, client); });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("update iptables rules ...", [&] { return updateIptables(args, client); });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("starting the initial replication ...",
                            [&] { return doInitialRep(args, client); });
      !st) {
    return st;
  }
  // The same waiter serves both directions; only the status reader passed in differs. Here it asks
  // the peer, in the next task the local database.
  if (Status st = tasks.Run("wait peer slave sync status ...",
                            [&] {
                              return waitSlaveStatus(
                                  args, [&] { return getRemoteSlaveStatus(args, client); });
                            });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("wait local DB sync status ...",
                            [&] {
                              // The local slave status is read only once this first wait has
                              // succeeded; its error ends the task.
                              if (Status s = waitLocalStatus(args, client); !s) return s;
                              return waitSlaveStatus(args,
                                                     [&] { return getLocalSlaveStatus(args); });
                            });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("setting up keepalived ...",
                            [&] {
                              Status s = doSetupKeepalived(args, true, peer);
                              // Flushing is worth doing only when the configuration was written in
                              // full, so a failure skips it and is returned as it is.
                              if (s) sync_both();
                              return s;
                            });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("check slave virtual IP settings ...",
                            [&] { return checkSlaveVirtualIp(args, client); });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("configuring Nimvex servers ...",
                            [&] { return doConfigNimvexProp(args, client); });
      !st) {
    return st;
  }
  // The key is copied only if the execution user cannot already log in to the peer. The probe uses
  // slaveIp and the port from args, so it has to follow the preparation.
  SshProbe probe = IsUserHostSSHAvailable(args.execUser, args.slaveIp, args.slavePort);
  if (!probe.available) {
    Status copied = tasks.Run(fmt::format("configuring {} SSH pubkey login ...", args.execUser),
                              [&] { return doSshCopyId(args, client); });
    if (!copied) {
      // The installation goes on without key login: the error is printed, and the flag makes
      // doInstall ask the user to set it up by hand.
      std::cerr << fmt::format("\n{}\n", copied.error().message());
      outcome.key_login_missing = true;
    }
  }
  if (Status st = tasks.Run("installing HA scripts ...",
                            [&] {
                              Status s = doInstallHaScript(args, client);
                              if (s) sync_both();
                              return s;
                            });
      !st) {
    return st;
  }
  if (Status st = tasks.Run("starting Nimvex HA service ...",
                            [&] {
                              Status s = doStartNimvexHaService(args, client);
                              if (!s) return s;
                              // The record is saved only after the HA service has started on both
                              // nodes, so a failed start does not leave one from this run. The
                              // flush comes after it so that the saved record is covered too.
                              saveInstallArgs(client, args);
                              sync_both();
                              return s;
                            });
      !st) {
    return st;
  }
  (void)tasks.Run("waiting management node up and running ...", [&] {
    // The services are already started at this point, so running out of patience is reported as
    // text and the installation still counts as completed.
    if (Status s = waitNimvexUp(); !s) std::cout << s.error().message() << "\n";
    return Ok();
  });
  return Ok();
}

}  // namespace

// Does the local checks before connecting, so that a bad interface name or a missing tool fails
// without touching the peer. Cancelling at the questions returns success, not an error. The args
// are changed in place and hold the settled addresses and networks on return.
Status doInstall(InstallArgs& args, banner::TaskRunner& tasks) {
  // Done first so that later child processes on this node see YUM0.
  if (args.pkgManager == "yum") ExportYumRelease();
  if (Status st = checkExecutable(); !st) return st;
  if (args.Nic.size() > kMaxInterfaceName) return Failf("name too long: {}", args.Nic);
  // Settles args.masterIp, which the next line prints and which the bridge question and the
  // closing hint show again.
  if (Status st = setMasterIpAddr(args); !st) return st;
  std::cout << "Master IP address: " << args.masterIp << "\n";

  Result<SshClientPtr> connected = GetSshClient(args.Slave);
  if (!connected) {
    PrintSshAgentHint(connected.error(), std::cerr);
    return Fail(connected.error());
  }
  SshClient& client = **connected;
  // Closes the connection on every return path below. It is declared after connected and before
  // peer, so on leaving, the wrapper goes first, then the connection is closed, and the client
  // object itself is released last.
  struct CloseAfter {
    SshClient& c;
    ~CloseAfter() { (void)c.Close(); }
  } close_after{client};

  if (Status st = PrepareWithPeer(args, client); !st) return st;
  // Built only now because it takes args.slaveIp, which PrepareWithPeer may have changed. It
  // shares the connection opened above instead of opening another.
  SshClientWrapper peer =
      NewSshWrapper(*connected, false, args.execUser, args.slaveIp, args.slavePort);

  // The questions come after the preparation because they quote masterIp and slaveIp in their
  // final form. With assumeYes neither is asked.
  if (!args.assumeYes && !ConfirmInstall(args)) {
    std::cout << "Cancelled.\n";
    return Ok();
  }

  // The clock starts after the questions, so the time the user takes to answer is not counted. A
  // steady clock also keeps the figure right if the system time is changed meanwhile.
  auto started = sys().clock->Steady();
  std::cout << "\nStart installation ...\n\n";
  TaskOutcome outcome;
  if (Status st = RunTasks(args, client, peer, tasks, outcome); !st) return st;

  std::chrono::duration<double> spent = sys().clock->Steady() - started;
  // Two decimals, so 75.5 seconds prints as "75.50 s.". It goes to standard error, apart from the
  // completion text on standard output.
  std::cerr << fmt::format("Total spend: {:.2f} s.\n", spent.count());
  std::cout << "\nOK, installation completed.\n\nHints:\n"
               "- Stop server with:   pavra2 stop-node,\n"
               "- Start server with:  pavra2 start-node,\n"
               "- Get HA status with: pavra2 status\n";
  if (outcome.key_login_missing) {
    std::cout << fmt::format("\nPlease also setup SSH pubkey-login between {} and {}\n",
                             args.masterIp, args.slaveIp);
  }
  // Puts the hints out before the two remaining steps, either of which can still make doInstall
  // return an error.
  std::cout.flush();
  if (Status st = checkMysqlRestrictConnection(args); !st) return st;
  return initializeLoggerDir(args, peer);
}

// Makes both nodes ready for the tasks that follow: HA service stopped, prechecks passed, packages
// installed, tool directory present, management server and keepalived down. The HA service is
// stopped first so that its monitor does not react to the server being stopped further down.
// Results of the unchecked commands are dropped on purpose with a void cast; the others end the
// task.
Status prepareHaServices(const InstallArgs& args, SshClient& client) {
  (void)RunOnBothNodes(client, "systemctl stop nimvex-ha");
  if (Status st = doPrecheck(args, client); !st) return st;
  // Each command is an argument list, joined into one quoted shell line and run on both nodes
  // before the next begins. An empty list does nothing.
  for (const std::vector<std::string>& command : ipv6InstallSystemParameterCommands(args)) {
    if (Status st = RunOnBothNodes(client, ShellJoin(command)); !st) {
      return Fail(Error::Wrapf(st.error(), "prepare IPv6 system parameters: {}", st.error()));
    }
  }
  if (Status st = RunOnBothNodes(client, PackageInstallScript(args)); !st) {
    return Fail(Error::Wrapf(st.error(), "install keepalived: {}", st.error()));
  }
  std::string dir = ShellQuote(paths::kToolBinDir);
  if (Status st = RunOnBothNodes(client, "mkdir -p " + dir); !st) {
    return Fail(Error::Wrapf(st.error(), "create installation directory: {}", st.error()));
  }
  // Must follow the mkdir, since chown needs the directory to exist. The group is taken to have
  // the same name as the user.
  if (args.execUser != "root") {
    (void)RunOnBothNodes(client,
                         "chown -R " + ShellQuote(args.execUser + ":" + args.execUser) + " " + dir);
  }
  // Unlike the service stops around it, this one must succeed on both nodes, because the database
  // steps that follow count on the server being down.
  if (Status st = RunOnBothNodes(client, "nimvex-ctl stop"); !st) {
    return Fail(Error::Wrapf(st.error(), "stop nimvex-server failed: {}", st.error()));
  }
  (void)RunOnBothNodes(client, "systemctl stop keepalived");
  return Ok();
}

// Hands control of the platform from its own service to the HA service on both nodes. The unit is
// updated first, then the boot settings are swapped, and the monitors start last, after this
// node's management node has been started.
Status doStartNimvexHaService(const InstallArgs& args, SshClient& client) {
  if (Status st = doUpdateNimvexSystemctl(args, client); !st) return st;
  // Disabling only removes the start at boot. Without it the plain service would also come up
  // after a reboot, beside the HA service that is meant to start the platform.
  if (Status st = RunOnBothNodes(client, "systemctl disable nimvex"); !st) {
    return Fail(Error::Wrapf(st.error(), "disable nimvex.service failed: {}", st.error()));
  }
  // Enabling affects the next boot only, so the service still has to be started separately below.
  if (Status st = RunOnBothNodes(client, "systemctl enable nimvex-ha"); !st) {
    return Fail(Error::Wrapf(st.error(), "enable HA service failed: {}", st.error()));
  }
  // The VIP is here. A monitor that finds the management node of the VIP
  // holder down hands the VIP to the peer, so this node's management node
  // and UI run before the monitors start (as the monitor would start them);
  // the peer's monitor starts the peer's. Best effort: should it fail, this
  // node's monitor takes over.
  if (Status st = RunCmd(kNimvexCtl, {"start_node"}); !st) {
    std::cerr << fmt::format("start management node: {}\n", st.error());
  }
  (void)RunCmd(kNimvexCtl, {"start_ui"});
  if (Status st = RunOnBothNodes(client, "systemctl start nimvex-ha"); !st) {
    return Fail(Error::Wrapf(st.error(), "enable nimvex HA service: {}\n", st.error()));
  }
  return Ok();
}

// The local directory comes first; if it fails, the peer's is left alone.
Status initializeLoggerDir(const InstallArgs& args, SshClientWrapper& peer) {
  if (Status st = initializeLocalLoggerDir(args); !st) return st;
  return initializeRemoteLoggerDir(args, peer);
}

Status initializeLocalLoggerDir(const InstallArgs& args) {
  std::string dir = ShellQuote(kLoggerDir);
  if (!sys().fs->Exists(kLoggerDir)) {
    // Made in place under sudo; it belongs to the execution user below, as
    // a directory made by that user and moved there would.
    if (Status st = RunCmd("mkdir", {"-p", dir}); !st) {
      return Failf("create local loggerDir failed, {}", st.error());
    }
  }
  // Runs whether or not the directory was new, so installing again with another execution user
  // passes the existing logs to that user.
  return RunCmd("chown", {"-R", ShellQuote(args.execUser + ":" + args.execUser), dir});
}

// Tries the cheap case first: an existing directory only needs its owner set. If that fails, the
// directory is created and then given its owner. The error returned is that of the second attempt.
Status initializeRemoteLoggerDir(const InstallArgs& args, SshClientWrapper& peer) {
  std::string dir = ShellQuote(kLoggerDir);
  std::string owner = ShellQuote(args.execUser + ":" + args.execUser);
  Result<std::string> tried = GetSshScriptOutput(
      *peer.sc(), "", fmt::format("test -d {} && chown -R {} {}", dir, owner, dir), true);
  if (tried) return Ok();
  // The && keeps chown from running when mkdir fails, so the exit status covers both steps.
  tried = GetSshScriptOutput(*peer.sc(), "",
                             fmt::format("mkdir {} && chown -R {} {}", dir, owner, dir), true);
  if (tried) return Ok();
  return Failf("initialize remote loggerDir failed, {}", tried.error());
}

}  // namespace nvx
