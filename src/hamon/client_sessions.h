// Ending the database sessions that clients left on a node that gave the
// VIP up. A client cut off in the middle of a transaction (a cable cut, a
// VIP that moved under it) leaves its session open on the server, with the
// row locks it took, until the server's idle time-out hours later; the
// peer's changes replicated here then wait on those locks, and the replica
// falls behind while it reports itself running. Ending the sessions rolls
// their transactions back: none of them was acknowledged.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "rt/replication_credentials.h"

namespace nvx::hamon {

// One row of the server's process list.
struct DbSession {
  std::string id;
  std::string user;
  std::string command;
};

// The sessions to end: every client's but the suite's own account (its
// scripts and tools on this node), the server's own threads and the
// peer's replica reading the binary log.
std::vector<std::string> ClientSessionIds(const std::vector<DbSession>& sessions,
                                          const std::string& admin_user);

// Ends the client sessions of the local server, through the client as the
// suite's account; returns how many it ended. A session that ended by
// itself meanwhile is not an error.
Result<int> EndClientSessions(const MysqlCredentials& admin);

}  // namespace nvx::hamon
