/*
 * Builds the installer's command lines and runs them so that the database password stays out of
 * the arguments of sudo and the starting shell. A command is first a list of words with the
 * password's index beside it; Display turns that into masked text for the log, and ShellLine into
 * shell text with a variable in the password's place. RunLocalUpgrade fills the variable through
 * the environment, RunRemoteUpgrade through a one-line file on the peer. Without a password both
 * run the words as they are. The kind of installer, read from its first byte, selects the words.
 */
#include "upgrade/upgrade_mn_installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/shell.h"
#include "base/system.h"
#include "peer/console.h"
#include "peer/ssh_session.h"
#include "rt/db_password.h"
#include "rt/report_text.h"
#include "utils/command.h"
#include "utils/file_ops.h"

namespace nvx {
namespace {

// A TMPDIR that is set but empty counts as unset; otherwise the mount directory would be made
// directly under "/".
std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// The words for a shell, each quoted, the password word replaced by a
// reference to the shell's variable that holds it.
std::string ShellLine(const InstallerCommand& command) {
  // With passwordAt 4, the words bash, /root/i.bin, -u, -P, pw become 'bash' '/root/i.bin' '-u'
  // '-P' and the variable in double quotes, which keep a password with blanks one word.
  std::string line;
  for (size_t i = 0; i < command.words.size(); ++i) {
    if (i > 0) line += ' ';
    // The empty test matters because passwordAt is 0 by default and would otherwise replace the
    // program's name.
    if (!command.password.empty() && i == command.passwordAt) {
      line += fmt::format("\"${}\"", kDbPasswordEnv);
    } else {
      line += ShellQuote(command.words[i]);
    }
  }
  return line;
}

// The index is taken after "-P" is added, so it names the value: three words before the call put
// "-P" at 3 and the password at 4.
void AddPassword(InstallerCommand& command, const std::string& password) {
  if (password.empty()) return;
  command.words.push_back("-P");
  command.password = password;
  command.passwordAt = command.words.size();
  command.words.push_back(password);
}

}  // namespace

Result<bool> installerIsIso(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  char first = 0;
  ssize_t n;
  // A read interrupted by a signal is tried again instead of being reported.
  do {
    n = ::read(fd, &first, 1);
  } while (n < 0 && errno == EINTR);
  // Saved at once, because close may overwrite errno.
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return Failf("read {}: {}", path, std::strerror(read_errno));
  if (n == 0) return Failf("read {}: EOF", path);
  return first != '#';
}

Status extractUpgradeScript(const std::string& image) {
  std::string made;
  if (Status st = RunCmdWithStdout(made, "mktemp",
                                   {"-d", ShellQuote(TempDirectory() + "/nxdvdXXXXXXXX")});
      !st) {
    return st;
  }
  // mktemp ends its output with a newline, which must not become part of the path.
  std::string dir(TrimBlanks(made));
  std::string quoted = ShellQuote(dir);
  // A failed mount leaves only the empty directory to remove, hence rmdir and no umount on this
  // path.
  if (Status mounted = RunCmd("mount", {"-oloop", ShellQuote(image), quoted}); !mounted) {
    (void)RunCmd("rmdir", {quoted});
    return Fail(Error::Wrapf(mounted.error(), "mount ISO: {}", mounted.error()));
  }
  (void)CopyFileByCmd(dir + "/scripts/nimvex-upgrade", kIsoUpgradeScript);
  (void)CopyFileByCmd(dir + "/scripts/check", kIsoCheckScript);
  (void)RunCmd("umount", {quoted});
  (void)RunCmd("rmdir", {quoted});
  return Ok();
}

// Words are joined without quotes, so this text is for reading and not for a shell.
std::string InstallerCommand::Display() const {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += ' ';
    line += !password.empty() && i == passwordAt ? std::string(kPasswordMask) : words[i];
  }
  return line;
}

InstallerCommand LocalUpgradeCommand(const UpgradeInstaller& installer,
                                     const std::string& local_ip) {
  InstallerCommand c;
  if (installer.iso) {
    // An image's script gets neither the node's address nor the skipPjnum and grayscale options.
    c.words = {"bash", kIsoUpgradeScript, installer.path};
    AddPassword(c, installer.password);
    c.words.push_back("-F");
    return c;
  }
  c.words = {"bash", installer.path, "-u"};
  AddPassword(c, installer.password);
  c.words.insert(c.words.end(), {"-I", local_ip});
  if (installer.skipPjnum) c.words.push_back("--skip-pjnum");
  if (installer.grayscale) c.words.insert(c.words.end(), {"--grayscale", "true"});
  c.words.push_back("-F");
  return c;
}

// Takes the same options as the local command in another order; the password comes last, so for an
// image it stands at index 5.
InstallerCommand RemoteUpgradeCommand(const UpgradeInstaller& installer,
                                      const std::string& peer_ip) {
  InstallerCommand c;
  if (installer.iso) {
    c.words = {"bash", kIsoUpgradeScript, installer.path, "-F"};
  } else {
    c.words = {"bash", installer.path, "-u", "-I", peer_ip};
    if (installer.grayscale) c.words.insert(c.words.end(), {"--grayscale", "true"});
    c.words.push_back("-F");
    if (installer.skipPjnum) c.words.push_back("--skip-pjnum");
  }
  AddPassword(c, installer.password);
  return c;
}

// No shell sits in between, so the words must not be quoted by the caller.
Status RunOnTerminal(std::vector<std::string> argv) {
  ExecRequest request;
  request.argv = std::move(argv);
  request.on_stdout = WriteStdout;
  request.on_stderr = WriteStderr;
  ExecResult run = sys().runner->Run(request);
  if (run.error) return Fail(*run.error);
  return Ok();
}

Status RunLocalUpgrade(const InstallerCommand& command) {
  ExecRequest request;
  request.argv = {"sudo"};
  if (command.password.empty()) {
    request.argv.insert(request.argv.end(), command.words.begin(), command.words.end());
  } else {
    if (Status one_line = CheckDbPassword(command.password); !one_line) return one_line;
    // sudo normally drops the caller's variables, so this one is named to be kept. The exec puts
    // the installer in the place of the shell that expanded it.
    request.argv.insert(request.argv.end(),
                        {fmt::format("--preserve-env={}", kDbPasswordEnv), "bash", "-c",
                         "exec " + ShellLine(command)});
    request.env = DbPasswordEnv(command.password);
  }
  request.on_stdout = WriteStdout;
  request.on_stderr = WriteStderr;
  ExecResult run = sys().runner->Run(request);
  if (run.error) return Fail(*run.error);
  return Ok();
}

Status RunRemoteUpgrade(SshClientWrapper& peer, const InstallerCommand& command) {
  if (command.words.empty()) return Failf("empty upgrade command");
  if (command.password.empty()) {
    return peer.RunSudoCommandEx(command.words[0],
                                 {command.words.begin() + 1, command.words.end()});
  }
  // The peer's shell reads a single line, so the password is checked before it is written there.
  if (Status one_line = CheckDbPassword(command.password); !one_line) return one_line;
  // A private file of the SSH user, read and removed by the shell that
  // starts the installer under sudo.
  std::string file = PeerStagingFile();
  // The newline is required: read reports failure when input ends without one, and the script then
  // exits with 1.
  if (Status written = peer.WritePrivateFileToPeer(command.password + "\n", file); !written) {
    return Fail(Error::Wrapf(written.error(), "hand the password to the peer: {}",
                             written.error()));
  }
  // The file's path arrives as $0. IFS= and -r keep outer blanks and backslashes, and rc saves
  // read's result before rm replaces it. The file is removed before exec, since nothing after a
  // successful exec would run.
  std::string script = fmt::format(
      "IFS= read -r {0} < \"$0\"; rc=$?; rm -f -- \"$0\"; [ \"$rc\" = 0 ] || exit 1; exec {1}",
      kDbPasswordEnv, ShellLine(command));
  // Kept aside so that the cleanup below cannot change the reported result.
  Status run = peer.RunSudoCommandEx("bash", {"-c", script, file});
  // Already gone unless the command never started.
  (void)peer.GetOutputWithSudo("rm -f " + file, false, false);
  return run;
}

}  // namespace nvx
