// The HA admin account (nimvex_ha) needs LOCK TABLES, REPLICATION CLIENT
// and PROCESS besides its data rights; accounts made by older installs lack
// them. upgrade-ha checks the account on both nodes and grants what is
// missing as the database root, asking the operator for root's password
// when neither the given one nor the default one is accepted.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "rt/install_args.h"

namespace nvx {

// With DbRootPass given, grants on both nodes with it. Otherwise checks the
// admin account (admUser) on both nodes and, when it falls short, grants
// with the default root password, then with up to two passwords typed by
// the operator. The password that worked becomes DbRootPass.
Status checkAndGrantHaPrivileges(InstallArgs& args, SshClient& client);

// Both nodes' grants of the account hold what it needs.
Result<bool> areHaPrivilegesSufficient(const std::string& user, const std::string& password,
                                       SshClient& client);

// The account's own grants (logged in as it) hold what it needs: here when
// `client` is null, else on the peer. Error: "check local|remote nimvex_ha
// privileges failed: ...".
Result<bool> checkHaPrivilegesStatus(const std::string& user, const std::string& password,
                                     SshClient* client);

// The grants text names LOCK TABLES, REPLICATION CLIENT (or BINLOG
// MONITOR, its name since MariaDB 10.5) and PROCESS, in any case.
bool hasRequiredPrivileges(std::string_view grants);

// Grants the account its rights as root: to user@localhost with its
// password, and where the server refuses that form, to user@'%' without
// one. Here when `client` is null, else on the peer.
Status grantHaPrivileges(const std::string& root_password, const std::string& user,
                         const std::string& password, SshClient* client);

// Here first, then on the peer. Errors: "grant privileges on local failed:
// ...", "grant privileges on remote failed: ...".
Status grantHaPrivilegesOnBothNodes(const std::string& root_password, const std::string& user,
                                    const std::string& password, SshClient& client);

// Prints the prompt, reads a line without echo, prints a line end. Errors:
// "read MySQL/MariaDB root password failed: ...", "empty MySQL/MariaDB root
// password". The answer is trimmed.
Result<std::string> promptDbRootPasswordHidden(const std::string& prompt);

// The error says the database refused root's login (or an account's
// password).
bool isDbRootAuthError(const Error& error);

// One line from `fd`, without its line end. On a terminal its echo is off
// while the line is typed and restored afterwards. End of input before any
// character: "EOF".
Result<std::string> ReadHiddenLine(int fd);

// The descriptor the password prompt reads (standard input) is `fd` for the
// life of the object.
class ScopedPasswordInput {
 public:
  explicit ScopedPasswordInput(int fd);
  ~ScopedPasswordInput();
  ScopedPasswordInput(const ScopedPasswordInput&) = delete;
  ScopedPasswordInput& operator=(const ScopedPasswordInput&) = delete;

 private:
  int saved_;
};

}  // namespace nvx
