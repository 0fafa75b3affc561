/*
 * Installs the suite's scripts, unit and binaries on this node. The script steps share one path:
 * build the text from the install arguments, write it to its fixed place, and wrap any error with
 * the step's name. The binaries are copied and then given their mode and owner, while the scripts
 * holding the database password go through a helper that writes and then changes the owner. A
 * failing step returns at once and does not undo what it has already done.
 */
#include "base/paths.h"
#include "base/shell.h"
#include "base/system.h"
#include "scripts/deploy.h"
#include "scripts/deploy_paths.h"
#include "scripts/deploy_sources.h"
#include "scripts/node_scripts.h"
#include "scripts/systemctl_script.h"
#include "scripts/vimpeer_script.h"
#include "utils/command.h"
#include "utils/file_ops.h"

namespace nvx {
namespace {

Error Wrapped(const Error& cause, std::string_view context) {
  return Error::Wrapf(cause, "{}: {}", context, cause);
}

// Inode numbers are unique only within one device, so both are compared; this also recognises two
// hard links to one file. If either path cannot be examined the answer is false, so a destination
// that does not exist yet leads to a copy.
bool SameFile(const std::string& a, const std::string& b) {
  Result<FileInfo> x = sys().fs->Stat(a);
  Result<FileInfo> y = sys().fs->Stat(b);
  return x && y && x->device == y->device && x->inode == y->inode;
}

// Copies a binary into place under sudo, makes it 0710 and, for an
// execution user other than root, hands it to that user.
Status DeployLocalBinary(const InstallArgs& args, const std::string& source,
                         const std::string& destination, std::string_view name) {
  // Running the installed copy itself: there is nothing to copy.
  if (!SameFile(source, destination)) {
    if (Status copied = CopyFileByCmd(source, destination); !copied) {
      return Fail(Wrapped(copied.error(), fmt::format("deploy local {}", name)));
    }
  }
  // Runs even when the copy was skipped, so deploying from the installed binary still restores its
  // mode and, below, its owner.
  if (Status st = RunCmd("chmod", {"0710", ShellQuote(destination)}); !st) {
    return Fail(Wrapped(st.error(), fmt::format("chmod local {}", name)));
  }
  if (args.execUser != "root") {
    // The user name serves as the group name too, so chown fails unless a group of that name
    // exists. For "nimvex" the argument is nimvex:nimvex.
    return RunCmd("chown", {"-R", ShellQuote(args.execUser + ":" + args.execUser),
                            ShellQuote(destination)});
  }
  return Ok();
}

// Writes a script that holds the HA admin password and hands it to root
// and the execution user's group.
Status WritePasswordScript(const InstallArgs& args, const std::string& path,
                           const std::string& text) {
  if (Status st = sys().fs->WriteFile(path, text, kPasswordScriptModeBits); !st) {
    return Fail(Error::Wrapf(st.error(), "write script[{}]: {}", path, st.error()));
  }
  // The owner is set after the write because the file has to exist first. If this fails, the new
  // text is already in place under its previous or default owner.
  if (Status st = RunCmd("chown", {ShellQuote(PasswordScriptOwner(args.execUser)), ShellQuote(path)});
      !st) {
    return Fail(Error::Wrapf(st.error(), "chown script[{}]: {}", path, st.error()));
  }
  return Ok();
}

}  // namespace

Status doUpdateLocalHAStatusScripts(const InstallArgs& args) {
  Result<std::string> text = BuildHaStatusScriptFor(args, Node::kLocal);
  if (!text) return Fail(Wrapped(text.error(), "generate local HA status script"));
  // 0710 gives the owner full access, lets the group execute but not read, and gives others
  // nothing.
  if (Status st = WriteFileByCmd(HaStatusScriptPath(), *text, 0710); !st) {
    return Fail(Wrapped(st.error(), "write local HA status script"));
  }
  return Ok();
}

Status doDeployLocalNimvexHamon(const InstallArgs& args) {
  return DeployLocalBinary(args, MonitorDaemonSourcePath(), paths::kMonitorDaemon, "nimvex-hamon");
}

Status doDeployLocalPavra2(const InstallArgs& args) {
  // The source is the running tool itself, so this is the case where source and destination can be
  // the same file.
  return DeployLocalBinary(args, SelfExecutablePath(), paths::kInstalledTool, "pavra2");
}

Status doUpdateLocalHAMonitorConfig(const InstallArgs& args) {
  Result<std::string> text = BuildHaMonitorUnitFor(args, Node::kLocal);
  if (!text) return Fail(Wrapped(text.error(), "generate local HA monitor script"));
  if (Status st = WriteFileByCmd(kHaMonitorUnitPath, *text, 0644); !st) {
    return Fail(Wrapped(st.error(), "write local HA monitor service config"));
  }
  return Ok();
}

Status doUpdateLocalVimpeerScripts(const InstallArgs& args) {
  Result<std::string> text = BuildVimpeerScriptFor(args, Node::kLocal);
  // The text is dereferenced only when generation succeeded. Both failures end up in st and so
  // share the "write script" message below.
  Status st = text ? WriteFileByCmd(kVimpeerPath, *text, 0755) : Fail(text.error());
  if (!st) return Fail(Error::Wrapf(st.error(), "write script[{}]: {}", kVimpeerPath, st.error()));
  return Ok();
}

Status doUpdateLocalMysqlStatusScripts(const InstallArgs& args) {
  Result<std::string> text = BuildMysqlStatusScriptFor(args, Node::kLocal);
  if (!text) return Fail(Wrapped(text.error(), "generate local mysql status script"));
  // Returning here on failure keeps the single-run marker, which is removed only once the new
  // script is in place. The result of that removal is discarded, so a failed rm does not fail the
  // step.
  if (Status st = WritePasswordScript(args, MysqlStatusScriptPath(), *text); !st) return st;
  // The pair is whole again: this node no longer runs on its own.
  (void)RunCmd("rm", {"-rf", ShellQuote(paths::kSingleRunMarker)});
  return Ok();
}

Status doUpdateLocalMysqlBinLogRefreshScripts(const InstallArgs& args) {
  // Unlike the other builders this one takes no node, so the text does not depend on which side it
  // is made for.
  Result<std::string> text = BuildMysqlBinLogRefreshScriptFor(args);
  if (!text) return Fail(Wrapped(text.error(), "generate local mysql binlog refresh script"));
  return WritePasswordScript(args, MysqlBinLogRefreshScriptPath(), *text);
}

}  // namespace nvx
