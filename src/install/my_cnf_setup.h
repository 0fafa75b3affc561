// my.cnf on both nodes for master-master replication: distinct server ids
// and auto-increment offsets, the recommended settings, and each server's
// relay-log base name kept as it is. The servers are restarted after.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "peer/ssh_wrapper.h"
#include "rt/install_args.h"
#include "rt/mysql_status.h"

namespace nvx {

// Rewrites mysqlConfigFile here and on the peer, then restarts mariadb on
// both. With `install` this node becomes server 1 (offset 1) and the peer
// server 2; without it the local server_id decides. Errors: "getDbConfig:
// ...", "update local my.conf: ...", "generate remote my.conf: ...",
// "write remote my.conf: ...", "restart DB failed: ...".
Status updateDbConfig(bool install, const InstallArgs& args, SshClientWrapper& peer);

// The peer's my.cnf at `path` (read over the wrapper) with the server id,
// offset and settings applied, keeping the relay-log base name that the
// peer's replica uses. Error: "read remote my.cnf: ...". Nothing is written
// on the peer; the local temporary copy is removed on every way out.
Result<std::string> generateRemoteMyCnf(SshClientWrapper& peer, int server_id, int offset,
                                        const std::string& path, const std::string& peer_ip);

// The relay-log base name of a replica's relay log file
// ("node-a-relay-bin.000012" gives "node-a-relay-bin"); empty when the
// name shows none.
std::string relayLogBaseName(std::string_view relay_log_file);

// The settings that win over the recommended ones for a server whose slave
// status is `status`: its relay-log base name, when it has one. Empty when
// the status could not be read.
std::map<std::string, std::string> relayLogPrecedence(const Result<MysqlSlaveStatus>& status);

}  // namespace nvx
