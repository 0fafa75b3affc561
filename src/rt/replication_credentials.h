// Reads the HA admin account back from the installed "pavra2-status", for
// when the tool has no other copy of the password.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace nvx {

struct MysqlCredentials {
  std::string user;
  std::string password;
};

// From "/usr/local/pavra2/bin/pavra2-status". The user is "root" unless a
// MYSQL_USER line names one. Errors: the open or read error, or "MYSQL_PASS
// not found in HA status script" when the password is missing or empty.
Result<MysqlCredentials> GetMysqlReplicationCredentials();
// The same from a given script file.
Result<MysqlCredentials> GetMysqlReplicationCredentialsFrom(const std::string& path);

// When `line` assigns the variable `name`, its value: a single-quoted word
// decoded, double quotes at both ends dropped, every blank removed from
// MYSQL_PASS, newlines removed. Otherwise the second member is false.
std::pair<std::string, bool> parseHaStatusMysqlVar(std::string_view line, std::string_view name);

// The value of a single-quoted shell word written by the single-quote rule.
std::string parseBashSingleQuoted(std::string_view word);

}  // namespace nvx
