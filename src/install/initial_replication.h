// The peer's first copy of the master's data, and replication from here to
// the peer started at the position the copy was taken at.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "rt/basic_credential.h"
#include "rt/install_args.h"

namespace nvx {

// A binary log position.
struct repPosition {
  std::string File;
  std::string Position;
};

// One "name: value" line of a vertical listing: both trimmed; a line
// without a colon, or starting with one, gives two empty texts.
std::pair<std::string, std::string> getColumn(std::string_view line);

// The last "File" and "Position" of a "SHOW MASTER STATUS \G" listing.
Result<repPosition> parseReplicationPos(const std::string& output);

// The master position a dump taken with --master-data records in its
// "CHANGE MASTER TO MASTER_LOG_FILE=..., MASTER_LOG_POS=...;" line, read
// from the start of the dump.
Result<repPosition> dumpMasterPosition(std::istream& dump);

// "CHANGE MASTER TO ...;\nSTART SLAVE;\nSHOW SLAVE STATUS \G" for a replica
// of `host` as the replication account from `pos`. The position must be a
// number.
Result<std::string> changeMasterStatements(const std::string& host, const BasicCredential& rep,
                                           const repPosition& pos);

// Copies every database of this node onto the peer and starts the peer's
// replica from this node at the copy's position. The dump is kept at
// dbBackupDst (or, without one, under the local backup directory).
Status doInitialRep(const InstallArgs& args, SshClient& client);

// Where the master's dump is kept when no backup path was given.
inline constexpr char kLocalDumpDir[] = "/var/lib/nimvex/mysql-backup";

}  // namespace nvx
