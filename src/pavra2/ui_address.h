// Where the web UI of this node's platform is reached: the VIP of the
// family this node belongs to, with the scheme and port the management
// node writes at start.
#pragma once

#include <string>

#include "rt/install_record.h"

namespace nvx {

inline constexpr char kUiSchemeFile[] = "/var/run/nimvex/nimvex-ui.http";
inline constexpr char kUiPortFile[] = "/var/run/nimvex/nimvex-ui.port";

// "SCHEME://HOST:PORT" (an IPv6 host in brackets) when both files read and
// hold "http" or "https" and a port from 1 to 65535; the bare host
// otherwise. The host is the VIP of the enabled IPv4 section, then IPv6
// section, whose node address is the record's NodeIp; else the record's
// VirtualIP. Files go through the file-system seam.
std::string getUiAddressFromFiles(const InstallRecord& record, const std::string& scheme_file,
                                  const std::string& port_file);

}  // namespace nvx
