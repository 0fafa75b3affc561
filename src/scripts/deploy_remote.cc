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

// Copies a generated script to the peer and sets its mode.
Status WriteRemoteScript(const InstallArgs& args, SshClient& client, const std::string& path,
                         const std::string& text, const char* mode) {
  if (Status st = ScpToPeer(client, text, path); !st) {
    return Fail(Error::Wrapf(st.error(), "write remote script[{}:{}]: {}", args.slaveIp, path,
                             st.error()));
  }
  if (Status st = RunSshCmdEx(client, fmt::format("chmod {} {}", mode, ShellQuote(path))); !st) {
    return Fail(Wrapped(st.error(), "chmod for remote script"));
  }
  return Ok();
}

// A script that holds the HA admin password: root and the execution user's
// group only.
Status WriteRemotePasswordScript(const InstallArgs& args, SshClient& client,
                                 const std::string& path, const std::string& text) {
  if (Status st = WriteRemoteScript(args, client, path, text, kPasswordScriptMode); !st) return st;
  std::string chown = fmt::format("chown {} {}", ShellQuote(PasswordScriptOwner(args.execUser)),
                                  ShellQuote(path));
  if (Status st = RunSshCmdEx(client, chown); !st) {
    return Fail(Wrapped(st.error(), "chown for remote script"));
  }
  return Ok();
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
  std::string path = HaStatusScriptPath();
  if (Status st = ScpToPeer(client, *text, path); !st) return st;
  if (Status st = RunSshCmdEx(client, "chmod 0700 " + ShellQuote(path)); !st) {
    return Fail(Wrapped(st.error(), "chmod for remote HA status script"));
  }
  return Ok();
}

Status doDeployRemoteNimvexHamon(const InstallArgs&, SshClient& client) {
  Result<std::string> binary = sys().fs->ReadFile(MonitorDaemonSourcePath());
  if (!binary) return Fail(binary.error());
  if (Status st = ScpToPeer(client, *binary, paths::kMonitorDaemon); !st) {
    return Fail(Wrapped(st.error(), "deploy remote HA monitor script"));
  }
  std::string chmod = "chmod 0710 " + ShellQuote(paths::kMonitorDaemon);
  if (Status st = RunSshCmdEx(client, chmod); !st) {
    return Fail(Wrapped(st.error(), "chmod for remote HA monitor"));
  }
  return Ok();
}

Status doDeployRemotePavra2(const InstallArgs& args, SshClient& client) {
  if (Status st = CheckExecUser(args.execUser); !st) return st;
  Result<std::string> binary = sys().fs->ReadFile(SelfExecutablePath());
  if (!binary) return Fail(binary.error());
  if (Status st = ScpToPeer(client, *binary, paths::kInstalledTool); !st) {
    return Fail(Wrapped(st.error(), "deploy remote pavra2"));
  }
  std::string tool = ShellQuote(paths::kInstalledTool);
  Status st = RunSshCmdEx(client, "chmod 0710 " + tool);
  if (st) {
    // The peer's tool always belongs to the execution user, root included.
    std::string owner = ShellQuote(args.execUser);
    st = RunSshCmdEx(client, fmt::format("chown {}:{} {}", owner, owner, tool));
  }
  if (!st) return Fail(Wrapped(st.error(), "chmod for remote pavra2"));
  return Ok();
}

Status doUpdateRemoteHAMonitorConfig(const InstallArgs& args, SshClient& client) {
  Result<std::string> text = BuildHaMonitorUnitFor(args, Node::kPeer);
  if (!text) return Fail(Wrapped(text.error(), "generate remote HA monitor script"));
  if (Status st = ScpToPeer(client, *text, kHaMonitorUnitPath); !st) {
    return Fail(Wrapped(st.error(), "write remote HA monitor service config"));
  }
  std::string chmod = "chmod 0644 " + ShellQuote(kHaMonitorUnitPath);
  if (Status st = RunSshCmdEx(client, chmod); !st) {
    return Fail(Wrapped(st.error(), "chmod for remote HA service config"));
  }
  return Ok();
}

Status doUpdateRemoteVimpeerScript(const InstallArgs& args, SshClient& client) {
  Result<std::string> text = BuildVimpeerScriptFor(args, Node::kPeer);
  if (!text) {
    return Fail(Error::Wrapf(text.error(), "write remote script[{}:{}]: {}", args.slaveIp,
                             kVimpeerPath, text.error()));
  }
  return WriteRemoteScript(args, client, kVimpeerPath, *text, "0755");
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

Status doUpgradeRemoteNimvexHamon(const InstallArgs&, SshClientWrapper& peer) {
  // The new daemon comes from the unpacked upgrade in the working directory.
  if (Status st = peer.ScpToPeer("nimvex-hamon", paths::kMonitorDaemon); !st) {
    return Fail(Wrapped(st.error(), "deploy remote HA monitor script"));
  }
  SshOutput chmod =
      peer.GetOutputWithSudo("chmod 0710 " + ShellQuote(paths::kMonitorDaemon), true, true);
  if (chmod.error) return Fail(Wrapped(*chmod.error, "chmod for remote HA monitor"));
  return Ok();
}

Status doUpgradeRemotePavra2(const InstallArgs&, SshClientWrapper& peer) {
  std::string tool = ShellQuote(paths::kInstalledTool);
  // Replacing a program that someone runs on the peer would break their run.
  SshOutput busy = peer.GetOutputWithSudo("lsof " + tool + " && exit 1 || exit 0", true, false);
  if (busy.error) {
    std::string output = busy.output.empty() ? busy.error->message() : busy.output;
    return Failf("remote pavra2 is already occupied, occupy output:\n\n{}", output);
  }
  if (Status st = peer.ScpToPeer(SelfExecutablePath(), paths::kInstalledTool); !st) {
    return Fail(Wrapped(st.error(), "deploy remote pavra2"));
  }
  SshOutput chmod = peer.GetOutputWithSudo("chmod 0710 " + tool, true, false);
  if (chmod.error) return Fail(Wrapped(*chmod.error, "chmod for remote pavra2"));
  return Ok();
}

}  // namespace nvx
