/*
 * Runs commands and copies files over an open library connection. The command helpers differ in
 * how they wrap the text for the peer's login shell, and all end in the stream form of
 * GetSshOutputDirectAndToConsole, where the one call to Exec is made and a failure gets the
 * command's standard error attached. A copy takes two such runs: the bytes go into a staging file
 * as the SSH user, then sudo puts that file in place. Values placed in a double-quoted command
 * must pass the path checks first.
 */
#include "peer/ssh_session.h"

#include <sstream>
#include <thread>

#include "base/paths.h"
#include "base/shell.h"
#include "base/system.h"
#include "peer/console.h"
#include "utils/command.h"

namespace nvx {

Result<std::string> GetSshOutputDirectAndToConsole(SshClient& client, std::istream& input,
                                                   const std::string& command, bool echo) {
  // Left empty without echo; the output is still collected in run.out.
  OutputSink sink;
  if (echo) sink = WriteStdout;
  RemoteRun run = client.Exec(command, input, sink);
  // Standard error carries the useful part, since the error alone may read just "exit status 1".
  // Anything already printed to standard output is dropped.
  if (run.error) return Fail(Error::Wrapf(*run.error, "{}: {}", *run.error, run.err));
  // The move is needed because run.out is a member, not a local variable, and would otherwise be
  // copied.
  return std::move(run.out);
}

Result<std::string> GetSshOutputDirectAndToConsole(SshClient& client, std::string_view input,
                                                   const std::string& command, bool echo) {
  // The stream owns a copy of the input and lives until the call below returns.
  std::istringstream stream{std::string(input)};
  return GetSshOutputDirectAndToConsole(client, stream, command, echo);
}

Result<std::string> GetSshOutputExWithSudoAndToConsole(SshClient& client, std::istream& input,
                                                       const std::string& command, bool sudo,
                                                       bool echo) {
  // The login shell handles this text before sudo starts, so a "$HOME" in the command becomes the
  // SSH user's, not root's.
  std::string wrapped = fmt::format("{}bash -c \"{}\"", sudo ? "sudo " : "", command);
  return GetSshOutputDirectAndToConsole(client, input, wrapped, echo);
}

Result<std::string> GetSshOutputExWithSudoAndToConsole(SshClient& client, std::string_view input,
                                                       const std::string& command, bool sudo,
                                                       bool echo) {
  std::istringstream stream{std::string(input)};
  return GetSshOutputExWithSudoAndToConsole(client, stream, command, sudo, echo);
}

Result<std::string> GetSshScriptOutput(SshClient& client, std::istream& input,
                                       const std::string& script, bool sudo, bool echo) {
  // Quoted as one word, the script reaches the inner bash untouched, and a "$HOME" in it is
  // expanded there, after sudo.
  std::string wrapped = fmt::format("{}bash -c {}", sudo ? "sudo " : "", ShellQuote(script));
  return GetSshOutputDirectAndToConsole(client, input, wrapped, echo);
}

Result<std::string> GetSshScriptOutput(SshClient& client, std::string_view input,
                                       const std::string& script, bool sudo, bool echo) {
  std::istringstream stream{std::string(input)};
  return GetSshScriptOutput(client, stream, script, sudo, echo);
}

Status RunSshScript(SshClient& client, const std::string& script) {
  // The empty input gives end of file at once, so a script that reads standard input does not
  // wait.
  Result<std::string> out = GetSshScriptOutput(client, "", script, true);
  if (!out) return Fail(out.error());
  return Ok();
}

Result<std::string> GetSshOutputEx(SshClient& client, std::string_view input,
                                   const std::string& command) {
  return GetSshOutputExWithSudoAndToConsole(client, input, command, true, false);
}

Status RunSshCmdEx(SshClient& client, const std::string& command) {
  Result<std::string> out = GetSshOutputEx(client, "", command);
  if (!out) return Fail(out.error());
  return Ok();
}

std::string PeerStagingFile() {
  std::string suffix;
  // Two digits per byte keep the zeros, 7 giving "07", so 12 bytes make a suffix of 24 characters.
  // The unsigned type keeps bytes above 127 from formatting as negative numbers.
  for (unsigned char c : sys().random->Bytes(12)) suffix += fmt::format("{:02x}", c);
  return fmt::format("{}/scpTmpFile{}", paths::kTempDir, suffix);
}

Status CheckRemotePath(const std::string& remote_path) {
  // ShellQuote does not help against these four: its single quotes end up inside the outer double
  // quotes, where the login shell treats them as ordinary characters and still expands what they
  // enclose.
  if (remote_path.find_first_of("$`\\\"") != std::string::npos) {
    return Failf("remote path \"{}\" holds a character that the peer's shell would expand",
                 remote_path);
  }
  return Ok();
}

Status CheckRemoteCopy(const std::string& remote_path, const PeerFileMode& mode) {
  if (Status safe = CheckRemotePath(remote_path); !safe) return safe;
  if (mode.owner.empty() || mode.owner.find_first_of("$`\\\"") != std::string::npos) {
    return Failf("owner \"{}\" of remote path {} is empty or holds a character that the peer's "
                 "shell would expand",
                 mode.owner, remote_path);
  }
  return Ok();
}

Status ScpToPeer(SshClient& client, std::istream& input, const std::string& remote_path,
                 const PeerFileMode& mode) {
  // Checked before the first session, so a refused copy leaves nothing on the peer.
  if (Status safe = CheckRemoteCopy(remote_path, mode); !safe) return safe;
  std::string staging = PeerStagingFile();
  // umask and cat share one bash, so the staging file is created with mode 0600. Without sudo it
  // belongs to the SSH user, who needs no rights on the final directory yet.
  Result<std::string> copied =
      GetSshOutputExWithSudoAndToConsole(client, input, "umask 077; /bin/cat > " + staging,
                                         false, false);
  // A failed transfer leaves no staging file behind; once handed to its
  // owner, only root may remove it.
  auto discard = [&](bool sudo) {
    (void)GetSshOutputExWithSudoAndToConsole(client, "", "rm -f " + staging, sudo, false);
  };
  if (!copied) {
    // No sudo needed: the file, if it was created, is still the SSH user's.
    discard(false);
    return Fail(Error::Wrapf(copied.error(), "scp tmp file fail: {}", copied.error()));
  }
  Result<std::string> moved = GetSshOutputExWithSudoAndToConsole(
      client, "", PlaceStagingCommand(staging, remote_path, mode), true, false);
  if (!moved) {
    // The failed chain may have got past chown, so the file may already have its new owner.
    discard(true);
    return Fail(Error::Wrapf(moved.error(), "mv tmp file fail: {}", moved.error()));
  }
  return Ok();
}

Status ScpToPeer(SshClient& client, std::string_view input, const std::string& remote_path,
                 const PeerFileMode& mode) {
  std::istringstream stream{std::string(input)};
  return ScpToPeer(client, stream, remote_path, mode);
}

std::string PlaceStagingCommand(const std::string& staging, const std::string& remote_path,
                                const PeerFileMode& mode) {
  std::string from = ShellQuote(staging);
  // Each "&&" stops the chain at the first failure, so a file without its owner or mode is not
  // moved. chown precedes chmod because changing the owner can clear set-user-ID bits. Mode 0644
  // is printed in octal as "0644".
  return fmt::format("chown {} {} && chmod {:04o} {} && mv -f {} {}", ShellQuote(mode.owner),
                     from, mode.mode, from, from, ShellQuote(remote_path));
}

std::string JoinCommand(const std::string& command, const std::vector<std::string>& args) {
  std::string line = command;
  // The line is split again by a shell, so an argument "a b" arrives as two words.
  for (const std::string& a : args) line += " " + a;
  return line;
}

Status ConcurrentRunCmdLocallyAndRemotely(SshClient& client, const std::string& command,
                                          const std::vector<std::string>& args) {
  // Each thread writes its own status, and both are joined before either is read, so no lock is
  // needed. A failure on one side does not stop the other.
  Status local, remote;
  std::thread local_task([&] { local = RunCmd(command, args); });
  std::thread remote_task([&] { remote = RunSshCmdEx(client, JoinCommand(command, args)); });
  local_task.join();
  remote_task.join();
  std::string shown_args = "[";
  // Two arguments are shown as "[a b]", none as "[]".
  for (size_t i = 0; i < args.size(); ++i) shown_args += (i ? " " : "") + args[i];
  shown_args += "]";
  // When both sides fail, the remote error is not reported.
  if (!local) {
    return Fail(Error::Wrapf(local.error(), "local command: {} {} {}", command, shown_args,
                             local.error()));
  }
  if (!remote) {
    return Fail(Error::Wrapf(remote.error(), "remote command: {} {} {}", command, shown_args,
                             remote.error()));
  }
  return Ok();
}

}  // namespace nvx
