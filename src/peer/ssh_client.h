// An open, authenticated SSH connection to the peer, on which commands run
// one session each. GetSshClient makes one with the SSH library; tests put
// their own behind the same interface.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nvx {

// What one remote command printed and how it ended.
struct RemoteRun {
  std::string out;
  std::string err;
  // Absent exactly when the command exited with status 0. A non-zero exit
  // reads "exit status N" (kind "exit-status", code N).
  MaybeError error;
};

using OutputSink = std::function<void(std::string_view)>;

class SshClient {
 public:
  virtual ~SshClient() = default;

  // Runs `command` in a new session (the peer's login shell interprets
  // it). The command reads `input` to its end, then end of file.
  // `on_stdout`, when set, sees standard output as it arrives.
  virtual RemoteRun Exec(const std::string& command, std::istream& input,
                         const OutputSink& on_stdout) = 0;
  // Ends the connection; later runs fail. Closing twice does nothing.
  virtual Status Close() = 0;
  // The connection's remote end, "host:port" (an IPv6 host in square
  // brackets); empty when not known.
  virtual std::string RemoteAddress() const { return {}; }
};

using SshClientPtr = std::shared_ptr<SshClient>;

// How long connecting, the key exchange and authentication may take before
// the attempt fails: a peer that does not answer must not hang the tool.
// Remote commands themselves have no limit.
inline constexpr std::chrono::seconds kSshConnectTimeout{15};

struct SshConnectOptions {
  std::chrono::milliseconds timeout = kSshConnectTimeout;
};

// Connects to the login "user[:password]@host[:port]". Authentication tries
// the current user's ~/.ssh/id_rsa, then the password. The peer's host key
// is checked against ~/.ssh/known_hosts: a new host is added, a changed key
// refused. Fails with "ssh USER@ADDRESS failed: CAUSE".
Result<SshClientPtr> GetSshClient(const std::string& login,
                                  const SshConnectOptions& options = {});

}  // namespace nvx
