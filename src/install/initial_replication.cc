/*
 * Seeds a replica on the peer: it checks the local binary log status, dumps the local databases to
 * a temporary file, loads that file into the peer over SSH and starts replication there from the
 * position found in the dump. doInitialRep owns the temporary file and the clean-up, while
 * CopyToPeer does the work in between and returns at the first step that fails. The dump is read
 * twice through one descriptor, first for its position and then in full for the import. The small
 * parsers turn client output and dump text into a repPosition, which ends up in the statements the
 * peer runs last.
 */
#include "install/initial_replication.h"

#include <cstring>
#include <iostream>
#include <optional>
#include <regex>

#include "base/shell.h"
#include "base/system.h"
#include "install/db_client.h"
#include "peer/ssh_session.h"
#include "rt/db_backup.h"
#include "rt/report_text.h"
#include "utils/command.h"
#include "utils/file_ops.h"
#include "utils/timestamp.h"

namespace nvx {
namespace {

// Steps 2 to 8 of the copy: the master's data into `dump`, from there into
// the peer, and the peer's replica started.
Status CopyToPeer(const InstallArgs& args, SshClient& client, TempFile& dump) {
  const DbLogin root{"root", args.DbRootPass};
  // doInitialRep has refused a missing account before it calls this, so the dereference holds; a
  // new caller would have to check first.
  const BasicCredential& rep = *args.repUser;

  // Old registrations go, so that both management nodes register afresh.
  SqlRun status = RunLocalSql(
      root, "DELETE FROM nimvex.ManagementNodeVO; FLUSH TABLES WITH READ LOCK; SHOW MASTER STATUS \\G");
  if (status.error) {
    return Fail(Error::Wrapf(*status.error, "DB error: {}: {}", status.output, *status.error));
  }
  // A server with binary logging off answers SHOW MASTER STATUS with no rows, so blank output is a
  // failure even though the client itself succeeded.
  if (TrimBlanks(status.output).empty()) return Failf("local 'show master status' returns empty.");
  // Parsing the listing is an early check: without File or Position the copy stops before the dump
  // is made.
  Result<repPosition> shown = parseReplicationPos(status.output);
  if (!shown) {
    return Fail(Error::Wrapf(shown.error(), "parse failed: {}\n{}\n", shown.error(), status.output));
  }
  std::cout << "\n" << status.output << "\n";

  // The read lock above ends with the client that took it, so it cannot
  // hold the master still until the dump. The dump takes its own consistent
  // snapshot and records the master position of that snapshot: the peer
  // starts from there.
  if (Status st = DumpLocalDatabases(
          "root", args.DbRootPass,
          {"--all-databases", "--master-data", "--single-transaction", "--quick"}, dump.path());
      !st) {
    return Fail(Error::Wrapf(st.error(), "dump master DB failed: {}", st.error()));
  }
  if (Status st = dump.Sync(); !st) {
    return Fail(Error::Wrapf(st.error(), "sync master DB record failed: {}", st.error()));
  }
  if (Status st = dump.Rewind(); !st) {
    return Fail(Error::Wrapf(st.error(), "seek failed: {}", st.error()));
  }
  FileInput head(dump.fd());
  Result<repPosition> pos = dumpMasterPosition(head);
  // Up to here nothing has been sent to the peer, so a dump without a position leaves its data and
  // its replication as they were.
  if (!pos) return Fail(Error::Wrapf(pos.error(), "dump master DB failed: {}", pos.error()));

  // RESET SLAVE ALL drops the old connection settings too, and the server accepts it only once the
  // slave threads are stopped.
  SqlRun stopped = RunPeerSql(client, root, "STOP SLAVE; RESET SLAVE ALL;");
  if (stopped.error) {
    return Fail(Error::Wrapf(*stopped.error, "stop slave failed: {}", *stopped.error));
  }

  // The search for the position has read from this same descriptor, so go back to the first byte
  // or the import would miss the head of the dump.
  if (Status st = dump.Rewind(); !st) {
    return Fail(Error::Wrapf(st.error(), "seek failed: {}", st.error()));
  }
  FileInput input(dump.fd());
  Status imported = StreamToPeerSql(client, root, input);
  // To whoever reads the stream, a read error looks like the end of the file. The peer could then
  // accept a cut-off dump as complete, so a good import is checked against read_error().
  if (imported && input.read_error() != 0) {
    imported = Failf("read {}: {}", dump.path(), std::strerror(input.read_error()));
  }
  if (!imported) {
    return Fail(Error::Wrapf(imported.error(), "import replication to slave failed: {}",
                             imported.error()));
  }

  // The dump of all databases brings the master's system tables along. After the restart the
  // server has loaded those before it is told about its master.
  if (Status st = RunSshScript(client, "systemctl restart mariadb"); !st) {
    return Fail(Error::Wrapf(st.error(), "restart slave mariadb: {}", st.error()));
  }

  // Changes before the snapshot's position are in the import, and the replica fetches those after
  // it. A later position would skip changes, an earlier one would apply some twice.
  Result<std::string> change = changeMasterStatements(args.dbThisIp, rep, *pos);
  if (!change) return Fail(change.error());
  SqlRun started = RunPeerSql(client, root, *change);
  if (started.error) {
    // The failed statement holds the replication password and the client may quote it in its
    // error, so both passwords are handed over to be masked.
    return Fail(Error::Wrapf(*started.error, "DB slave sync error: {}",
                             SqlFailureText(started, {rep.Password, args.DbRootPass})));
  }
  return Ok();
}

// Where the dump is kept after a good copy: the backup path when there is
// one, else a file of its own under the local backup directory.
Result<std::string> DumpDestination(const InstallArgs& args) {
  if (!args.dbBackupDst.empty()) return args.dbBackupDst;
  // With -p, mkdir also succeeds when the directory exists.
  if (Status st = RunCmd("mkdir", {"-p", ShellQuote(kLocalDumpDir)}); !st) return Fail(st.error());
  return fmt::format("{}/nimvex-master-db-{}.sql", kLocalDumpDir, NowRFC3339());
}

// Failures go to stderr and not to the caller, because the replica has been started by now and the
// copy counts as done. Either way the message names the path where the dump can still be found.
void KeepDump(const InstallArgs& args, const std::string& path) {
  Result<std::string> dest = DumpDestination(args);
  if (!dest) {
    std::cerr << fmt::format("\nkeep master dump: {}; it stays at {}\n", dest.error(), path);
    return;
  }
  std::cout << "\nLocal database backuped to " << *dest << "\n";
  if (Status st = MoveFileByCmd(path, *dest); !st) {
    std::cerr << fmt::format("{}; the dump stays at {}\n", st.error(), path);
  }
}

}  // namespace

std::pair<std::string, std::string> getColumn(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return {"", ""};
  return {std::string(TrimBlanks(line.substr(0, colon))),
          std::string(TrimBlanks(line.substr(colon + 1)))};
}

// The optionals tell an absent column from a blank one: "File:" yields an empty file name, not an
// error.
Result<repPosition> parseReplicationPos(const std::string& output) {
  std::optional<std::string> file, position;
  ForEachReportLine(output, [&](std::string_view line) {
    auto [key, value] = getColumn(line);
    if (key == "File") file = value;
    if (key == "Position") position = value;
  });
  if (!file) return Failf("Column 'File' not found");
  if (!position) return Failf("Column 'Position' not found");
  return repPosition{*file, *position};
}

Result<repPosition> dumpMasterPosition(std::istream& dump) {
  // The optional "-- " is for dumps that carry the statement as a comment. It takes group 1, so
  // the file is group 2 and the position group 3.
  static const std::regex kChangeMaster(
      R"(^(-- )?CHANGE MASTER TO MASTER_LOG_FILE='([^']+)', *MASTER_LOG_POS=([0-9]+);)");
  std::string line;
  // The position comes with the header, before the first database.
  for (int n = 0; n < 1000 && std::getline(dump, line); ++n) {
    std::smatch m;
    if (std::regex_search(line, m, kChangeMaster)) return repPosition{m[2], m[3]};
    // The first of these statements marks the end of the header. Stopping here keeps a look-alike
    // line in the data from being taken for the position.
    if (line.rfind("CREATE ", 0) == 0 || line.rfind("USE ", 0) == 0 ||
        line.rfind("INSERT ", 0) == 0) {
      break;
    }
  }
  return Failf("no master position in the dump");
}

Result<std::string> changeMasterStatements(const std::string& host, const BasicCredential& rep,
                                           const repPosition& pos) {
  // The position goes into the SQL unquoted, so this digits-only check is what keeps text such as
  // "1;DROP" out of the statement; the other values pass through SqlQuote.
  if (pos.Position.empty() ||
      pos.Position.find_first_not_of("0123456789") != std::string::npos) {
    return Failf("invalid binary log position \"{}\"", pos.Position);
  }
  return fmt::format(
      "CHANGE MASTER TO MASTER_HOST={}, MASTER_USER={}, MASTER_PASSWORD={}, "
      "MASTER_LOG_FILE={},MASTER_LOG_POS={},MASTER_CONNECT_RETRY=10;\nSTART SLAVE;\nSHOW SLAVE "
      "STATUS \\G",
      SqlQuote(host), SqlQuote(rep.Username), SqlQuote(rep.Password), SqlQuote(pos.File),
      pos.Position);
}

Status doInitialRep(const InstallArgs& args, SshClient& client) {
  if (!args.repUser) return Failf("replication account not set");
  Result<TempFile> made = GetTempFile("");
  if (!made) return Fail(Error::Wrapf(made.error(), "create dump file: {}", made.error()));
  TempFile dump = std::move(*made);

  // No return may be added between here and the end, since a failed copy also has to reach the
  // removal of the dump and the unlock.
  Status result = CopyToPeer(args, client, dump);
  // Closing gives up the descriptor only. The file stays on disk, to be moved by KeepDump or
  // removed below.
  dump.Close();
  if (result) {
    KeepDump(args, dump.path());
  } else {
    (void)sys().fs->Remove(dump.path());
  }
  (void)RunLocalSql({"root", args.DbRootPass}, "UNLOCK TABLES;");
  return result;
}

}  // namespace nvx
