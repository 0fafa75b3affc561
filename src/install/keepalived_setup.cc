/*
 * Writes keepalived's configuration, its notifier and checker scripts and a logrotate file on both
 * nodes, and starts the service there. RenderBundle makes the texts for either node from the same
 * arguments, which gives both the same VRRP password and router ids but opposite addresses. This
 * node comes first and must have a reachable VIP before the peer is touched. checkSlaveVirtualIp
 * is a separate check, for when both nodes are running, that the peer reaches the VIP without
 * holding it too.
 */
#include "install/keepalived_setup.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/paths.h"
#include "base/shell.h"
#include "base/system.h"
#include "install/firewall_setup.h"
#include "peer/ssh_session.h"
#include "scripts/keepalived_all_conf.h"
#include "utils/command.h"
#include "utils/file_ops.h"
#include "utils/retry.h"

namespace nvx {
namespace {

using namespace std::chrono_literals;

// At 500 ms a pause, 60 retries give a VIP about 30 s to appear and 10 retries give the ping about
// 5 s of pauses, on top of the time the commands take.
constexpr auto kRetryPause = 500ms;
constexpr int kVipWaitRetries = 60;
constexpr int kPingRetries = 10;
constexpr int kSlaveVipLooks = 20;

// An installation gives this node 100 whatever the arguments say; later runs keep the priority
// recovered for it.
int LocalPriority(const InstallArgs& args, bool install) { return install ? 100 : args.priority; }

// Gives the peer the value this node does not have: 100 here means 99 there, and 99 here means 100
// there. The two must differ, since VRRP prefers the higher priority.
int PeerPriority(const InstallArgs& args, bool install) {
  return LocalPriority(args, install) == 100 ? 99 : 100;
}

// The bundle of this node (local) or of the peer, whose own and peer
// addresses are the other way round.
Result<KeepalivedAllConf> RenderBundle(const InstallArgs& args, bool local, int priority) {
  // Used only in the error texts.
  const char* role = local ? "master" : "slave";
  KeepalivedAllConf all = NewAllConf(args.VirtualIP, local ? args.masterIp : args.slaveIp, args.Nic,
                                     args.Gateway, args.vrid, local ? args.slaveIp : args.masterIp,
                                     priority, args.vrrpAuthPass, args.secureMode, args.admUser);
  // The second family runs under the next router id, 52 when the first has 51, on both nodes
  // alike. VRRP ids end at 255, so with two families vrid can be 254 at most.
  if (std::optional<HaAddressFamily> second = secondaryFamily(args)) {
    Status st = all.SetSecondaryVip(second->VirtualIP, local ? second->MasterIp : second->PeerIp,
                                    second->Nic, second->Gateway,
                                    local ? second->PeerIp : second->MasterIp, args.vrid + 1);
    if (!st) {
      return Fail(Error::Wrapf(st.error(), "configure {} secondary vip: {}", role, st.error()));
    }
  }
  if (Status st = all.BuildConf(); !st) {
    return Fail(Error::Wrapf(st.error(), "configure {}: {}", role, st.error()));
  }
  return all;
}

// Passes success through, so that calls can be chained, and puts the step's name in front of an
// error.
Status Wrapped(Status st, std::string_view context) {
  if (st) return st;
  return Fail(Error::Wrapf(st.error(), "{}: {}", context, st.error()));
}

// PipeFail makes the script fail when any command of a pipe fails, not just the last one. The
// output is dropped; only success or failure comes back.
Status RunShellHere(const std::string& script) {
  Bash run;
  run.Script = script;
  run.PipeFail = true;
  run.Sudo = true;
  Bash::Outcome outcome = run.RunWithReturn();
  if (outcome.error) return Fail(*outcome.error);
  return Ok();
}

Error VipNotFound(const std::string& vip, const Error& cause) {
  return Error::Wrapf(cause,
                      "virtual IP ({}) not found on master: {}.\nPlease run 'journalctl -xe -u "
                      "keepalived' for more information\n",
                      vip, cause);
}

// Every VIP of the pair with the interface that carries it, primary first.
std::vector<std::pair<std::string, std::string>> NicsAndVips(const InstallArgs& args) {
  std::vector<std::pair<std::string, std::string>> all = {{args.Nic, args.VirtualIP}};
  if (std::optional<HaAddressFamily> second = secondaryFamily(args)) {
    all.emplace_back(second->Nic, second->VirtualIP);
  }
  return all;
}

// Brings the VIP up here with the health check switched off, so that this
// node takes it whatever the state of its replica, then restores the check.
Status BringUpVipWithoutHealthCheck(const InstallArgs& args) {
  std::string conf = paths::kKeepalivedConf;
  // Rewrites the health check's line from "script" to its end as "script true", a check that
  // always passes. The -i.old option keeps the original file beside it for the last step.
  Status st = Wrapped(
      RunCmd("sed", {"-i.old", "'s/script.*service-check.*$/script true/'", ShellQuote(conf)}),
      "update local keepalived.conf failed");
  // Each step runs only while st is good, so the first failure skips the rest and is the one
  // reported.
  if (st) st = Wrapped(restartLocalIptablesServiceIfPresent(), "restart local iptables");
  // Disabling only takes the service out of the boot sequence; it does not stop it, and the
  // restart below works all the same.
  if (st) st = Wrapped(RunCmd("systemctl", {"disable", "keepalived"}), "disable local keepalived");
  if (st) st = Wrapped(RunCmd("systemctl", {"restart", "keepalived"}), "start master keepalived");
  if (!st) return st;
  // Waits for the VIP of each family before the original file goes back.
  for (const auto& [nic, vip] : NicsAndVips(args)) {
    if (st = doWaitLocalVip(nic, vip); !st) return Fail(VipNotFound(vip, st.error()));
  }
  // Only the file changes here. The running keepalived keeps the check it has loaded until the
  // caller restarts it.
  return Wrapped(MoveFileByCmd(conf + ".old", conf), "finalize local keepalived.conf failed");
}

// Writes a file on the peer that nobody but root may read at any moment:
// into a staging file private to the SSH user first, then given to root
// with its mode and moved into place.
Status WritePrivateToPeer(SshClientWrapper& peer, const std::string& text,
                          const std::string& path, mode_t mode) {
  std::string staging = PeerStagingFile();
  if (Status st = peer.WritePrivateFileToPeer(text, staging); !st) return st;
  SshOutput moved = peer.GetOutputWithSudo(
      PlaceStagingCommand(staging, path, {mode, "root:root"}), true, false);
  // If the placing fails, the staging file is removed as far as possible, since its text is
  // private, and the caller gets the error of the placing, not of the removal.
  if (!moved.error) return Ok();
  (void)peer.GetOutputWithSudo("rm -f " + ShellQuote(staging), true, false);
  return Fail(*moved.error);
}

Status RunOnPeer(SshClientWrapper& peer, const std::string& command) {
  SshOutput run = peer.GetOutputWithSudo(command, true, false);
  if (run.error) return Fail(*run.error);
  return Ok();
}

}  // namespace

// A failure on this node returns before anything on the peer is changed.
Status doSetupKeepalived(const InstallArgs& args, bool install, SshClientWrapper& peer) {
  if (Status st = doSetupLocalKeepalived(args, install); !st) return st;
  return doSetupPeerKeepalived(args, install, peer);
}

// With install set, the VIP is first brought up with the check off. In both cases keepalived is
// then restarted with the real check, and the VIP has to answer.
Status doSetupLocalKeepalived(const InstallArgs& args, bool install) {
  Result<KeepalivedAllConf> all = RenderBundle(args, true, LocalPriority(args, install));
  if (!all) return Fail(all.error());

  struct File {
    std::string path;
    // Refers to text inside the bundle, which has to outlive the table.
    const std::string& text;
    mode_t mode;
    const char* context;
  };
  const File files[] = {
      {all->GetNotifierScriptPath(), all->Notifier, 0710, "write master keepalived notifier"},
      {all->GetCheckerScriptPath(), all->Checker, 0710, "write master keepalived checker"},
      {all->GetKeepalivedConfPath(), all->Etcfile, 0600, "write master keepalived.conf"},
      {kLogRotateConfPath, all->LRConf, 0644, "write master logrotate.conf"},
  };
  for (const File& f : files) {
    if (Status st = Wrapped(WriteFileByCmd(f.path, f.text, f.mode), f.context); !st) return st;
  }

  if (install) {
    if (Status st = BringUpVipWithoutHealthCheck(args); !st) return st;
  }
  // Now with the real health check.
  (void)RunCmd("systemctl", {"restart", "keepalived"});

  // The restart's own result is dropped, so this ping decides. It shows that the primary VIP
  // answers, not which node holds it: on a later run that may be the peer.
  RetryOutcome ping = RetryFunc(
      [&] {
        return RunCmd("ping", {"-c", "3", ShellQuote(args.VirtualIP)});
      },
      kRetryPause, kPingRetries);
  if (ping.last_error) {
    return Fail(Error::Wrapf(*ping.last_error, "virtual IP ({}) is not reachable from {}: {}",
                             args.VirtualIP, args.masterIp, *ping.last_error));
  }
  return Ok();
}

// Needs the arguments and install flag used for the local setup, because the peer's priority is
// worked out from them and the VRRP password has to match.
Status doSetupPeerKeepalived(const InstallArgs& args, bool install, SshClientWrapper& peer) {
  Result<KeepalivedAllConf> all = RenderBundle(args, false, PeerPriority(args, install));
  if (!all) return Fail(all.error());

  std::string notifier = all->GetNotifierScriptPath();
  std::string checker = all->GetCheckerScriptPath();
  std::string conf = all->GetKeepalivedConfPath();
  // Root's on the peer as here; only the logrotate file holds no secret.
  struct File {
    std::string path;
    const std::string& text;
    mode_t private_mode;  // 0: written readable by everyone (0644)
    const char* context;
  };
  // The configuration comes last, so a failure on an earlier file leaves the peer's present
  // keepalived.conf as it was.
  const File files[] = {
      {notifier, all->Notifier, 0700, "write slave keepalived notifier"},
      {checker, all->Checker, 0700, "write slave keepalived checker"},
      {kLogRotateConfPath, all->LRConf, 0, "write slave logrotate.conf"},
      {conf, all->Etcfile, 0600, "write slave keepalived.conf"},
  };
  // An error returns before the restart below, so the peer's service is not restarted on a partly
  // written set.
  for (const File& f : files) {
    Status st = f.private_mode != 0 ? WritePrivateToPeer(peer, f.text, f.path, f.private_mode)
                                    : peer.WriteToPeer(f.text, f.path);
    if (st = Wrapped(st, f.context); !st) return st;
  }

  // The peer starts as VRRP backup with its real health check.
  return Wrapped(RunOnPeer(peer,
                           "if systemctl list-unit-files iptables.service --no-legend | grep -q "
                           "'^iptables.service '; then systemctl restart iptables; fi; "
                           "systemctl disable keepalived; systemctl restart keepalived"),
                 "start slave keepalived");
}

Status doWaitLocalVip(const std::string& nic, const std::string& vip) {
  std::string script =
      fmt::format("ip a show dev {} | grep -q -w {}", ShellQuote(nic), ShellQuote(vip));
  RetryOutcome waited =
      RetryFunc([&] { return RunShellHere(script); }, kRetryPause, kVipWaitRetries);
  if (waited.last_error) return Fail(*waited.last_error);
  return Ok();
}

// The ping comes first: it shows that the peer reaches the VIP, while the looks that follow show
// that the peer does not carry it as well. Only the primary VIP is checked.
Status checkSlaveVirtualIp(const InstallArgs& args, SshClient& client) {
  const std::string& vip = args.VirtualIP;
  if (Status st = RunSshScript(client, "ping -c 3 " + ShellQuote(vip)); !st) {
    return Fail(Error::Wrapf(st.error(), "virtual IP ({}) is not reachable from slave: {}", vip,
                             st.error()));
  }
  // The address line reads " VIP/PREFIX": the "/" keeps 10.0.0.1 from
  // matching 10.0.0.10.
  std::string needle = " " + vip + "/";
  // Goes through all 20 looks, about 10 s of pauses, and does not stop at the first one without
  // the VIP, because the peer may take the address a little later. One sighting is enough to fail.
  for (int look = 0; look < kSlaveVipLooks; ++look) {
    sys().clock->Sleep(kRetryPause);
    // A look whose command fails is not an error; the loop goes on to the next.
    Result<std::string> shown =
        GetSshScriptOutput(client, "", "ip addr show dev " + ShellQuote(args.Nic), true);
    if (shown && shown->find(needle) != std::string::npos) {
      return Failf(
          "virtual IP ({}) also found on slave! We had:\n{}\nPlease run 'journalctl -xe -u "
          "keepalived' on slave for more information\n",
          vip, *shown);
    }
  }
  return Ok();
}

}  // namespace nvx
