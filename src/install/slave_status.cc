/*
 * Reads the replica state of either node and waits until replication runs. A getter runs the
 * status statement as root and parses the listing; waitSlaveStatus takes the getter as a
 * parameter, so one loop serves both nodes. waitLocalStatus does no polling: it takes the peer's
 * binlog position and repoints the local replica, and the caller polls afterwards.
 */
#include "install/slave_status.h"

#include <chrono>
#include <iostream>

#include "base/shell.h"
#include "base/system.h"
#include "install/db_client.h"
#include "install/initial_replication.h"
#include "rt/report_text.h"

namespace nvx {
namespace {

// \G makes the client print one "name: value" line per column, the form parseSlaveStatus needs.
constexpr char kShowSlaveStatus[] = "SHOW SLAVE STATUS \\G";

}  // namespace

bool SlaveStatus::Failed() const {
  // One stopped thread is not enough, and neither are two without an error, as right after a stop.
  if (IoRunning == "No" && SqlRunning == "No" && !LastError.empty()) return true;
  // A refused login counts even while the I/O thread says "Connecting", because it would keep
  // retrying with the same password.
  return LastIoError.find("Access denied") != std::string::npos;
}

std::string SlaveStatus::String() const {
  return fmt::format(
      "\n Slave_IO_Running: {}\nSlave_SQL_Running: {}\n    Last_IO_Error: {}\n   Last_SQL_Error: "
      "{}\n       Last_Error: {}\n       Last_Errno: {}",
      IoRunning, SqlRunning, LastIoError, LastSqlError, LastError, LastErrno);
}

// A server that is no replica prints nothing, which leaves every field empty: neither running nor
// failed, so the wait goes on.
SlaveStatus parseSlaveStatus(const std::string& output) {
  SlaveStatus s;
  ForEachReportLine(output, [&](std::string_view line) {
    auto [key, value] = getColumn(line);
    if (key == "Slave_IO_Running") {
      s.IoRunning = value;
    } else if (key == "Slave_SQL_Running") {
      s.SqlRunning = value;
    } else if (key == "Last_Errno") {
      s.LastErrno = value;
    } else if (key == "Last_Error") {
      s.LastError = value;
    } else if (key == "Last_IO_Error") {
      s.LastIoError = value;
    } else if (key == "Last_SQL_Error") {
      s.LastSqlError = value;
    }
  });
  return s;
}

Result<SlaveStatus> getLocalSlaveStatus(const InstallArgs& args) {
  SqlRun run = RunLocalSql({"root", args.DbRootPass}, kShowSlaveStatus);
  if (run.error) {
    return Fail(Error::Wrapf(*run.error, "show local slave status error: {}",
                             SqlFailureText(run, {args.DbRootPass})));
  }
  return parseSlaveStatus(run.output);
}

Result<SlaveStatus> getRemoteSlaveStatus(const InstallArgs& args, SshClient& client) {
  SqlRun run = RunPeerSql(client, {"root", args.DbRootPass}, kShowSlaveStatus);
  if (run.error) {
    return Fail(Error::Wrapf(*run.error, "show remote slave status error: {}",
                             SqlFailureText(run, {args.DbRootPass})));
  }
  return parseSlaveStatus(run.output);
}

Status waitSlaveStatus(const InstallArgs& args,
                       const std::function<Result<SlaveStatus>()>& getter) {
  MaybeError last_error;
  // Two polls a second: a syncTimeout of 30 gives 60 polls and 30 seconds of sleep, plus the time
  // the getter takes. With 0 nothing is polled and the wait fails.
  const long polls = 2L * args.syncTimeout;
  for (long i = 0; i < polls; ++i) {
    sys().clock->Sleep(std::chrono::milliseconds(500));
    Result<SlaveStatus> status = getter();
    if (!status) {
      // A failed query may pass, for example while the server restarts, so it is kept for the
      // final message and tried again.
      last_error = status.error();
      continue;
    }
    // Drops an older query error, so that the final message names one only if the last poll
    // failed.
    last_error.reset();
    std::cerr << "\n" << status->String() << "\n";
    if (status->IoRunning == "Yes" && status->SqlRunning == "Yes") return Ok();
    if (status->Failed()) break;
  }
  if (last_error) {
    return Fail(Error::Wrapf(*last_error, "Slave status not ready within {} seconds, error was: {}",
                             args.syncTimeout, *last_error));
  }
  return Failf("Slave status not ready within {} seconds", args.syncTimeout);
}

Status waitLocalStatus(const InstallArgs& args, SshClient& client) {
  // Checked before any SQL runs, since repUser is dereferenced further down.
  if (!args.repUser) return Failf("replication account not set");
  const DbLogin root{"root", args.DbRootPass};
  SqlRun master = RunPeerSql(client, root, "SHOW MASTER STATUS \\G");
  if (master.error) {
    return Fail(Error::Wrapf(*master.error, "peer DB error: {}: {}", master.output,
                             *master.error));
  }
  Result<repPosition> pos = parseReplicationPos(master.output);
  if (!pos) {
    return Fail(Error::Wrapf(pos.error(), "parse peer master status failed: {}\n{}\n", pos.error(),
                             master.output));
  }
  std::cout << "\n" << master.output << "\n";

  Result<std::string> change = changeMasterStatements(args.dbPeerIp, *args.repUser, *pos);
  if (!change) return Fail(change.error());
  // The replica must be stopped first: the server refuses CHANGE MASTER while its threads run.
  SqlRun sync = RunLocalSql(root, "STOP SLAVE; " + *change);
  if (sync.error) {
    return Fail(Error::Wrapf(*sync.error, "sync peer DB error: {}",
                             SqlFailureText(sync, {args.DbRootPass, args.repUser->Password})));
  }
  return Ok();
}

}  // namespace nvx
