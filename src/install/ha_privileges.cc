/*
 * Brings one database account up to the rights it needs on this node and then on its peer, logging
 * in as root to grant them. A run moves from a text search of SHOW GRANTS output to the default
 * root password and then to typed ones, going on to another password only when the failure reads
 * as a refused login. A null SshClient pointer means this node all the way down to RunSql. Errors
 * gain a prefix at each level and the retry decision searches that chained text, so changing a
 * message can change the control flow.
 */
#include "install/ha_privileges.h"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "base/logger.h"
#include "base/settings.h"
#include "base/shell.h"
#include "install/db_client.h"
#include "rt/report_text.h"

namespace nvx {
namespace {

// Process-wide and unsynchronised, so it must not be swapped while another thread prompts.
int g_password_fd = STDIN_FILENO;

std::string Upper(std::string_view text) {
  std::string upper(text);
  // toupper is undefined for negative values other than EOF, which a signed char gives for bytes
  // above 127, hence the cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// The five grants, to user@localhost with the password, or (without
// `identified`) to user@'%' as they are.
std::string GrantStatements(const std::string& user, const std::string& password,
                            bool identified) {
  // SqlQuote keeps a quote in a value from ending the literal: it's is sent as 'it\'s'.
  std::string to = identified ? fmt::format("{}@'localhost' IDENTIFIED BY {}", SqlQuote(user),
                                            SqlQuote(password))
                              : fmt::format("{}@'%'", SqlQuote(user));
  std::string sql;
  for (const char* db : {"nimvex", "nimvex_rest"}) {
    sql += fmt::format(
        "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, INDEX, CREATE VIEW, SHOW "
        "VIEW, TRIGGER, EVENT ON {}.* TO {}; ",
        db, to);
  }
  // REPLICATION CLIENT and PROCESS are global privileges, which the server takes only on *.*, so
  // they cannot join the per-database grants.
  sql += fmt::format("GRANT REPLICATION CLIENT ON *.* TO {}; ", to);
  for (const char* db : {"nimvex", "nimvex_rest"}) {
    sql += fmt::format("GRANT LOCK TABLES ON {}.* TO {}; ", db, to);
  }
  sql += fmt::format("GRANT PROCESS ON *.* TO {}; ", to);
  sql += "FLUSH PRIVILEGES;";
  return sql;
}

SqlRun RunSql(SshClient* client, const DbLogin& login, const std::string& sql) {
  if (client == nullptr) return RunLocalSql(login, sql);
  return RunPeerSql(*client, login, sql);
}

// The run's error with what the client said, the secrets hidden.
Error SqlFailure(const SqlRun& run, const std::vector<std::string>& secrets) {
  // Trimmed before the test so that blank output adds no dangling colon. With "exit status 1" and
  // "ERROR 1045 ..." the text becomes "exit status 1: ERROR 1045 ...".
  std::string said(TrimBlanks(run.output));
  std::string text = run.error->message();
  if (!said.empty()) text += ": " + said;
  // Masking runs last, over the joined text, because a syntax error can quote the statement with
  // the password in it.
  return Error::Wrapf(*run.error, "{}", MaskPassword(TrimBlanks(text), secrets));
}

}  // namespace

bool hasRequiredPrivileges(std::string_view grants) {
  // The whole text is searched at once, since global and per-database rights stand on different
  // lines. ALL PRIVILEGES contains none of the searched names and so counts as falling short.
  std::string upper = Upper(grants);
  auto has = [&](const char* privilege) { return upper.find(privilege) != std::string::npos; };
  // MariaDB 10.5 and later list REPLICATION CLIENT under its new name.
  return has("LOCK TABLES") && (has("REPLICATION CLIENT") || has("BINLOG MONITOR")) && has("PROCESS");
}

Result<bool> checkHaPrivilegesStatus(const std::string& user, const std::string& password,
                                     SshClient* client) {
  // Logging in as the account also tests its password: a missing account or a wrong password gives
  // an error, not false.
  SqlRun run = RunSql(client, DbLogin{user, password}, "SHOW GRANTS FOR CURRENT_USER;");
  if (run.error) {
    Error why = SqlFailure(run, {password});
    return Fail(Error::Wrapf(why, "check {} nimvex_ha privileges failed: {}",
                             client == nullptr ? "local" : "remote", why));
  }
  return hasRequiredPrivileges(run.output);
}

Result<bool> areHaPrivilegesSufficient(const std::string& user, const std::string& password,
                                       SshClient& client) {
  Result<bool> local = checkHaPrivilegesStatus(user, password, nullptr);
  // An error or a false here already settles the answer, so the peer is not contacted.
  if (!local || !*local) return local;
  return checkHaPrivilegesStatus(user, password, &client);
}

Status grantHaPrivileges(const std::string& root_password, const std::string& user,
                         const std::string& password, SshClient* client) {
  DbLogin root{"root", root_password};
  SqlRun run = RunSql(client, root, GrantStatements(user, password, true));
  if (!run.error) return Ok();
  // Servers that refuse GRANT ... IDENTIFIED BY take the plain form.
  run = RunSql(client, root, GrantStatements(user, password, false));
  if (!run.error) return Ok();
  return Fail(SqlFailure(run, {root_password, password}));
}

Status grantHaPrivilegesOnBothNodes(const std::string& root_password, const std::string& user,
                                    const std::string& password, SshClient& client) {
  if (Status local = grantHaPrivileges(root_password, user, password, nullptr); !local) {
    return Fail(Error::Wrapf(local.error(), "grant privileges on local failed: {}", local.error()));
  }
  // Nothing is rolled back when the peer fails: this node keeps its grants, and a later attempt
  // issues them again.
  if (Status remote = grantHaPrivileges(root_password, user, password, &client); !remote) {
    return Fail(
        Error::Wrapf(remote.error(), "grant privileges on remote failed: {}", remote.error()));
  }
  return Ok();
}

bool isDbRootAuthError(const Error& error) {
  std::string text = Upper(error.message());
  auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
  // A bare "access denied" counts only if the text also names root; the other two phrases count
  // for any account.
  return has("ERROR 1045") || (has("ACCESS DENIED") && has("ROOT")) || has("USING PASSWORD: YES");
}

Result<std::string> ReadHiddenLine(int fd) {
  termios saved{};
  // tcgetattr fails on a pipe or a file, which are then read without touching any terminal
  // settings.
  bool terminal = ::tcgetattr(fd, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Line editing and Ctrl-C stay on, and ICRNL turns Enter's carriage return into the newline
    // that ends the loop.
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return Failf("{}", std::strerror(errno));
  }
  std::string line;
  MaybeError failed;
  for (;;) {
    char c = 0;
    // One byte at a time, so that input after the newline stays in the descriptor for the next
    // prompt.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = Error(std::strerror(errno));
      break;
    }
    if (n == 0) {
      // Input that ends after some characters still counts as a line.
      if (line.empty()) failed = Error("EOF");
      break;
    }
    if (c == '\n') break;
    line += c;
  }
  // Both the error and the normal ways out of the loop pass here, so echo comes back before
  // returning.
  if (terminal) (void)::tcsetattr(fd, TCSANOW, &saved);
  if (failed) return Fail(*failed);
  return line;
}

ScopedPasswordInput::ScopedPasswordInput(int fd) : saved_(g_password_fd) { g_password_fd = fd; }
ScopedPasswordInput::~ScopedPasswordInput() { g_password_fd = saved_; }

Result<std::string> promptDbRootPasswordHidden(const std::string& prompt) {
  std::cout << prompt << std::flush;
  Result<std::string> line = ReadHiddenLine(g_password_fd);
  // With echo off the operator's Enter is not shown, so the line end is printed here, also when
  // the read failed.
  std::cout << std::endl;
  if (!line) {
    return Fail(Error::Wrapf(line.error(), "read MySQL/MariaDB root password failed: {}",
                             line.error()));
  }
  std::string answer(TrimBlanks(*line));
  if (answer.empty()) return Failf("empty MySQL/MariaDB root password");
  return answer;
}

Status checkAndGrantHaPrivileges(InstallArgs& args, SshClient& client) {
  const std::string& user = args.admUser.Username;
  const std::string& password = args.admUser.Password;
  if (!args.DbRootPass.empty()) {
    std::cout << "dbpass provided, granting nimvex_ha privileges ..." << std::endl;
    return grantHaPrivilegesOnBothNodes(args.DbRootPass, user, password, client);
  }

  std::cout << "checking nimvex_ha privileges ..." << std::endl;
  Result<bool> sufficient = areHaPrivilegesSufficient(user, password, client);
  if (sufficient && *sufficient) {
    std::cout << "nimvex_ha privileges are already sufficient, skip granting" << std::endl;
    return Ok();
  }
  // A failed check is only logged and treated as falling short, since the account may not exist
  // yet and the grants can create it.
  if (!sufficient) Logf("{}", sufficient.error());

  std::cout << "nimvex_ha privileges are insufficient, trying default database root password ..."
            << std::endl;
  std::string fallback = settings::DefaultDbRootPassword();
  Status granted = grantHaPrivilegesOnBothNodes(fallback, user, password, client);
  if (granted) {
    // Stored only after both nodes accepted it.
    args.DbRootPass = fallback;
    return Ok();
  }
  // Another root password would not cure any other kind of failure, so the operator is not asked.
  if (!isDbRootAuthError(granted.error())) {
    return Fail(Error::Wrapf(granted.error(), "default database root password failed: {}",
                             granted.error()));
  }

  std::cout << "default database root password failed" << std::endl;
  Error last = granted.error();
  for (const char* prompt : {"please input MySQL/MariaDB root password: ",
                             "grant failed, please retry MySQL/MariaDB root password: "}) {
    Result<std::string> typed = promptDbRootPasswordHidden(prompt);
    // A read error or an empty answer ends the repair without using up the second prompt.
    if (!typed) return Fail(typed.error());
    Status attempt = grantHaPrivilegesOnBothNodes(*typed, user, password, client);
    if (attempt) {
      args.DbRootPass = *typed;
      return Ok();
    }
    if (!isDbRootAuthError(attempt.error())) return attempt;
    last = attempt.error();
  }
  return Fail(Error::Wrapf(
      last, "grant nimvex_ha privileges failed after 2 interactive password attempts: {}", last));
}

}  // namespace nvx
