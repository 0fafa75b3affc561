// Where each database of the pair stands in replication: its own binary
// log position (master status) and how far its replica has read and
// applied the other node's log (slave status), read from the database
// script "pavra2-mysql" on either node.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "peer/ssh_wrapper.h"

namespace nvx {

struct MysqlMasterStatus {
  std::string File;
  int64_t Position = 0;

  bool operator==(const MysqlMasterStatus&) const = default;
};

// Field names are the database's own column names.
struct MysqlSlaveStatus {
  std::string Slave_IO_State;
  std::string Master_Host;
  std::string Master_User;
  int64_t Master_Port = 0;
  int64_t Connect_Retry = 0;
  std::string Master_Log_File;
  int64_t Read_Master_Log_Pos = 0;
  std::string Relay_Log_File;
  int64_t Relay_Log_Pos = 0;
  std::string Relay_Master_Log_File;
  // "Yes", "No" or "Connecting".
  std::string Slave_IO_Running;
  std::string Slave_SQL_Running;
  int32_t Last_Errno = 0;
  std::string Last_Error;
  int32_t Skip_Counter = 0;
  int64_t Exec_Master_Log_Pos = 0;
  int64_t Relay_Log_Space = 0;
  int64_t Seconds_Behind_Master = 0;
  int32_t Last_IO_Errno = 0;
  std::string Last_IO_Error;
  int32_t Last_SQL_Errno = 0;
  std::string Last_SQL_Error;
  int64_t Master_Server_Id = 0;

  bool operator==(const MysqlSlaveStatus&) const = default;
};

void to_json(nlohmann::ordered_json& j, const MysqlMasterStatus& s);
// Last_Error, Last_IO_Error and Last_SQL_Error are left out when empty.
void to_json(nlohmann::ordered_json& j, const MysqlSlaveStatus& s);

// Readers of the database's vertical listing ("name: value" per line, any
// indentation). Lines whose name is not a field are ignored; a number that
// does not read as one (NULL) gives 0.
MysqlMasterStatus ParseMysqlMasterStatus(std::string_view text);
MysqlSlaveStatus ParseMysqlSlaveStatus(std::string_view text);

// The local node's master status, or with `remote` the peer's through the
// wrapper. Errors: "pavra2-mysql: CAUSE", "remote pavra2-mysql: CAUSE".
Result<MysqlMasterStatus> GetMysqlMasterStatus(SshClientWrapper* wrapper, bool remote);
// The local node's slave status.
Result<MysqlSlaveStatus> GetMysqlSlaveStatus();

// The peer's, through the peer script runner as the current user: at the
// given address, or with an empty address at the node facts' peer on port
// 22.
Result<MysqlMasterStatus> GetPeerMysqlMasterStatus(const std::string& peer);
Result<MysqlSlaveStatus> GetPeerMysqlSlaveStatus(const std::string& peer);

// Rows of name, local value, peer value that put both nodes side by side;
// the single row "Error", "mysql status is unavailable", "" when any of
// the four is missing.
using ComparisonRow = std::vector<std::string>;
std::vector<ComparisonRow> CompareMasterAndSlave(const MysqlMasterStatus* local_master,
                                                 const MysqlMasterStatus* peer_master,
                                                 const MysqlSlaveStatus* local_slave,
                                                 const MysqlSlaveStatus* peer_slave);

}  // namespace nvx
