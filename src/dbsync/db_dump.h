// Copying the platform's databases from this node (the master) onto the
// peer (the slave): the dump with table groups left out, the import on the
// peer, the peer's replication stopped and pointed back at the master, and
// the largest tables for an operator. Each operation an operator watches
// prints one progress line and ends it with finishPrint (rt/db_backup.h).
//
// Passwords never stand on a command line: the shell that starts a client
// gets it in its environment here and on its first input line on the peer,
// and hands it to the client in an option file of its own
// (rt/db_password.h). The commands shown on screen carry no password.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "peer/ssh_wrapper.h"
#include "rt/mysql_status.h"
#include "rt/temp_file.h"

namespace nvx {

// The client option that keeps a session's statements out of the binary
// log. Whatever rewrites the peer's databases (an import, a restore) runs
// with it: this node replicates from the peer, and a logged drop or reload
// would come back here and drop or reload this node's own databases.
inline constexpr char kUnloggedSessionOption[] = "--init-command=SET SESSION sql_log_bin=0";

// The table groups a dump may leave out, by key ("group1", "group2",
// "group3"), each in the order its options are written. Filled once and
// never changed.
const std::map<std::string, std::vector<std::string>>& SkipTableGroups();

// The group a skip-mode bit (1, 2 or 4) leaves out; empty for other values.
const std::vector<std::string>& SkipGroupOfBit(int bit);

// "--ignore-table=T " (with its blank) for every table that the three
// lowest bits of `mode` leave out: bit 1's group first, then 2's, then 4's.
// Empty for mode 0; higher bits count for nothing. Never fails.
Result<std::string> getSkip(int mode);

// Dumps nimvex and nimvex_rest of this node into `dump` (with the master's
// binary log position in it), leaving out the tables of `skip`. When
// `move_dir` names a directory other than the system's temporary one, the
// dump file is moved there afterwards (it stays open, so it is still read
// whole).
Status ExportMasterDatabase(TempFile& dump, const std::string& move_dir,
                            const std::string& password, int skip,
                            const std::vector<std::string>& users = {});

// Loads `dump` into the peer's database after stopping its replication;
// with `drop` the two databases are dropped on the peer first.
Status ImportDatabaseToSlave(SshClient& client, const std::string& password, bool drop,
                             TempFile& dump, const std::vector<std::string>& users = {});

// Reads the master position the slave is pointed at: the local node's with
// `remote` on (the peer's slave is changed), the peer's otherwise.
using MasterStatusReader = std::function<Result<MysqlMasterStatus>(bool remote)>;
// GetMysqlMasterStatus through the wrapper.
MasterStatusReader ScriptMasterStatus(SshClientWrapper& wrapper);

// "stop" stops the slave; any other action points it at the master's
// current binary log position (read by `master_status`) on `master_host`
// and starts it. The peer's slave with `remote` on (over the wrapper's
// library connection), this node's otherwise. Always as root.
Status ChangeSlaveReplication(const std::string& action, const std::string& password,
                              const std::string& master_host, SshClientWrapper& wrapper,
                              bool remote);
Status ChangeSlaveReplication(const std::string& action, const std::string& password,
                              const std::string& master_host, SshClientWrapper& wrapper,
                              bool remote, const MasterStatusReader& master_status);

// The statement that points a slave at `host` from `master` and starts it.
std::string StartSlaveStatement(const std::string& host, const MysqlMasterStatus& master);

// One row of the largest tables: name, row count, size ("1.25MB").
using TableSize = std::array<std::string, 3>;

// The `count` largest tables of the nimvex schemas on this node, largest
// first.
Result<std::vector<TableSize>> ShowTopSizeTables(int count, const std::string& user,
                                                 const std::string& password);
// The client's rows (name, rows, raw size, size; tab-separated) as table
// sizes; a line without exactly four blank-separated fields is skipped.
std::vector<TableSize> ParseTopSizeTables(const std::string& output);

}  // namespace nvx
