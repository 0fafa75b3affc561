// Commands and file transfers over a library connection to the peer. Every
// operation opens one session on the connection and closes it when done.
#pragma once

#include <sys/types.h>

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "peer/ssh_client.h"

namespace nvx {

// Runs `command` as it is (the peer's login shell interprets it) with
// `input` on its standard input. Returns standard output; with `echo` it is
// also copied to the tool's standard output as it arrives. On failure:
// "ERROR: STDERR", and no output.
Result<std::string> GetSshOutputDirectAndToConsole(SshClient& client, std::istream& input,
                                                   const std::string& command, bool echo);
Result<std::string> GetSshOutputDirectAndToConsole(SshClient& client, std::string_view input,
                                                   const std::string& command, bool echo);

// The same with the command wrapped as sudo bash -c "COMMAND" (bash -c
// "COMMAND" without sudo). The command goes between the double quotes
// unchanged: the peer's login shell expands "$", backquotes and
// backslashes in it first, and a double quote in it ends the quoted text.
Result<std::string> GetSshOutputExWithSudoAndToConsole(SshClient& client, std::istream& input,
                                                       const std::string& command, bool sudo,
                                                       bool echo);
Result<std::string> GetSshOutputExWithSudoAndToConsole(SshClient& client, std::string_view input,
                                                       const std::string& command, bool sudo,
                                                       bool echo);

// Runs `script` with bash on the peer (through sudo when asked), the script
// handed over as one single-quoted word: the login shell changes nothing in
// it, so values quoted with ShellQuote inside it arrive exactly as written.
// The way to run anything that carries an operator's value. On failure:
// "ERROR: STDERR", and no output.
Result<std::string> GetSshScriptOutput(SshClient& client, std::istream& input,
                                       const std::string& script, bool sudo, bool echo = false);
Result<std::string> GetSshScriptOutput(SshClient& client, std::string_view input,
                                       const std::string& script, bool sudo, bool echo = false);
// With sudo and empty input; the output is dropped.
Status RunSshScript(SshClient& client, const std::string& script);

// With sudo, without echo.
Result<std::string> GetSshOutputEx(SshClient& client, std::string_view input,
                                   const std::string& command);
// GetSshOutputEx with empty input; the output is dropped.
Status RunSshCmdEx(SshClient& client, const std::string& command);

// What a file copied to the peer ends as: its permission bits and its
// owner, "USER:GROUP". Unless a caller says otherwise, root's and readable
// by everyone, as a file that root wrote on the peer itself.
struct PeerFileMode {
  mode_t mode = 0644;
  std::string owner = "root:root";
};

// Writes `input` to `remote_path` on the peer: first into a new staging
// file in /tmp that only the SSH user can read (umask 077), then, under
// sudo, given its owner and mode and moved into place
// (PlaceStagingCommand). A failed step removes the staging file.
Status ScpToPeer(SshClient& client, std::istream& input, const std::string& remote_path,
                 const PeerFileMode& mode = {});
Status ScpToPeer(SshClient& client, std::string_view input, const std::string& remote_path,
                 const PeerFileMode& mode = {});

// The command, for sudo bash -c "..." on the peer, that gives a staging
// file its owner and mode first and only then moves it to `remote_path`:
// the file appears there with both, never with the staging file's.
std::string PlaceStagingCommand(const std::string& staging, const std::string& remote_path,
                                const PeerFileMode& mode);

// Runs RunCmd(command, args) here and RunSshCmdEx with the command and the
// arguments joined by blanks on the peer, side by side, and waits for both.
// A local error wins: "local command: CMD [ARGS] ERROR", else "remote
// command: CMD [ARGS] ERROR".
Status ConcurrentRunCmdLocallyAndRemotely(SshClient& client, const std::string& command,
                                          const std::vector<std::string>& args);

// A staging file on the peer: "/tmp/scpTmpFile" and a suffix drawn from
// the secure random source, so that no other user of the peer can guess
// the name and create the file first.
std::string PeerStagingFile();

// Refuses a remote path that the peer's shell would change inside double
// quotes ($, backquote, backslash, double quote): such a path cannot be
// passed through sudo bash -c "..." safely.
Status CheckRemotePath(const std::string& remote_path);
// The same for the path and the owner of a copy.
Status CheckRemoteCopy(const std::string& remote_path, const PeerFileMode& mode);

// The words joined by single blanks, unquoted.
std::string JoinCommand(const std::string& command, const std::vector<std::string>& args);

}  // namespace nvx
