// The replica's state as the installation waits for it: both threads
// running, or an error that will not go away by itself.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "rt/install_args.h"

namespace nvx {

struct SlaveStatus {
  std::string IoRunning;
  std::string SqlRunning;
  std::string LastErrno;
  std::string LastError;
  std::string LastIoError;
  std::string LastSqlError;

  // Both threads stopped with an error, or the master refused the login.
  bool Failed() const;
  // The fields as a small right-aligned report.
  std::string String() const;
};

// Reads a "SHOW SLAVE STATUS \G" listing; missing lines leave their field
// empty. Never fails.
SlaveStatus parseSlaveStatus(const std::string& output);

Result<SlaveStatus> getLocalSlaveStatus(const InstallArgs& args);
Result<SlaveStatus> getRemoteSlaveStatus(const InstallArgs& args, SshClient& client);

// Polls `getter` every half second, at most 2 x syncTimeout times, until
// both threads run. Each status read is shown on standard error. A failed
// status ends the wait at once.
Status waitSlaveStatus(const InstallArgs& args,
                       const std::function<Result<SlaveStatus>()>& getter);

// Points this node's replica at the peer's current master position and
// starts it (the peer replicates from here already).
Status waitLocalStatus(const InstallArgs& args, SshClient& client);

}  // namespace nvx
