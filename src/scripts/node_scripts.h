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

// The IPv6 test: the text without surrounding brackets is an IP address
// that is neither IPv4 nor IPv4-mapped.
bool IsIPv6Literal(const std::string& text);

// The second family of a dual-stack pair (both families present and
// enabled): the IPv4 family when the primary VIP is an IPv6 address, the
// IPv6 family otherwise.
std::optional<HaAddressFamily> SecondFamily(const InstallArgs& args);

// The address the management node's database URL uses: the IPv4 family's
// VIP when that family is there and enabled, else the IPv6 family's, else
// VirtualIP.
std::string DbVipAddress(const InstallArgs& args);

Result<std::string> BuildHaStatusScriptFor(const InstallArgs& args, Node node);
Result<std::string> BuildHaMonitorUnitFor(const InstallArgs& args, Node node);
Result<std::string> BuildVimpeerScriptFor(const InstallArgs& args, Node node);
Result<std::string> BuildMysqlStatusScriptFor(const InstallArgs& args, Node node);
Result<std::string> BuildMysqlBinLogRefreshScriptFor(const InstallArgs& args);

}  // namespace nvx
