// The generated items of one node of the pair, from the install
// arguments: for this node, or for the peer with the two nodes' roles
// swapped.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "rt/install_args.h"

namespace nvx {

enum class Node { kLocal, kPeer };

Result<std::string> BuildHaStatusScriptFor(const InstallArgs& args, Node node);
Result<std::string> BuildHaMonitorUnitFor(const InstallArgs& args, Node node);
Result<std::string> BuildVimpeerScriptFor(const InstallArgs& args, Node node);
Result<std::string> BuildMysqlStatusScriptFor(const InstallArgs& args, Node node);
Result<std::string> BuildMysqlBinLogRefreshScriptFor(const InstallArgs& args);

}  // namespace nvx
