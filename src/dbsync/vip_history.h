// The VIP's history on this node, as the keepalived notifier writes it to
// its state log: "YYYY-MM-DD hh:mm:ss, VIP, STATE" per change, in the
// node's local time. A VIP that left the node and came back within a
// minute may have been served by both nodes for that moment.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nvx {

struct kaEvent {
  std::chrono::system_clock::time_point ts;
  std::string state;
};

// One state-log line: split at the first two commas, the first part read
// as local date and time, the third part (trimmed) the state. Nothing for
// a line with fewer than three parts or an unreadable time.
std::optional<kaEvent> parseKaLine(std::string_view line);

// Whether, among the events of the last `window` (now from the clock
// seam), three consecutive ones read MASTER, BACKUP, MASTER with less than
// 60 seconds from the first to the third. Lines that do not parse are
// left out; a line longer than 64 KiB ends the reading, and what was read
// before it counts. Fails when the file cannot be read.
Result<bool> hasVipInstabilityInFile(const std::string& path, std::chrono::seconds window);

}  // namespace nvx
