// Facts of the running keepalived configuration, read back from
// /etc/keepalived/keepalived.conf, and single values of the installed
// node's record read through the installed tool.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nvx {

struct NodeInfo {
  std::string PeerIp;     // inside the first "unicast_peer" block
  int PeerPort = 0;       // not read here: the caller fills it
  std::string LocalIp;    // the first "unicast_src_ip"
  std::string VirtualIp;  // first word inside the first "virtual_ipaddress" block
  int Vrid = 0;           // the first "virtual_router_id"
  std::string Nic;        // the first "interface"
  std::string Gateway;    // the gateway argument of the service-check command
  int Priority = 0;       // the first "priority"
  std::string ExecUser;   // execUser of the install record
};

// One value of the installed node's record, as the installed tool's
// show-config prints it, trimmed. When the tool (or the filter after it)
// fails, so does this, with the exit status and what the tool wrote to
// standard error; nothing it printed is taken for the value.
Result<std::string> GetPavra2ConfigValue(std::string_view key);

// The facts of the first (primary) VRRP instance. Fails with "HA
// environment not deployed" before reading anything when the tool is not
// installed.
Result<NodeInfo> GetNodeInfo();

// GetNodeInfo without the execution user: the keepalived facts alone. The
// install record reader uses this, since asking the installed tool for a
// value would read the install record again.
Result<NodeInfo> GetKeepalivedNodeFacts();

// The facts in a keepalived.conf text. Errors name the missing fact:
// "find vip: 'virtual_ipaddress' not found".
Result<NodeInfo> ParseKeepalivedFacts(std::string_view conf);

// The text between the first `start` after the first `key` and the next
// `end`, trimmed of blanks and line ends. Fails with "'%s' not found"
// naming whichever of the three is missing.
Result<std::string> FindOccurrence(std::string_view text, std::string_view key,
                                   std::string_view start, std::string_view end);

}  // namespace nvx
