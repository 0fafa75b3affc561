// What the install lab scenarios read from a lab node: the state a command
// that refuses must leave as it was, the install record, the platform's
// properties.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace nvx {

// The node's configuration files (my.cnf, keepalived.conf, the install
// record), its databases (checksums, accounts, replica status), its
// services and the management node's database URL, as one text.
std::string NodeSnapshot(const std::string& node);

// The node's install record (/etc/pavra2.conf); discarded when unreadable.
nlohmann::json NodeInstallRecord(const std::string& node);

// The management node's property `key` on the node ("" when unset).
std::string NodeProperty(const std::string& node, const std::string& key);

}  // namespace nvx
