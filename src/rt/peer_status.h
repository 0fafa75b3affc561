// Running the generated scripts on the peer and reading what they print:
// the peer's HA status and its root file system's use.
#pragma once

#include <string>

#include "base/error.h"
#include "rt/ha_status.h"
#include "rt/node_info.h"

namespace nvx {

// What a script run on the peer printed, and how it ended. The buffers
// are filled also when the run failed.
struct PeerScriptRun {
  std::string out;
  // Empty when the run went through the SSH library, where standard error
  // is part of the error's text.
  std::string err;
  MaybeError error;
};

// The name of the user this process runs as; "root" when it cannot be
// determined.
std::string CurrentUserNameOrRoot();

// A failed run on the peer at `peer_ip` (reached on the default SSH port),
// with the hint to name another port: "CAUSE\n\nuse 'pavra2 status -peer
// USER@PEER_IP:N' to use SSH port N other than 22\n".
Error WithSshPortHint(const Error& cause, const std::string& peer_ip);

// ShowPeerStatusWithRoleAndUser as the current user.
PeerScriptRun ShowPeerStatusWithRole(const std::string& peer, const std::string& script,
                                     const std::string& argument, bool print);

// Runs "script argument" under sudo on the peer. `peer` is either an SSH
// address (host, host:port, [v6]:port), reached through the system's ssh
// as the local user `user` with that user's key, or a login
// "user[:password]@address", reached through the SSH library as the user
// it names. `print` shows the output on standard output, in the second way
// only.
PeerScriptRun ShowPeerStatusWithRoleAndUser(const std::string& peer, const std::string& script,
                                            const std::string& argument, const std::string& user,
                                            bool print);

// The peer's status: its status script run as the facts' execution user,
// at PeerIp (and PeerPort when above 0), parsed and offered to the status
// listeners.
Result<HaStatus> GetPeerStatus(const NodeInfo& facts);

// The use of the peer's root file system as df prints it ("42%"), read
// over SSH on the given port as the current user, by key.
Result<std::string> GetPeerDiskUsePercentage(int port);

}  // namespace nvx
