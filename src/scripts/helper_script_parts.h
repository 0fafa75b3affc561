// Pieces shared by the status and database helper scripts: the head with
// the database account, and the colour set-up.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "scripts/run_template.h"

namespace nvx {

// "#!/bin/bash" (or the given interpreter line), the generated-file comment,
// PATH, MYSQL_USER and MYSQL_PASS (the lines the credential reader looks
// for), and the shell functions run_mysql and, with `with_admin`,
// run_mysqladmin: the client as that account with the given arguments, the
// password handed over as rt/db_password.h describes. Template fields: those
// HelperScriptAccount sets.
std::string HelperScriptHead(std::string_view interpreter_line, bool with_admin);

// GREEN, RED, RESET and, with `with_yellow`, YELLOW hold escape codes when
// tput reports at least 8 colours for $TERM, and are empty otherwise; good
// and bad print a text in green or red.
std::string HelperScriptColours(bool with_yellow);

// The shell function has_address IFACE ADDRESS: status 0 when `ip addr
// show dev IFACE` lists ADDRESS itself (the text before the prefix length,
// IPv6 letters in any case); one address that merely begins with it, a
// point-to-point peer or a broadcast address does not count.
std::string HelperScriptAddressCheck();

// Template data with the account fields and the client calls set. A user
// name that would need quoting inside double quotes is refused.
Result<TemplateData> HelperScriptAccount(const std::string& user,
                                         const std::string& password_literal);

// The fields for a script's own client functions: DbPasswordFunction (the
// function's text) and the first words of a client call, MysqlClient and
// MysqladminClient (rt/db_password.h).
void SetDbClientFields(TemplateData& data);

}  // namespace nvx
