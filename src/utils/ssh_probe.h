// Whether a local user can log in to a host by key, without any prompt.
#pragma once

#include <string>

#include "base/error.h"

namespace nvx {

struct SshProbe {
  bool available = false;
  // Present exactly when not available.
  MaybeError error;
};

// Runs "date" on user@host:port through ssh as the local user `user`, with
// the peer options of utils/ssh_options.h (batch mode, connect time-out),
// accepting and recording a host key not yet known.
SshProbe IsSSHAvailable(const std::string& user, const std::string& host, int port);
// The same; the error reads "access USER@HOST:PORT CAUSE".
SshProbe IsUserHostSSHAvailable(const std::string& user, const std::string& host, int port);
// IsUserHostSSHAvailable for the user running this process.
SshProbe IsHostSSHAvailable(const std::string& host, int port);

}  // namespace nvx
