// The checks a resynchronisation passes before it touches the peer's
// data, and the restore of the peer's backup after a failed import: is
// the peer's database there, are the tables small enough for an unattended
// dump, is the peer's backup usable. Database commands run as the account
// the caller passes; the password never stands on a command line.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "rt/install_record.h"
#include "rt/node_info.h"

namespace nvx {

// Largest single table (data and index) that an unattended dump takes on.
inline constexpr int64_t kSizeGateThreshold = 2147483648;

// Whether the peer's database script answers for the role "master", run
// over SSH as the current user at the peer's address and SSH port.
bool isPeerMysqlAlive(const NodeInfo& facts, const InstallRecord& record);

// The size in bytes of the largest table of the platform's databases, on
// this node and on the peer.
Result<int64_t> GetLocalDbSizeStats(const std::string& user, const std::string& password);
Result<int64_t> GetPeerDbSizeStats(SshClient& client, const std::string& user,
                                   const std::string& password);
// The first field of the query's output as a 64-bit number.
Result<int64_t> parseDbSizeStatsOutput(const std::string& output);

struct SizeGate {
  bool hit = false;
  // Set when hit.
  std::string message;
};
// Hit when either node's largest table is at least `threshold`.
SizeGate EvaluateSizeGate(int64_t local_max, int64_t peer_max, int64_t threshold);

// Whether the backup at `path` on the peer exists and is not empty.
bool validateRemoteBackup(SshClient& client, const std::string& path);

// Loads the gzip-compressed backup at `path` on the peer into the peer's
// database.
Status tryAutoRecover(SshClient& client, const std::string& user, const std::string& password,
                      const std::string& path);

}  // namespace nvx
