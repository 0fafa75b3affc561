// The database client as the installation runs it: SQL statements as an
// account (root, usually) on this node or on the peer. The password never
// goes on a command line: here it travels in the environment of the shell
// that starts the client, on the peer as the first line of the remote
// shell's standard input; that shell hands it to the client in an option
// file of its own (rt/db_password.h), so no option file of the node
// overrides it. Statements always go on the client's standard input.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "peer/ssh_client.h"

namespace nvx {

struct DbLogin {
  std::string user = "root";
  std::string password;
};

// What one client run printed (standard output and standard error together,
// in order) and how it ended.
struct SqlRun {
  std::string output;
  MaybeError error;
};

// The client on this node through sudo, with `options` (e.g. "-s", "-N")
// before the statements.
SqlRun RunLocalSql(const DbLogin& login, const std::string& sql,
                   const std::vector<std::string>& options = {"-s"});

// The client on the peer through sudo. The error reads as the peer
// session's errors do ("ERROR: STDERR").
SqlRun RunPeerSql(SshClient& client, const DbLogin& login, const std::string& sql,
                  const std::vector<std::string>& options = {"-s"});

// Streams `input` (a dump) into the peer's client, started with `options`.
Status StreamToPeerSql(SshClient& client, const DbLogin& login, std::istream& input,
                       const std::vector<std::string>& options = {});

// The failure of a run for a message: the error, and after a colon what
// the client printed (trimmed) when it printed anything, every secret
// masked, also in their SQL-quoted form (the client quotes a failing
// statement).
std::string SqlFailureText(const SqlRun& run, const std::vector<std::string>& secrets);

// A string literal for SQL: between single quotes, with backslashes and
// single quotes escaped.
std::string SqlQuote(std::string_view value);

}  // namespace nvx
