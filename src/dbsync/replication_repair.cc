/*
 * Restarts a broken replica at chosen master coordinates, but only after its status has shown that
 * the repair applies. Both repairs read the slave status, return false at the first check that
 * fails, and end in the same helper, which sends the statement, waits and reads the status again.
 * Since that helper is the only place that changes anything, a refusal leaves the slave as it was.
 */
#include "dbsync/replication_repair.h"

#include <fmt/format.h>

#include <chrono>

#include "base/system.h"
#include "dbsync/dual_write.h"
#include "rt/local_mysql.h"
#include "install/db_client.h"

namespace nvx {
namespace {

constexpr int kCannotReadBinlog = 1236;
constexpr int kRelayLogReadFailure = 1594;
constexpr std::chrono::seconds kSettleTime{2};

// Restarts the slave at the coordinates and, after it had time to
// connect, checks that both threads run.
bool RestartSlaveAt(const std::string& user, const std::string& password, const std::string& file,
                    int64_t position) {
  // The slave must be stopped before it can be reset or moved. The reset throws away the relay
  // logs, so events that were read but not executed have to come from the master again, starting
  // at `position`.
  std::string statement = fmt::format(
      "stop slave; reset slave; CHANGE MASTER TO MASTER_LOG_FILE={}, MASTER_LOG_POS={}; start slave;",
      SqlQuote(file), position);
  if (RunLocalMysql(user, password, {"-s"}, statement).error) return false;
  // `start slave` returns before the I/O thread has connected; a status read at once could still
  // say "Connecting", which counts as a failure below.
  sys().clock->Sleep(kSettleTime);
  Result<MysqlSlaveStatus> after = GetMysqlSlaveStatus();
  return after && after->Slave_IO_Running == "Yes" && after->Slave_SQL_Running == "Yes";
}

}  // namespace

TriggerMatch matchTriggerErrno(int trigger, const MysqlSlaveStatus* slave) {
  if (slave == nullptr) return {false, "slave status is nil"};
  switch (trigger) {
    case kCannotReadBinlog:
      if (slave->Last_IO_Errno == kCannotReadBinlog) return {true, ""};
      return {false, fmt::format("trigger=1236 but Last_IO_Errno={}", slave->Last_IO_Errno)};
    case kRelayLogReadFailure:
      if (slave->Last_Errno == kRelayLogReadFailure) return {true, ""};
      return {false, fmt::format("trigger=1594 but Last_Errno={}", slave->Last_Errno)};
    default:
      return {false, fmt::format("unsupported trigger errno: {}", trigger)};
  }
}

bool tryRepair1594(const std::string& user, const std::string& password) {
  Result<MysqlSlaveStatus> slave = GetMysqlSlaveStatus();
  if (!slave || slave->Last_Errno != kRelayLogReadFailure) return false;
  if (slave->Relay_Master_Log_File.empty() || slave->Exec_Master_Log_Pos == 0) return false;
  // Relay_Master_Log_File belongs to the executed position, while Master_Log_File is where the I/O
  // thread reads and may be further on. With reading at file 9 and execution at 1234 in file 8,
  // the restart is at 1234 in file 8.
  return RestartSlaveAt(user, password, slave->Relay_Master_Log_File, slave->Exec_Master_Log_Pos);
}

bool tryRepair1236(const std::string& user, const std::string& password, const std::string& peer) {
  // With the peer's relayed events in its binary log, its position says
  // nothing about what this slave has executed.
  LogSlaveUpdates lsu = logSlaveUpdatesQueries(user, password);
  if (!lsu.ok || lsu.on) return false;
  Result<MysqlSlaveStatus> slave = GetMysqlSlaveStatus();
  if (!slave || slave->Last_IO_Errno != kCannotReadBinlog) return false;
  if (slave->Relay_Master_Log_File.empty() || slave->Exec_Master_Log_Pos == 0) return false;
  Result<MysqlMasterStatus> master = GetPeerMysqlMasterStatus(peer);
  if (!master || master->File.empty()) return false;
  // A tail of the peer's log that this slave never executed would be lost.
  if (master->File != slave->Relay_Master_Log_File ||
      master->Position != slave->Exec_Master_Log_Pos) {
    return false;
  }
  // The peer's log ends exactly where execution stopped. A slave that read up to 900 but executed
  // up to 500 is restarted at 500 if the peer's log ends there, and refused if it ends at 531.
  return RestartSlaveAt(user, password, master->File, master->Position);
}

}  // namespace nvx
