// What a command that refuses must leave as it was on a lab node.
#pragma once

#include <string>

namespace nvx {

// The node's configuration files (my.cnf, keepalived.conf, the install
// record), its databases (checksums, accounts, replica status), its
// services and the management node's database URL, as one text.
std::string NodeSnapshot(const std::string& node);

}  // namespace nvx
