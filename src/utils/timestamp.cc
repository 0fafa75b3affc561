/*
 * Formats the system clock's time in the process's local zone and appends a suffix derived from
 * tm_gmtoff.
 */
#include "utils/timestamp.h"

#include <time.h>

#include <cstdlib>

#include "base/system.h"

namespace nvx {

std::string NowRFC3339() {
  time_t now = std::chrono::system_clock::to_time_t(sys().clock->Now());
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[32];
  ::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H%M%S", &local);
  std::string text = stamp;
  long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  // Both fields need a non-negative value: -35100 becomes 9 hours and 2700 / 60 = 45 minutes,
  // "-0945".
  offset = std::labs(offset);
  // The offset's sign is always written as '-'.
  return text + fmt::format("-{:02}{:02}", offset / 3600, (offset % 3600) / 60);
}

}  // namespace nvx
