// The platform may restrict which database accounts can connect (root
// included or not). The replication setup lifts that restriction on both
// nodes before its database work and puts it back on this node afterwards.
// Which restriction was in force is kept in the marker file
// "mysql_restrict_connection" in the home of the platform's account nimvex,
// with the content "non-root" or "root".
#pragma once

#include "base/error.h"
#include "peer/ssh_client.h"
#include "rt/install_args.h"

namespace nvx {

// Lifts the restriction where a node's marker names one: here (the marker
// written back so that the final step still finds it), then on the peer.
// Without the account nimvex nothing is done ("Failed to find system
// account: nimvex" is printed). Errors: "Failed to restore mysql restrict
// connection: ...", "Failed to restore slave mysql restrict connection:
// ...".
Status restoreMysqlRestrictConnection(const InstallArgs& args, SshClient& client);

// Puts this node's restriction back as its marker names it ("root" also
// restricts root). No marker, no account: nothing is done. Error: "Failed
// to set mysql restrict connection: ...".
Status checkMysqlRestrictConnection(const InstallArgs& args);

}  // namespace nvx
