/*
 * Runs SQL through the mysql client on this node or, over SSH, on the peer, and puts failures into
 * words. Both ways end in the same client line, started by a bash that first defines the password
 * function. A local run gives that shell the password in its environment; a peer run checks the
 * password, then sends it ahead of the statements or dump on one input stream. Failure texts reuse
 * the SQL escaping to find secrets inside quoted statements.
 */
#include "install/db_client.h"

#include <sstream>

#include "base/shell.h"
#include "peer/ssh_session.h"
#include "rt/db_password.h"
#include "rt/report_text.h"
#include "utils/command.h"

namespace nvx {
namespace {

// "mysql --defaults-file=<(...) -u 'USER' 'OPTION'...": every word of the
// caller quoted, so neither the user name nor an option can change the
// command.
std::string ClientLine(const DbLogin& login, const std::vector<std::string>& options) {
  // The words from DbClientWords stay unquoted because bash has to expand the <(...) in them; in
  // quotes it would be a literal file name.
  std::string line = DbClientWords("mysql") + " -u " + ShellQuote(login.user);
  for (const std::string& o : options) line += " " + ShellQuote(o);
  return line;
}

// The peer's script: the password from the first input line, then the
// client reading the rest.
std::string PeerClientScript(const DbLogin& login, const std::vector<std::string>& options) {
  // The read has to come before exec: it takes just the first line, and the client that replaces
  // the shell inherits the rest of the input.
  return DbPasswordFunction() + ReadDbPasswordLine() + "exec " + ClientLine(login, options);
}

}  // namespace

SqlRun RunLocalSql(const DbLogin& login, const std::string& sql,
                   const std::vector<std::string>& options) {
  std::string line = DbPasswordFunction() + "exec " + ClientLine(login, options);
  PipedOutput run = GetPipedOutputWithSudo(sql, true, line, {}, DbPasswordEnv(login.password));
  return SqlRun{std::move(run.output), std::move(run.error)};
}

SqlRun RunPeerSql(SshClient& client, const DbLogin& login, const std::string& sql,
                  const std::vector<std::string>& options) {
  // A line break would end the remote read early and hand the rest of the password to the client
  // as SQL, so it is refused before any command is sent.
  if (Status ok = CheckDbPassword(login.password); !ok) return SqlRun{"", ok.error()};
  std::istringstream statements(sql);
  PasswordFirstInput input(login.password, statements);
  Result<std::string> out =
      GetSshScriptOutput(client, input, PeerClientScript(login, options), true);
  if (!out) return SqlRun{"", out.error()};
  return SqlRun{std::move(*out), std::nullopt};
}

Status StreamToPeerSql(SshClient& client, const DbLogin& login, std::istream& input,
                       const std::vector<std::string>& options) {
  if (Status ok = CheckDbPassword(login.password); !ok) return ok;
  PasswordFirstInput stream(login.password, input);
  Result<std::string> out =
      GetSshScriptOutput(client, stream, PeerClientScript(login, options), true);
  if (!out) return Fail(out.error());
  return Ok();
}

std::string SqlFailureText(const SqlRun& run, const std::vector<std::string>& secrets) {
  std::string text = run.error ? run.error->message() : "";
  std::string_view said = TrimBlanks(run.output);
  if (!said.empty()) text += ": " + std::string(said);
  // A quoted statement shows a secret as its SQL literal has it.
  std::vector<std::string> forms = secrets;
  // For the secret it's, SqlQuote gives 'it\'s'; with the outer quotes cut off, it\'s is masked as
  // well as it's.
  for (const std::string& s : secrets) {
    std::string literal = SqlQuote(s);
    forms.push_back(literal.substr(1, literal.size() - 2));
  }
  return MaskPassword(text, forms);
}

std::string SqlQuote(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\0') {
      quoted += "\\0";
      continue;
    }
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  quoted += '\'';
  return quoted;
}

}  // namespace nvx
