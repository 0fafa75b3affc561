/*
 * Measures the databases on both nodes, checks that the peer's database and backup are usable, and
 * reloads that backup. Both size queries send the same SQL and parse the reply the same way,
 * giving the two figures that EvaluateSizeGate holds against the threshold. Scripts that open the
 * peer's database take the password as the first line of standard input, so CheckDbPassword has to
 * pass before that input is built.
 */
#include "dbsync/pipeline_gates.h"

#include <fmt/format.h>

#include <sstream>

#include "base/paths.h"
#include "base/quote.h"
#include "base/shell.h"
#include "dbsync/db_dump.h"
#include "rt/local_mysql.h"
#include "peer/ssh_address.h"
#include "peer/ssh_session.h"
#include "rt/db_password.h"
#include "rt/peer_status.h"
#include "rt/report_text.h"

namespace nvx {
namespace {

// MAX over no rows is NULL; COALESCE turns it into 0, so a node without these tables counts as
// small instead of failing in the parser.
constexpr char kSizeQuery[] =
    "SELECT COALESCE(MAX(data_length + index_length), 0) FROM information_schema.TABLES WHERE "
    "table_schema IN ('nimvex','nimvex_rest')";

// The peer's script: the password from the first input line, then the
// client with the user and options, reading the rest of the input.
std::string PeerClientScript(const std::string& user, const std::string& options) {
  // The password line must be read before the client starts: the client inherits the same input
  // and would take that line for SQL. `options` is appended unquoted, so it must be shell-ready
  // and start with a space, as " -N" does.
  return DbPasswordFunction() + ReadDbPasswordLine() + DbClientWords("mysql") + " -u " +
         ShellQuote(user) + options;
}

}  // namespace

bool isPeerMysqlAlive(const NodeInfo& facts, const InstallRecord& record) {
  int port = record.PeerPort == 0 ? 22 : record.PeerPort;
  PeerScriptRun run = ShowPeerStatusWithRole(FormatSshAddress(facts.PeerIp, port),
                                             paths::kMysqlStatusScript, "master", false);
  // The script ends with status 0 whether or not the database answers; its
  // "MySQL status:" line carries the answer of mysqladmin ping.
  return !run.error && run.out.find("mysqld is alive") != std::string::npos;
}

Result<int64_t> GetLocalDbSizeStats(const std::string& user, const std::string& password) {
  // -N drops the column header, which would otherwise be the first field of the output.
  Bash::Outcome run = RunLocalMysql(user, password, {"-N"}, kSizeQuery);
  if (run.error) {
    return Fail(Error::Wrapf(*run.error, "query local db size stats failed: {}",
                             MaskPassword(TrimBlanks(run.stderr_text), {password})));
  }
  return parseDbSizeStatsOutput(run.stdout_text);
}

Result<int64_t> GetPeerDbSizeStats(SshClient& client, const std::string& user,
                                   const std::string& password) {
  // The script reads one line as the password, so a line break inside it would spill the remainder
  // into the SQL.
  if (Status ok = CheckDbPassword(password); !ok) {
    return Fail(Error::Wrapf(ok.error(), "query peer db size stats failed: {}", ok.error()));
  }
  std::istringstream query(std::string(kSizeQuery) + "\n");
  PasswordFirstInput input(password, query);
  Result<std::string> out =
      GetSshScriptOutput(client, input, PeerClientScript(user, " -N"), false);
  if (!out) {
    return Fail(Error::Wrapf(out.error(), "query peer db size stats failed: {}",
                             MaskPassword(out.error().message(), {password})));
  }
  return parseDbSizeStatsOutput(*out);
}

Result<int64_t> parseDbSizeStatsOutput(const std::string& output) {
  std::string_view text = TrimBlanks(output);
  if (text.empty()) return Failf("empty size stats output");
  // For "123 456" `end` is 3 and the field is "123"; with a single field `end` is npos and substr
  // takes the whole text.
  size_t end = text.find_first_of(" \t\r\n");
  std::string_view field = text.substr(0, end);
  if (field.empty()) return Failf("unexpected size stats output: {}", text);
  std::optional<int64_t> bytes = ParseDecimal(field);
  if (!bytes) {
    return Failf("parse max table bytes: {} is not a 64-bit decimal number", Quote(field));
  }
  return *bytes;
}

SizeGate EvaluateSizeGate(int64_t local_max, int64_t peer_max, int64_t threshold) {
  if (local_max < threshold && peer_max < threshold) return {};
  return {true, fmt::format("size gate hit: local(max={}) peer(max={}) threshold(single={})",
                            local_max, peer_max, threshold)};
}

bool validateRemoteBackup(SshClient& client, const std::string& path) {
  Result<std::string> size =
      GetSshScriptOutput(client, "", "stat -c %s " + ShellQuote(path) + " 2>/dev/null", true);
  // A failed connection and a missing file both end here, as not usable.
  if (!size) return false;
  std::string_view bytes = TrimBlanks(*size);
  return !bytes.empty() && bytes != "0";
}

Status tryAutoRecover(SshClient& client, const std::string& user, const std::string& password,
                      const std::string& path) {
  if (Status ok = CheckDbPassword(password); !ok) return ok;
  std::istringstream nothing;
  PasswordFirstInput input(password, nothing);
  // Without pipefail the pipeline would report only the client's status, hiding a zcat that failed
  // on a damaged file. The client reads the pipe, so the SSH input carries nothing but the
  // password line.
  std::string script = "set -o pipefail\n" + DbPasswordFunction() + ReadDbPasswordLine() +
                       "zcat " + ShellQuote(path) + " | " + DbClientWords("mysql") + " " +
                       ShellQuote(kUnloggedSessionOption) + " -u " + ShellQuote(user);
  Result<std::string> out = GetSshScriptOutput(client, input, script, true);
  if (!out) return Fail(Error(MaskPassword(out.error().message(), {password})));
  return Ok();
}

}  // namespace nvx
