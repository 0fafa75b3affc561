// The node's interface addresses and checks of addresses against networks.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "utils/ip_address.h"

namespace nvx {

// One address of an interface as the kernel lists it.
struct InterfaceAddress {
  IPAddress ip;
  int prefix_length = 0;
};

// An interface's state and its addresses in the kernel's order.
struct InterfaceInfo {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;
};

// Reads the interface from the kernel. Fails with "no such network
// interface: NAME" when there is none.
Result<InterfaceInfo> LookupInterface(const std::string& name);

// The addresses of the interface: family 4 IPv4 only, 6 IPv6 only (no
// link-local ones), anything else both (no IPv6 link-local ones). With
// `with_prefix` each is "address/length". Loopback addresses never count.
// "interface down: NAME", "loopback not allowed: NAME", "IP address not
// found: NAME".
Result<std::vector<std::string>> GetIPAddrByDevice(const std::string& name, bool with_prefix,
                                                   int family);
// The same over interface data already read.
Result<std::vector<std::string>> SelectDeviceAddresses(const InterfaceInfo& iface, bool with_prefix,
                                                       int family);

// 4 or 6 for an address literal (brackets and blanks allowed); IPv4-mapped
// IPv6 addresses are 4. "Invalid IP address: TEXT".
Result<int> ipFamilyForAddress(const std::string& text);

// Every address must lie in the network (CIDR text). "Invalid IP address:
// A", "IP A not in network N"; the first failure ends the check.
Status CheckIpNet(const std::string& network, const std::vector<std::string>& addresses);

// The first "address/length" entry whose address is `address`, returned as
// written. "ip 'A' not found on device".
Result<std::string> findCidrForIP(const std::string& address, const std::vector<std::string>& entries);

// The address with its prefix length as configured on the interface.
Result<std::string> GetCidr(const std::string& address, const std::string& interface_name);

}  // namespace nvx
