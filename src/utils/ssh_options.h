// The options of every run of the system's ssh (and of scp, which passes
// them on) towards the peer: never a prompt, so a key that does not work
// fails at once; a bounded connect and protocol greeting, so a peer that
// accepts the connection and then says nothing does not hold the caller;
// and keep-alive probes, so a connection whose peer falls silent later is
// given up.
#pragma once

#include <string>
#include <vector>

namespace nvx {

inline constexpr int kSshConnectTimeoutSeconds = 5;
// A peer that misses this many probes this many seconds apart is gone.
inline constexpr int kSshServerAliveIntervalSeconds = 5;
inline constexpr int kSshServerAliveCountMax = 3;

// "-o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=5
// -o ServerAliveCountMax=3", one word each.
std::vector<std::string> SshBatchOptions();
// The same words joined by blanks, for a shell line.
std::string SshBatchOptionsText();

}  // namespace nvx
