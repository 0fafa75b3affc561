// Time stamps safe for file names.
#pragma once

#include <string>

namespace nvx {

// The current local time (sys().clock) as "YYYY-MM-DDTHHMMSS" and the zone:
// "Z" for UTC, else "-hhmm" for any offset, east or west (both +08:00 and
// -08:00 read -0800).
std::string NowRFC3339();

}  // namespace nvx
