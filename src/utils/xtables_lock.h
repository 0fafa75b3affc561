// How iptables and ip6tables are told to wait for the xtables lock that
// another program holds: "-w SECONDS", so that a lock never released makes
// the call fail after that long instead of waiting for ever.
#pragma once

namespace nvx {

// Shorter than the firewall keeper's 10-second pass.
inline constexpr int kXtablesLockWaitSeconds = 5;

}  // namespace nvx
