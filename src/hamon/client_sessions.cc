/*
 * Lists the local server's sessions through the database client, filters the rows down to those
 * that belong to clients, and runs one KILL CONNECTION for each id left. The listing is a
 * snapshot, so the kill loop has to accept ids that have vanished since. The count covers just the
 * kills that succeeded; the first failure of another kind ends the loop with the later sessions
 * still open.
 */
#include "hamon/client_sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <sstream>

#include "rt/local_mysql.h"

namespace nvx::hamon {
namespace {

// A server that accepts and never greets (frozen) fails the client here.
constexpr char kConnectLimit[] = "--connect-timeout=5";

constexpr std::array<const char*, 3> kServerUsers = {"system user", "event_scheduler",
                                                     "unauthenticated user"};

// The empty check is needed because all_of is true for an empty range. Only ids that pass here are
// joined into the KILL statement.
bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::vector<DbSession> ParseSessions(const std::string& rows) {
  std::vector<DbSession> sessions;
  std::istringstream in(rows);
  for (std::string line; std::getline(in, line);) {
    DbSession s;
    std::istringstream fields(line);
    // A row without both an id and a user is dropped; a missing command just stays empty.
    if (!std::getline(fields, s.id, '\t') || !std::getline(fields, s.user, '\t')) continue;
    std::getline(fields, s.command, '\t');
    sessions.push_back(s);
  }
  return sessions;
}

}  // namespace

std::vector<std::string> ClientSessionIds(const std::vector<DbSession>& sessions,
                                          const std::string& admin_user) {
  std::vector<std::string> ids;
  for (const DbSession& s : sessions) {
    if (!AllDigits(s.id) || s.user == admin_user) continue;
    if (std::find(kServerUsers.begin(), kServerUsers.end(), s.user) != kServerUsers.end()) continue;
    // The prefix match also takes in "Binlog Dump GTID".
    if (s.command.starts_with("Binlog Dump") || s.command == "Daemon") continue;
    ids.push_back(s.id);
  }
  return ids;
}

Result<int> EndClientSessions(const MysqlCredentials& admin) {
  // -N drops the header row and -B separates columns with tabs, the form ParseSessions splits.
  Bash::Outcome listed = RunLocalMysql(
      admin.user, admin.password, {kConnectLimit, "-N", "-B"},
      "SELECT id, user, command FROM information_schema.PROCESSLIST WHERE id <> CONNECTION_ID()");
  if (listed.error) {
    return Fail(Error::Wrapf(*listed.error, "list database sessions: {}", *listed.error));
  }
  int ended = 0;
  for (const std::string& id : ClientSessionIds(ParseSessions(listed.stdout_text), admin.user)) {
    Bash::Outcome killed = RunLocalMysql(admin.user, admin.password, {kConnectLimit}, "KILL CONNECTION " + id);
    if (!killed.error) {
      ++ended;
      continue;
    }
    // ERROR 1094: the session ended by itself since it was listed.
    if (killed.stderr_text.find("1094") != std::string::npos) continue;
    return Fail(Error::Wrapf(*killed.error, "end database session {}: {}", id, *killed.error));
  }
  return ended;
}

}  // namespace nvx::hamon
