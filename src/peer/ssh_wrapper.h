// The connection to the peer as the commands use it: through a library
// connection when a password was known, otherwise through the system's ssh
// and scp with the current user's key (password-less mode), in batch mode
// with a connect time-out and keep-alive probes (utils/ssh_options.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "peer/ssh_session.h"

namespace nvx {

// A remote command's standard output and how it ended. In password-less
// mode the output is kept also when the command failed.
struct SshOutput {
  std::string output;
  MaybeError error;
};

class SshClientWrapper {
 public:
  SshClientWrapper() = default;

  // Runs sudo bash -c "COMMAND" (bash -c "COMMAND" without sudo) on the
  // peer; the peer's login shell expands "$", backquotes and backslashes in
  // the command first. With `echo` the output is also copied to the tool's
  // standard output. Password-less mode forces a terminal on the peer
  // ("ssh -ttq"): standard error arrives inside the output, lines end in
  // "\r\n".
  SshOutput GetOutputWithSudo(const std::string& command, bool sudo, bool echo);
  // With sudo, without echo.
  SshOutput GetOutput(const std::string& command);
  // With sudo and echo.
  Status RunCmdEx(const std::string& command);
  // The command and the arguments joined by blanks (unquoted), with sudo.
  Status RunRemotely(const std::string& command, const std::vector<std::string>& args);
  // RunCmd here and RunRemotely on the peer side by side: "local command:
  // CMD: ERROR" first, else "remote command: CMD: ERROR".
  Status RunLocallyAndRemotely(const std::string& command, const std::vector<std::string>& args);
  // "sudo" and each word quoted for the shell, so every argument reaches
  // the command as one word whatever it holds. Output goes to the tool's
  // own.
  Status RunSudoCommandEx(const std::string& command, const std::vector<std::string>& args);
  // Copies a local file to `remote_path` through a staging file in /tmp on
  // the peer, given its owner and mode and moved into place under sudo
  // (PlaceStagingCommand): the same final file on both transports. In
  // flight the staging file is private: the library writes it under umask
  // 077, scp gives it the local file's own mode (less the peer's umask), so
  // a private local file stays private.
  Status ScpToPeer(const std::string& local_path, const std::string& remote_path,
                   const PeerFileMode& mode = {});
  // Writes the bytes to `remote_path` through a private local temporary
  // file, leaving root's file of mode 0644 there.
  Status WriteToPeer(std::string_view input, const std::string& remote_path);
  // Writes the bytes to `remote_path` as the SSH user, leaving it with mode
  // 0600 (also when it existed with another mode).
  Status WritePrivateFileToPeer(std::string_view input, const std::string& remote_path);
  SshClientWrapper& SetSshWrapperUser(std::string user);
  // Closes the library connection; nothing to do in password-less mode.
  Status Close();

  const SshClientPtr& sc() const { return sc_; }
  bool pwless() const { return pwless_; }
  const std::string& sshRemote() const { return sshRemote_; }
  const std::string& scpRemote() const { return scpRemote_; }
  int port() const { return port_; }
  const std::string& execUser() const { return execUser_; }

 private:
  friend SshClientWrapper NewSshWrapper(SshClientPtr client, bool pwless, const std::string& user,
                                        const std::string& host, int port);

  // "ssh OPTIONS -p PORT [-ttq] REMOTE" and the given words, OPTIONS being
  // SshBatchOptions (no prompt, bounded connect, keep-alive).
  std::vector<std::string> SshArgv(bool terminal, std::vector<std::string> words) const;

  SshClientPtr sc_;
  bool pwless_ = false;
  std::string sshRemote_;
  std::string scpRemote_;
  int port_ = 22;
  std::string execUser_;
};

SshClientWrapper NewSshWrapper(SshClientPtr client, bool pwless, const std::string& user,
                               const std::string& host, int port);

}  // namespace nvx
