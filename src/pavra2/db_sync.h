// db-sync: the operator's rewrite of the peer's platform databases from
// this node's, with the peer backed up first and its replication pointed
// at this node's current binary log position afterwards.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "dbsync/db_dump.h"
#include "peer/ssh_client.h"
#include "rt/install_args.h"
#include "rt/node_info.h"

namespace nvx::pavra2 {

struct DbSyncOptions {
  std::string slaveBackupDir;  // -b
  bool drop = false;           // -d
  std::string masterDumpDir;   // -e
  bool force = false;          // -f
  bool skipBackup = false;     // -k
  std::string password;        // -p
  int skipMode = 0;            // -s
  std::string peerPass;        // -peerpass
  int top = 0;                 // -top
};

// A lock held until the function is called (once).
using LockRelease = std::function<void()>;

// What db-sync reaches outside of commands and SSH sessions; the real
// ones by default.
struct DbSyncSeams {
  std::function<Result<InstallArgs>()> installArgs;
  std::function<Result<NodeInfo>()> nodeInfo;
  std::function<Result<SshClientPtr>(const std::string& user, const std::string& host,
                                     const std::string& password, int port)>
      connect;
  std::function<Status(bool force, const NodeInfo& facts)> checkMn;
  // This node's dbsync lock, and the peer's over a connection used for
  // nothing else while it is held.
  std::function<Result<LockRelease>(const std::string& owner)> lockLocal;
  std::function<Result<LockRelease>(SshClientPtr client, const std::string& owner)> lockPeer;
};
DbSyncSeams RealDbSyncSeams();

// The lock owner tag of a run started at `unix_seconds`.
std::string DbSyncOwner(int64_t unix_seconds);

// The whole command after its options are parsed.
Status doDbSync(const DbSyncOptions& options, const DbSyncSeams& seams);

// The text of -s: every skip mode and what it leaves out, from the table
// groups of the dump.
Result<std::string> SkipModeUsage();

// The `count` largest tables, drawn as a table on standard output.
Status printMysqlTable(int count, const std::string& password);
std::string drawTableSize(const std::vector<TableSize>& rows);

}  // namespace nvx::pavra2
