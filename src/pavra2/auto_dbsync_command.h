// auto-dbsync: the service check's unattended repair of broken
// replication (dbsync/auto_dbsync.h), as a command.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dbsync/auto_dbsync.h"
#include "pavra2/command.h"

namespace nvx::pavra2 {

using AutoDbsyncRunner = std::function<AutoDbsyncResult(int trigger, bool peerTriggered)>;

// Parses the options, refuses an errno other than 1236 or 1594 before
// anything else is done, runs the pipeline and reports its result: a
// line on standard output for success, the error "auto-dbsync ID blocked
// at STAGE: MESSAGE" otherwise. Help ends the process with status 0, a bad
// option with 2.
Status doAutoDbsyncWith(GlobalOpt& opt, const std::vector<std::string>& args,
                        const AutoDbsyncRunner& run);

}  // namespace nvx::pavra2
