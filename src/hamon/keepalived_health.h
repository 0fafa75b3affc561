// What the daemon can tell about the local keepalived: whether its unit
// runs, whether one of its processes is stopped by a signal (frozen: it
// neither advertises nor gives its addresses up), and the last state its
// notifier recorded for a VIP.
#pragma once

#include <string>
#include <vector>

namespace nvx::hamon {

enum class KeepalivedHealth {
  kHealthy,   // the unit is active and no process of it is frozen
  kStopped,   // the unit is inactive or failed
  kFrozen,    // a keepalived process is in state T (stopped or traced)
  kUnknown,   // the unit is on its way up or down, or systemctl said nothing
};

struct KeepalivedReading {
  KeepalivedHealth health = KeepalivedHealth::kUnknown;
  // Every keepalived process in state T, also beside a stopped unit (a
  // frozen child outlives its killed parent).
  std::vector<std::string> frozen_pids;
  // For the log: "unit failed", "process 813 in state T".
  std::string detail;
};

// Reads "systemctl is-active keepalived" and the states of the keepalived
// processes of this PID namespace (ps lists those of containers too,
// whose keepalived is not this node's).
KeepalivedReading ReadKeepalived();

// The state word of the last line the notifier wrote for `vip` (compared
// by value) in the state log text ("YYYY-MM-DD hh:mm:ss, VIP, STATE");
// empty when no line names it.
std::string LastRecordedState(const std::string& log_text, const std::string& vip);

}  // namespace nvx::hamon
