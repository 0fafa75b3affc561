/*
 * Offers the same operations over two transports, fixed when NewSshWrapper builds the object: the
 * ssh and scp programs in password-less mode, or an open library connection. Methods branch on
 * pwless_, and without that mode a null client gives the "not open" error instead of a crash.
 * Copies go to a staging file and are then put in place under sudo; WritePrivateFileToPeer instead
 * writes straight to its target as the login user. In password-less mode each command is a
 * separate ssh process, so nothing carries over from one to the next.
 */
#include "peer/ssh_wrapper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/shell.h"
#include "base/system.h"
#include "peer/console.h"
#include "peer/ssh_address.h"
#include "peer/ssh_session.h"
#include "utils/command.h"
#include "utils/ssh_options.h"

namespace nvx {
namespace {

Error NotConnected() { return Error("ssh connection to the peer is not open"); }

}  // namespace

SshClientWrapper NewSshWrapper(SshClientPtr client, bool pwless, const std::string& user,
                               const std::string& host, int port) {
  SshClientWrapper w;
  w.sc_ = std::move(client);
  w.pwless_ = pwless;
  // Both login targets are derived once here, from a host that may come with or without brackets.
  w.sshRemote_ = FormatSshRemote(user, host);
  w.scpRemote_ = FormatScpRemote(user, host);
  w.port_ = port;
  w.execUser_ = user;
  return w;
}

std::vector<std::string> SshClientWrapper::SshArgv(bool terminal,
                                                   std::vector<std::string> words) const {
  std::vector<std::string> argv{"ssh"};
  for (std::string& option : SshBatchOptions()) argv.push_back(std::move(option));
  argv.insert(argv.end(), {"-p", std::to_string(port_)});
  // "-tt" forces a terminal on the peer even when our own input is not one, and "q" silences ssh's
  // own notices.
  if (terminal) argv.push_back("-ttq");
  argv.push_back(sshRemote_);
  // Everything after the target is the remote command; ssh joins these words with blanks into one
  // line for the peer's login shell.
  for (std::string& w : words) argv.push_back(std::move(w));
  return argv;
}

SshOutput SshClientWrapper::GetOutputWithSudo(const std::string& command, bool sudo, bool echo) {
  if (pwless_) {
    std::vector<std::string> words;
    if (sudo) words.push_back("sudo");
    // The double quotes are sent as part of the word because ssh's joining would lose the
    // grouping. For "ls /tmp" the peer sees bash -c "ls /tmp"; without them bash would run ls
    // alone and take /tmp as its $0.
    words.insert(words.end(), {"bash", "-c", "\"" + command + "\""});
    ExecRequest request;
    request.argv = SshArgv(true, std::move(words));
    if (echo) request.on_stdout = WriteStdout;
    request.on_stderr = WriteStderr;
    ExecResult result = sys().runner->Run(request);
    // Output gathered before a failure is returned along with the error here, while the library
    // branch below returns none.
    return {std::move(result.out), std::move(result.error)};
  }
  if (!sc_) return {"", NotConnected()};
  Result<std::string> out = GetSshOutputExWithSudoAndToConsole(*sc_, "", command, sudo, echo);
  if (!out) return {"", out.error()};
  return {std::move(*out), std::nullopt};
}

SshOutput SshClientWrapper::GetOutput(const std::string& command) {
  return GetOutputWithSudo(command, true, false);
}

Status SshClientWrapper::RunCmdEx(const std::string& command) {
  SshOutput out = GetOutputWithSudo(command, true, true);
  if (out.error) return Fail(*out.error);
  return Ok();
}

Status SshClientWrapper::RunRemotely(const std::string& command,
                                     const std::vector<std::string>& args) {
  SshOutput out = GetOutputWithSudo(JoinCommand(command, args), true, false);
  if (out.error) return Fail(*out.error);
  return Ok();
}

Status SshClientWrapper::RunLocallyAndRemotely(const std::string& command,
                                               const std::vector<std::string>& args) {
  // Filled in by one thread each and read only after both joins. Going through RunRemotely makes
  // this work in either mode.
  Status local, remote;
  std::thread local_task([&] { local = RunCmd(command, args); });
  std::thread remote_task([&] { remote = RunRemotely(command, args); });
  local_task.join();
  remote_task.join();
  if (!local) return Fail(Error::Wrapf(local.error(), "local command: {}: {}", command, local.error()));
  if (!remote) {
    return Fail(Error::Wrapf(remote.error(), "remote command: {}: {}", command, remote.error()));
  }
  return Ok();
}

Status SshClientWrapper::RunSudoCommandEx(const std::string& command,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> words{command};
  words.insert(words.end(), args.begin(), args.end());
  // This line gets no bash -c around it, so the login shell parses it just once.
  std::string line = "sudo " + ShellJoin(words);
  if (pwless_) {
    ExecRequest request;
    // Passed as a single word, so ssh has nothing to join and sends the line as built.
    request.argv = SshArgv(true, {line});
    request.on_stdout = WriteStdout;
    request.on_stderr = WriteStderr;
    ExecResult result = sys().runner->Run(request);
    if (result.error) return Fail(*result.error);
    return Ok();
  }
  if (!sc_) return Fail(NotConnected());
  Result<std::string> out = GetSshOutputDirectAndToConsole(*sc_, "", line, true);
  if (!out) return Fail(out.error());
  return Ok();
}

Status SshClientWrapper::ScpToPeer(const std::string& local_path, const std::string& remote_path,
                                   const PeerFileMode& mode) {
  if (!pwless_) {
    if (!sc_) return Fail(NotConnected());
    // Opened before any session starts, so an unreadable local file fails without touching the
    // peer.
    std::ifstream file(local_path, std::ios::binary);
    if (!file) {
      return Failf("open localpath failed: open {}: {}", local_path, std::strerror(errno));
    }
    return nvx::ScpToPeer(*sc_, file, remote_path, mode);
  }
  // The library branch gets this check inside nvx::ScpToPeer; this branch builds its own commands
  // and has to make it itself.
  if (Status safe = CheckRemoteCopy(remote_path, mode); !safe) return safe;
  std::string staging = PeerStagingFile();
  Bash scp;
  scp.PipeFail = true;
  // scp logs in as the ordinary user, who may lack rights on the final directory, hence the
  // staging file. The port option is "-P" here, unlike ssh's "-p", which scp uses for preserving
  // times and modes.
  scp.Script = fmt::format("scp {} -P {} {} {}", SshBatchOptionsText(), port_,
                           ShellQuote(local_path), ShellQuote(scpRemote_ + ":" + staging));
  Bash::Outcome copied = scp.RunWithReturn();
  if (copied.error) {
    // scp's own explanation, as ssh's reaches the terminal in this mode.
    WriteStderr(copied.stderr_text);
    return Fail(*copied.error);
  }
  SshOutput moved =
      GetOutputWithSudo(PlaceStagingCommand(staging, remote_path, mode), true, false);
  if (moved.error) {
    // Perhaps root's by now: removed under sudo.
    (void)GetOutputWithSudo("rm -f " + staging, true, false);
    return Fail(*moved.error);
  }
  return Ok();
}

Status SshClientWrapper::WriteToPeer(std::string_view input, const std::string& remote_path) {
  // Refused before the temporary file is created, so there is nothing to clean up.
  if (Status safe = CheckRemotePath(remote_path); !safe) return safe;
  const char* tmpdir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as not set.
  std::string dir = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  Result<std::string> temp = sys().fs->MakeTempFile(dir, "nxxxxxxx", 0600);
  if (!temp) return Fail(Error::Wrapf(temp.error(), "create temp file failed: {}", temp.error()));
  // Removes the local file on every return below, a failed write included. It holds a reference
  // into temp, which is safe because it is declared later and so destroyed first; the copy has
  // finished by then.
  struct RemoveAfter {
    const std::string& path;
    ~RemoveAfter() { (void)sys().fs->Remove(path); }
  } remove_after{*temp};

  // Kept private: scp hands the mode on to the staging file on the peer.
  if (Status written = sys().fs->WriteFile(*temp, std::string(input), 0600); !written) {
    return Fail(Error::Wrapf(written.error(), "Copy file failed: {}", written.error()));
  }
  // The final file is readable by everyone although the temporary one was not: the mode is set on
  // the peer by the placing step.
  return ScpToPeer(*temp, remote_path, PeerFileMode{0644, "root:root"});
}

Status SshClientWrapper::WritePrivateFileToPeer(std::string_view input,
                                                const std::string& remote_path) {
  if (Status safe = CheckRemotePath(remote_path); !safe) return safe;
  // A file that exists already is made private before the bytes go in.
  std::string path = ShellQuote(remote_path);
  // For a new file the -e test skips chmod, and umask 077 creates it with mode 0600. For an
  // existing one chmod must succeed first; if it fails, "&&" keeps cat from running and the old
  // content stays. The doubled braces are format escapes for single ones.
  std::string line =
      fmt::format("umask 077; {{ [ ! -e {0} ] || chmod 0600 {0}; }} && /bin/cat > {0}", path);
  if (pwless_) {
    ExecRequest request;
    // No terminal this time: one would echo the input and act on control characters in it instead
    // of passing the bytes through.
    request.argv = SshArgv(false, {line});
    request.stdin_data = std::string(input);
    request.on_stdout = WriteStdout;
    request.on_stderr = WriteStderr;
    ExecResult result = sys().runner->Run(request);
    if (result.error) return Fail(*result.error);
    return Ok();
  }
  if (!sc_) return Fail(NotConnected());
  // Run without sudo, so the SSH user needs write access to the path and owns a newly created
  // file.
  Result<std::string> out = GetSshOutputExWithSudoAndToConsole(*sc_, input, line, false, false);
  if (!out) return Fail(out.error());
  return Ok();
}

// Changes execUser_ alone: the ssh and scp targets keep the user given to NewSshWrapper, so logins
// are not affected. Returns the wrapper itself so that calls can be chained.
SshClientWrapper& SshClientWrapper::SetSshWrapperUser(std::string user) {
  execUser_ = std::move(user);
  return *this;
}

Status SshClientWrapper::Close() {
  // There is no lasting connection to end in password-less mode. The client stays set afterwards,
  // so a second call reaches its Close again, which by its contract does nothing.
  if (pwless_ || !sc_) return Ok();
  return sc_->Close();
}

}  // namespace nvx
