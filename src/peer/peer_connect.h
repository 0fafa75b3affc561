// How the commands open their connection to the peer.
#pragma once

#include <string>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "peer/ssh_wrapper.h"

namespace nvx {

// The wrapper for the current user: a library connection with the
// password when one is given, else password-less mode once a key login to
// host:port has been proved to work.
Result<SshClientWrapper> getSshWrapper(const std::string& password, const std::string& host,
                                       int port);

// A library connection as `user` (with the password, when given). Fails
// with "connect LOGIN: CAUSE", the password shown as "******".
Result<SshClientPtr> getSshClient(const std::string& user, const std::string& host,
                                  const std::string& password, int port,
                                  const SshConnectOptions& options = {});

}  // namespace nvx
