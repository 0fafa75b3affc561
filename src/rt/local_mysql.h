// One statement through the database client on this node, through sudo and
// bash, as a given account. The password reaches the client in an option
// file of its own (rt/db_password.h), never on its command line; the user
// name and every option are quoted for the shell.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "utils/command.h"

namespace nvx {

// "mysql OPTIONS -u USER -e STATEMENT". The outcome's error is set when
// the client did not exit with 0 (or the password cannot be handed over).
Bash::Outcome RunLocalMysql(const std::string& user, const std::string& password,
                            const std::vector<std::string>& options, const std::string& statement);

}  // namespace nvx
