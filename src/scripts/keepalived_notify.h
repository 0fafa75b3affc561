// The notifier "nx-keepalived-notify": keepalived runs it on every state
// change (and the service check on a fault) with the state word and the
// VIP. It makes the new master reachable at once, keeps /etc/hosts in step
// and appends one line per call to the state log
// "/var/log/nimvex/keepalived_status.log":
//   YYYY-MM-DD hh:mm:ss, VIP, STATE
// On MASTER it announces an IPv4 VIP to the gateway with whichever arping
// the node has (iputils' or Thomas Habets' options); a failed announcement
// goes to the system log, never into the state log or the exit status.
#pragma once

#include <string>

#include "base/error.h"

namespace nvx {

// The model of the notifier (the name is spelled so on purpose).
struct KeepalivedNofity {
  // The interface that carries the VIP.
  std::string Device;
  // The primary family's gateway; may be empty.
  std::string Gateway;

  // The /bin/sh script (template "keepalived-notify"). Device and gateway
  // go in as shell literals, so no value can change a command.
  Result<std::string> BuildConf() const;
};

}  // namespace nvx
