/*
 * Checks the password, then builds one bash line from quoted words and runs it under sudo, with
 * the password passed through the environment.
 */
#include "rt/local_mysql.h"

#include "base/shell.h"
#include "rt/db_password.h"

namespace nvx {

Bash::Outcome RunLocalMysql(const std::string& user, const std::string& password,
                            const std::vector<std::string>& options, const std::string& statement) {
  if (Status ok = CheckDbPassword(password); !ok) {
    Bash::Outcome refused;
    // No process was started, so -1 stands in for an exit code.
    refused.return_code = -1;
    refused.error = ok.error();
    return refused;
  }
  std::string line = DbPasswordFunction() + "exec " + DbClientWords("mysql");
  for (const std::string& o : options) line += " " + ShellQuote(o);
  line += " -u " + ShellQuote(user) + " -e " + ShellQuote(statement);
  Bash run;
  run.Sudo = true;
  run.Script = line;
  run.Env = DbPasswordEnv(password);
  return run.RunWithReturn();
}

}  // namespace nvx
