// The two nodes' replication coordinates side by side, for db-status.
#include <fmt/format.h>

#include "rt/mysql_status.h"

namespace nvx {
namespace {

// Joins a log file and an offset into one cell: "mysql-bin.000004" and 1540 give
// "mysql-bin.000004, 1540".
std::string Pair(const std::string& file, int64_t position) {
  return fmt::format("{}, {}", file, position);
}

}  // namespace

// Builds the table with this node's value in the second column and the peer's in the third. In the
// two direction rows the cells come from different sources: Local->Peer sets the local master
// against the peer's replica, Peer->Local the local replica against the peer's master. Equal
// cells, such as "mysql-bin.000004, 1540" twice, mean that the replica has read everything
// written; how far it has applied it is shown by Relay_Master_Log_File and Exec_Master_Log_Pos.
std::vector<ComparisonRow> CompareMasterAndSlave(const MysqlMasterStatus* local_master,
                                                 const MysqlMasterStatus* peer_master,
                                                 const MysqlSlaveStatus* local_slave,
                                                 const MysqlSlaveStatus* peer_slave) {
  // The rows below dereference all four, so a single absent status rules out the whole table.
  if (local_master == nullptr || peer_master == nullptr || local_slave == nullptr ||
      peer_slave == nullptr) {
    // The failure is itself a row of the same shape, so a caller can print the result without a
    // separate error path.
    return {{"Error", "mysql status is unavailable", ""}};
  }
  const MysqlSlaveStatus& ls = *local_slave;
  const MysqlSlaveStatus& ps = *peer_slave;
  auto number = [](int64_t n) { return std::to_string(n); };
  // The direction rows put a master's write position beside the position
  // up to which the other node's replica has read it.
  return {
      {"Master_Server_Id", number(ls.Master_Server_Id), number(ps.Master_Server_Id)},
      {"Local->Peer", Pair(local_master->File, local_master->Position),
       Pair(ps.Master_Log_File, ps.Read_Master_Log_Pos)},
      {"Peer->Local", Pair(ls.Master_Log_File, ls.Read_Master_Log_Pos),
       Pair(peer_master->File, peer_master->Position)},
      {"Seconds_Behind_Master", number(ls.Seconds_Behind_Master), number(ps.Seconds_Behind_Master)},
      {"Skip_Counter", number(ls.Skip_Counter), number(ps.Skip_Counter)},
      {"Relay_Master_Log_File", ls.Relay_Master_Log_File, ps.Relay_Master_Log_File},
      {"Exec_Master_Log_Pos", number(ls.Exec_Master_Log_Pos), number(ps.Exec_Master_Log_Pos)},
      {"Relay_Log_File", Pair(ls.Relay_Log_File, ls.Relay_Log_Pos),
       Pair(ps.Relay_Log_File, ps.Relay_Log_Pos)},
      {"Relay_Log_Space", number(ls.Relay_Log_Space), number(ps.Relay_Log_Space)},
      {"Slave_IO_Running", ls.Slave_IO_Running, ps.Slave_IO_Running},
      {"Slave_SQL_Running", ls.Slave_SQL_Running, ps.Slave_SQL_Running},
      {"Slave_IO_State", ls.Slave_IO_State, ps.Slave_IO_State},
      {"Last_IO_Error", ls.Last_IO_Error, ps.Last_IO_Error},
      {"Last_SQL_Error", ls.Last_SQL_Error, ps.Last_SQL_Error},
  };
}

}  // namespace nvx
