// The two database accounts of the HA suite, created on the master (this
// node) and carried to the peer by the initial copy: the replication
// account, and the HA admin account the status scripts and the monitor use.
#pragma once

#include <string>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "rt/basic_credential.h"
#include "rt/install_args.h"

namespace nvx {

// Restarts the local database and creates both accounts afresh (old ones
// of the same names removed): first for 'localhost' with the grants
// carrying the passwords; where the server refuses that form, for any host
// with plain grants.
Status createRepUser(const InstallArgs& args, SshClient& client);

// The two statement texts, for servers that accept GRANT ... IDENTIFIED BY
// and for those that do not.
std::string repUserStatements(const BasicCredential& rep, const BasicCredential& adm);
std::string repUserStatementsAnyHost(const BasicCredential& rep, const BasicCredential& adm);

}  // namespace nvx
