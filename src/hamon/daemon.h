// What the daemon's watches share: the options, the stop word, the facts
// read at start-up, and the few hooks through which tests stand in for the
// management node's API, the task threads and the service manager.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "hamon/options.h"
#include "hamon/stop_word.h"
#include "rt/install_record.h"
#include "rt/sys_info.h"

namespace nvx::hamon {

struct Hooks {
  // The management node's readiness request with a time-out in seconds.
  std::function<Status(int seconds)> check_mn_response;
  // Starts a task that may outlive the caller's round.
  std::function<void(std::function<void()>)> start_task;
  // Sends a state ("READY=1", "STOPPING=1") to the service manager.
  std::function<void(const char* state)> notify;
  // Ends the client sessions of the local database once the node gave the
  // VIP up (hamon/client_sessions.h); returns how many it ended.
  std::function<Result<int>()> end_client_sessions;

  // The real ones: HTTP to the local management node, detached threads,
  // sd_notify, the database client as the suite's account.
  static Hooks Real();
};

struct Daemon {
  Options opts;
  StopWord stop;
  // Absent when /etc/pavra2.conf could not be read at start-up.
  std::optional<InstallRecord> record;
  SysInfo sys_info;
  Hooks hooks = Hooks::Real();
};

// The management node's DB.url must name `address` (an IPv6 one in
// brackets) right after "//" and before ":".
Status checkDbUrl(const std::string& address);

// Start-up from the check of the database URL on (the options are parsed),
// the wait for the replica, the main loop and the stop, watching with
// `monitor` (which must outlive every task it starts). Returns the exit
// status: 0 after a stop on the stop word, 2 when the host cannot be
// prepared.
class MnMonitor;
int Serve(Daemon& d, MnMonitor& monitor, bool start_signal_watcher);

// Before watching: lets a reachable, healthy peer finish feeding the local
// replica.
void waitForReplica(Daemon& d);

}  // namespace nvx::hamon
