/*
 * Dumps this node's two databases into a temporary file, loads that file into the peer's server
 * and points a slave at a master's current binary log position. The TempFile is the link between
 * export and import: the import reads it through its open descriptor, so it still works after the
 * file was moved. The bits of the skip mode select table groups, which become both the dump's real
 * options and the command shown on screen. The import stops the peer's slave and does not start it
 * again; ChangeSlaveReplication with an action other than "stop" does that.
 */
#include "dbsync/db_dump.h"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/shell.h"
#include "install/db_client.h"
#include "peer/console.h"
#include "rt/colour.h"
#include "rt/db_backup.h"
#include "rt/report_text.h"
#include "utils/file_ops.h"

namespace nvx {
namespace {

// Lives at namespace scope because SkipGroupOfBit returns a reference to it.
const std::vector<std::string> kNoTables;

// The options that leave the tables of `mode` out, in getSkip's order.
std::vector<std::string> SkipOptions(int mode) {
  std::vector<std::string> options;
  // Mode 5, for example, takes bits 1 and 4: ten options from group1, then two from group3.
  for (int bit : {1, 2, 4}) {
    if ((mode & bit) == 0) continue;
    for (const std::string& table : SkipGroupOfBit(bit)) options.push_back("--ignore-table=" + table);
  }
  return options;
}

// A directory as a path: "." and ".." parts folded, no trailing slash.
std::string CleanDir(const std::string& dir) {
  // Works on the text alone, so symbolic links are not followed. "/var/../tmp/./" first becomes
  // "/tmp/" and then "/tmp"; the size test in the loop keeps a bare "/" from being emptied.
  std::string clean = std::filesystem::path(dir).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

// What is shown of a dump or client command: the words, never a password.
std::string Shown(const std::string& command, const std::string& password) {
  return MaskPassword(command, {password});
}

}  // namespace

const std::map<std::string, std::vector<std::string>>& SkipTableGroups() {
  static const std::map<std::string, std::vector<std::string>> groups = {
      {"group1",
       {"nimvex.BillingVO", "nimvex.DataVolumeBillingVO", "nimvex.PciDeviceBillingVO",
        "nimvex.PubIpVipBandwidthInBillingVO", "nimvex.PubIpVipBandwidthOutBillingVO",
        "nimvex.PubIpVmNicBandwidthInBillingVO", "nimvex.PubIpVmNicBandwidthOutBillingVO",
        "nimvex.RootVolumeBillingVO", "nimvex.VmCPUBillingVO", "nimvex.VmMemoryBillingVO"}},
      {"group2",
       {"nimvex.VmUsageHistoryVO", "nimvex.PubIpVmNicBandwidthUsageHistoryVO",
        "nimvex.RootVolumeUsageHistoryVO", "nimvex.DataVolumeUsageHistoryVO",
        "nimvex.PciDeviceUsageHistoryVO", "nimvex.PubIpVipBandwidthUsageHistoryVO"}},
      {"group3", {"nimvex.NotificationVO", "nimvex_rest.RestAPIVO"}},
  };
  return groups;
}

const std::vector<std::string>& SkipGroupOfBit(int bit) {
  // Bits are matched one at a time: a combined value such as 3 names no group and gives the empty
  // list, which is why SkipOptions splits the mode first.
  const char* key = bit == 1 ? "group1" : bit == 2 ? "group2" : bit == 4 ? "group3" : nullptr;
  if (key == nullptr) return kNoTables;
  return SkipTableGroups().at(key);
}

Result<std::string> getSkip(int mode) {
  std::string text;
  for (const std::string& option : SkipOptions(mode)) text += option + " ";
  return text;
}

Status ExportMasterDatabase(TempFile& dump, const std::string& move_dir,
                            const std::string& password, int skip,
                            const std::vector<std::string>& users) {
  WriteStdout("Export master database ...\n");
  std::string user = DbUser(users);
  // --master-data writes a CHANGE MASTER statement with the binary log coordinates into the dump,
  // --single-transaction reads transactional tables from one snapshot, and --quick fetches rows
  // one by one instead of holding a table in memory.
  std::vector<std::string> options{"--databases", "nimvex",   "nimvex_rest", "--master-data",
                                   "--single-transaction", "--quick"};
  for (std::string& o : SkipOptions(skip)) options.push_back(std::move(o));
  Result<std::string> skipped = getSkip(skip);
  // This text is put together apart from `options`, so a changed dump option has to be changed in
  // both places. The skip text ends in a blank, which lets --user follow it directly.
  WriteStdout(Shown(fmt::format("mysqldump --databases nimvex nimvex_rest --master-data "
                                "--single-transaction --quick {}--user={}",
                                skipped.value_or(""), user),
                    password));

  if (Status st = DumpLocalDatabases(user, password, options, dump.path()); !st) {
    return finishPrint(Fail(Error::Wrapf(st.error(), "dump master DB failed: {}", st.error())));
  }
  // The size is only information: when it cannot be read, the line is left out and the export goes
  // on.
  if (Result<off_t> size = dump.Size()) WriteStdout(fmt::format("     [size: {}]", *size));
  if (Status st = dump.Sync(); !st) {
    return finishPrint(
        Fail(Error::Wrapf(st.error(), "sync master DB record failed: {}", st.error())));
  }
  // The empty name is tested first because CleanDir turns it into ".", which would look like
  // another directory and start a move.
  if (!move_dir.empty() && CleanDir(move_dir) != CleanDir(TempDirectory())) {
    if (Status st = MoveFileByCmd(dump.path(), move_dir); !st) {
      return finishPrint(
          Fail(Error::Wrapf(st.error(), "move master DB record failed: {}", st.error())));
    }
  }
  return finishPrint(Ok());
}

namespace {

// The peer's rewrite stays out of its binary log (see
// kUnloggedSessionOption).
constexpr char kUnlogged[] = "SET SESSION sql_log_bin=0;";

}  // namespace

Status ImportDatabaseToSlave(SshClient& client, const std::string& password, bool drop,
                             TempFile& dump, const std::vector<std::string>& users) {
  const DbLogin login{DbUser(users), password};
  WriteStdout(fmt::format("Import master database from {} to slave ...", dump.path()));
  // The load reads from the descriptor's current offset, so without this a dump whose offset
  // stands at its end would be sent as nothing.
  if (Status st = dump.Rewind(); !st) {
    WriteStdout(fmt::format("\n{}\n", st.error()));
    return finishPrint(Fail(Error::Wrapf(st.error(), "seek failed: {}", st.error())));
  }
  if (drop) {
    yellow("\ndrop slave database has been set, drop 'nimvex' / 'nimvex_rest' first");
    // sql_log_bin holds for one session only, so the switch has to travel in the same batch as the
    // drops and ahead of them.
    SqlRun dropped = RunPeerSql(
        client, login,
        std::string(kUnlogged) + "stop slave;drop database nimvex;drop database nimvex_rest;");
    if (dropped.error) {
      return finishPrint(Fail(Error(SqlFailureText(dropped, {password}))));
    }
    WriteStdout("\nimporting...");
  }
  // Needed without `drop` too: the dump carries a CHANGE MASTER statement, which the server
  // refuses while the slave's threads run.
  SqlRun stopped = RunPeerSql(client, login, "stop slave;");
  if (stopped.error) return finishPrint(Fail(Error(SqlFailureText(stopped, {password}))));

  FileInput input(dump.fd());
  Status imported = StreamToPeerSql(client, login, input, {kUnloggedSessionOption});
  // A failed local read merely ends the input early, and the peer's client may accept the
  // shortened dump and exit with success. The reader's own errno is what turns such a partial load
  // into a failure.
  if (imported && input.read_error() != 0) {
    imported = Failf("read {}: {}", dump.path(), std::strerror(input.read_error()));
  }
  if (!imported) {
    std::string why = MaskPassword(imported.error().message(), {password});
    WriteStdout(fmt::format("\n{}\n", why));
    return finishPrint(Fail(Error::Wrapf(imported.error(), "import replication to slave failed: {}",
                                         why)));
  }
  return finishPrint(Ok());
}

MasterStatusReader ScriptMasterStatus(SshClientWrapper& wrapper) {
  // The flag is inverted because `remote` says whose slave is changed, while the position has to
  // come from the other node. The lambda holds a reference, so the wrapper must outlive the
  // reader.
  return [&wrapper](bool remote) { return GetMysqlMasterStatus(&wrapper, !remote); };
}

std::string StartSlaveStatement(const std::string& host, const MysqlMasterStatus& master) {
  // The slave is stopped first since a running one refuses CHANGE MASTER. Naming a host makes the
  // server forget its old log coordinates, so file and position go with it. No user or password is
  // set here, so the slave keeps those it already has.
  return fmt::format(
      "stop slave;CHANGE MASTER TO MASTER_HOST={}, MASTER_LOG_FILE={}, MASTER_LOG_POS={}, "
      "MASTER_CONNECT_RETRY=10;start slave;",
      SqlQuote(host), SqlQuote(master.File), master.Position);
}

Status ChangeSlaveReplication(const std::string& action, const std::string& password,
                              const std::string& master_host, SshClientWrapper& wrapper,
                              bool remote) {
  return ChangeSlaveReplication(action, password, master_host, wrapper, remote,
                                ScriptMasterStatus(wrapper));
}

Status ChangeSlaveReplication(const std::string& action, const std::string& password,
                              const std::string& master_host, SshClientWrapper& wrapper,
                              bool remote, const MasterStatusReader& master_status) {
  WriteStdout(fmt::format("Change slave replication status to '{}' ...", action));
  std::string statement = "stop slave;";
  // The master is read before anything is sent, so a failed read leaves the slave running as it
  // was.
  if (action != "stop") {
    Result<MysqlMasterStatus> master = master_status(remote);
    if (!master) return finishPrint(Fail(master.error()));
    statement = StartSlaveStatement(master_host, *master);
  }
  const DbLogin root{"root", password};
  SqlRun run;
  if (remote) {
    // The password travels on the session's input, which only a library
    // connection carries.
    if (!wrapper.sc()) return finishPrint(Failf("no connection to the peer's database"));
    run = RunPeerSql(*wrapper.sc(), root, statement);
  } else {
    run = RunLocalSql(root, statement);
  }
  if (!TrimBlanks(run.output).empty()) WriteStdout(MaskPassword(run.output, {password}));
  if (run.error) return finishPrint(Fail(Error(SqlFailureText(run, {password}))));
  return finishPrint(Ok());
}

std::vector<TableSize> ParseTopSizeTables(const std::string& output) {
  std::vector<TableSize> rows;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::string text(TrimBlanks(line));
    for (char& c : text) {
      if (c == '\t') c = ' ';
    }
    // The split is done by hand so that two blanks in a row yield an empty field. An empty column
    // therefore still counts towards the four, whereas a table name with a blank in it makes five
    // and drops the row.
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t blank = text.find(' ', start);
      fields.push_back(text.substr(start, blank == std::string::npos ? blank : blank - start));
      if (blank == std::string::npos) break;
      start = blank + 1;
    }
    // fields[2] is the raw byte count; it serves the query's ordering and is not passed on.
    if (fields.size() == 4) rows.push_back({fields[0], fields[1], fields[3]});
  }
  return rows;
}

Result<std::vector<TableSize>> ShowTopSizeTables(int count, const std::string& user,
                                                 const std::string& password) {
  // Sorting uses the raw bytes because the formatted text would put "9.00MB" ahead of "10.00MB".
  std::string query = fmt::format(
      "SELECT TABLE_NAME, TABLE_ROWS, (DATA_LENGTH+INDEX_LENGTH) AS raw, "
      "CONCAT(ROUND((DATA_LENGTH+INDEX_LENGTH)/1024/1024, 2), 'MB') AS data "
      "FROM information_schema.TABLES WHERE TABLE_SCHEMA LIKE 'nimvex%' "
      "ORDER BY raw DESC LIMIT {};",
      count);
  // -N drops the heading line, which has four fields itself and would otherwise be parsed as a
  // table.
  SqlRun run = RunLocalSql({user, password}, query, {"-N"});
  if (run.error) {
    return Fail(Error::Wrapf(*run.error, "select table size failed: {}",
                             MaskPassword(TrimBlanks(run.output), {password})));
  }
  return ParseTopSizeTables(run.output);
}

}  // namespace nvx
