// The light repairs of a broken replica that avoid a full
// resynchronisation: each points this node's slave at coordinates from
// which it loses nothing, restarts it and checks that both threads run.
// They answer no rather than fail; a repair that does not apply runs no
// statement at all.
#pragma once

#include <string>

#include "rt/mysql_status.h"

namespace nvx {

struct TriggerMatch {
  bool matches = false;
  // Why not, for no.
  std::string reason;
};

// Whether `trigger` is the slave's current error: 1236 against
// Last_IO_Errno, 1594 against Last_Errno. A missing status never matches.
TriggerMatch matchTriggerErrno(int trigger, const MysqlSlaveStatus* slave);

// Error 1594 (a relay log that cannot be read): the slave re-reads from
// the last event it executed.
bool tryRepair1594(const std::string& user, const std::string& password);

// Error 1236 (the master cannot serve what the slave asks for), only when
// the slave has executed everything that the peer at `peer` ("ip:port")
// has in its binary log: the slave then starts at the peer's position.
bool tryRepair1236(const std::string& user, const std::string& password, const std::string& peer);

}  // namespace nvx
