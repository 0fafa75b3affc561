#include <cctype>

#include "base/paths.h"
#include "base/shell.h"
#include "base/system.h"
#include "peer/ssh_session.h"
#include "scripts/deploy.h"
#include "scripts/deploy_paths.h"
#include "scripts/deploy_sources.h"
#include "scripts/node_scripts.h"
#include "scripts/systemctl_script.h"
#include "scripts/vimpeer_script.h"

namespace nvx {
namespace {

Error Wrapped(const Error& cause, std::string_view context) {
  return Error::Wrapf(cause, "{}: {}", context, cause);
}

// The execution user and its group (named as the user): the owner of the
// binaries, as on this node. Root's without an execution user.
std::string ExecOwner(const InstallArgs& args) {
  const std::string& user = args.execUser.empty() ? "root" : args.execUser;
  return user + ":" + user;
}

// Copies a generated script to the peer with its mode and owner.
Status WriteRemoteScript(const InstallArgs& args, SshClient& client, const std::string& path,
                         const std::string& text, const PeerFileMode& mode) {
  if (Status st = ScpToPeer(client, text, path, mode); !st) {
    return Fail(Error::Wrapf(st.error(), "write remote script[{}:{}]: {}", args.slaveIp, path,
                             st.error()));
  }
  return Ok();
}

// A script that holds the HA admin password: root and the execution user's
// group only.
Status WriteRemotePasswordScript(const InstallArgs& args, SshClient& client,
                                 const std::string& path, const std::string& text) {
  return WriteRemoteScript(args, client, path, text,
                           {kPasswordScriptModeBits, PasswordScriptOwner(args.execUser)});
}

}  // namespace

Status CheckExecUser(const std::string& user) {
  for (unsigned char c : user) {
    bool plain = std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '@';
    if (!plain) return Failf("invalid execution user \"{}\"", user);
  }
  return Ok();
}

Status doUpdateRemoteHAStatusScripts(const InstallArgs& args, SshClient& client) {
  Result<std::string> text = BuildHaStatusScriptFor(args, Node::kPeer);
  if (!text) return Fail(Wrapped(text.error(), "generate remote HA script"));
  return ScpToPeer(client, *text, HaStatusScriptPath(), {0700, "root:root"});
}

Status doDeployRemoteNimvexHamon(const InstallArgs& args, SshClient& client) {
  if (Status st = CheckExecUser(args.execUser); !st) return st;
  Result<std::string> binary = sys().fs->ReadFile(MonitorDaemonSourcePath());
  if (!binary) return Fail(binary.error());
  if (Status st = ScpToPeer(client, *binary, paths::kMonitorDaemon, {0710, ExecOwner(args)}); !st) {
    return Fail(Wrapped(st.error(), "deploy remote HA monitor script"));
  }
  return Ok();
}

Status doDeployRemotePavra2(const InstallArgs& args, SshClient& client) {
  if (Status st = CheckExecUser(args.execUser); !st) return st;
  Result<std::string> binary = sys().fs->ReadFile(SelfExecutablePath());
  if (!binary) return Fail(binary.error());
  // The peer's tool always belongs to the execution user, root included.
  if (Status st = ScpToPeer(client, *binary, paths::kInstalledTool, {0710, ExecOwner(args)}); !st) {
    return Fail(Wrapped(st.error(), "deploy remote pavra2"));
  }
  return Ok();
}

Status doUpdateRemoteHAMonitorConfig(const InstallArgs& args, SshClient& client) {
  Result<std::string> text = BuildHaMonitorUnitFor(args, Node::kPeer);
  if (!text) return Fail(Wrapped(text.error(), "generate remote HA monitor script"));
  if (Status st = ScpToPeer(client, *text, kHaMonitorUnitPath, {0644, "root:root"}); !st) {
    return Fail(Wrapped(st.error(), "write remote HA monitor service config"));
  }
  return Ok();
}

Status doUpdateRemoteVimpeerScript(const InstallArgs& args, SshClient& client) {
  Result<std::string> text = BuildVimpeerScriptFor(args, Node::kPeer);
  if (!text) {
    return Fail(Error::Wrapf(text.error(), "write remote script[{}:{}]: {}", args.slaveIp,
                             kVimpeerPath, text.error()));
  }
  return WriteRemoteScript(args, client, kVimpeerPath, *text, {0755, "root:root"});
}

Status doUpdateRemoteMysqlStatusScript(const InstallArgs& args, SshClient& client) {
  Result<std::string> text = BuildMysqlStatusScriptFor(args, Node::kPeer);
  if (!text) return Fail(Wrapped(text.error(), "generate remote mysql status script"));
  if (Status st = WriteRemotePasswordScript(args, client, MysqlStatusScriptPath(), *text); !st) {
    return st;
  }
  // The pair is whole again: the peer no longer runs on its own.
  if (Status st = RunSshCmdEx(client, "rm -rf " + ShellQuote(paths::kSingleRunMarker)); !st) {
    return Fail(Wrapped(st.error(), "remove for remote script"));
  }
  return Ok();
}

Status doUpdateRemoteMysqlBinLogRefreshScript(const InstallArgs& args, SshClient& client) {
  Result<std::string> text = BuildMysqlBinLogRefreshScriptFor(args);
  if (!text) return Fail(Wrapped(text.error(), "generate remote mysql binlog refresh script"));
  return WriteRemotePasswordScript(args, client, MysqlBinLogRefreshScriptPath(), *text);
}

Status doUpgradeRemoteNimvexHamon(const InstallArgs& args, SshClientWrapper& peer) {
  if (Status st = CheckExecUser(args.execUser); !st) return st;
  // The new daemon is the one beside the running tool, as for this node
  // (from the working directory, a run from anywhere else failed here with
  // the monitor stopped on both nodes).
  if (Status st = peer.ScpToPeer(MonitorDaemonSourcePath(), paths::kMonitorDaemon,
                                 {0710, ExecOwner(args)});
      !st) {
    return Fail(Wrapped(st.error(), "deploy remote HA monitor script"));
  }
  return Ok();
}

Status doUpgradeRemotePavra2(const InstallArgs& args, SshClientWrapper& peer) {
  if (Status st = CheckExecUser(args.execUser); !st) return st;
  std::string tool = ShellQuote(paths::kInstalledTool);
  // Replacing a program that someone runs on the peer would break their run.
  SshOutput busy = peer.GetOutputWithSudo("lsof " + tool + " && exit 1 || exit 0", true, false);
  if (busy.error) {
    std::string output = busy.output.empty() ? busy.error->message() : busy.output;
    return Failf("remote pavra2 is already occupied, occupy output:\n\n{}", output);
  }
  // The new tool keeps the owner the installation gave it.
  if (Status st =
          peer.ScpToPeer(SelfExecutablePath(), paths::kInstalledTool, {0710, ExecOwner(args)});
      !st) {
    return Fail(Wrapped(st.error(), "deploy remote pavra2"));
  }
  return Ok();
}

}  // namespace nvx
