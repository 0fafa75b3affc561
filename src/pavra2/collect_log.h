// The pieces of collect-log that tests look at: the archive's name and the
// shell text that gathers the files into a directory.
#pragma once

#include <chrono>
#include <string>

namespace nvx::pavra2 {

// "pavra2-log-2024-05-02T090307+0800.tgz": local time, the zone as "Z" or
// a sign and hhmm, no colons.
std::string CollectLogArchiveName(std::chrono::system_clock::time_point now);

// Five steps joined by ";" so that one failing does not stop the next:
// the status of both nodes, the monitor's journal of a week, keepalived's
// state dump (once keepalived has written it), the service check's log for `vip` and keepalived's state
// log, all into `dir`.
std::string CollectLogScript(const std::string& dir, const std::string& vip);

}  // namespace nvx::pavra2
