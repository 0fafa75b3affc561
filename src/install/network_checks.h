// The network checks of an install: both nodes reach their gateways and
// own the addresses they are given, and the replication (data link)
// addresses of both nodes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "peer/ssh_wrapper.h"
#include "rt/install_args.h"

namespace nvx {

// For the IPv4 then the IPv6 family, when present: the gateway (when set)
// answers ping on both nodes (checkGateway), this node's interface holds
// MasterIp ("local device NIC does not have ip address IP") and the peer's
// holds PeerIp ("remote device NIC does not have ip address IP"). Then,
// with a data link, the link's addresses of the primary VIP's family
// become dbThisIp and dbPeerIp. An address still empty at the end is the
// primary family's MasterIp (dbThisIp) or PeerIp (dbPeerIp).
Status checkGatewayBridge(InstallArgs& args, SshClient& client);

// "ping -c 3" to the gateway here and on the peer, side by side. "ping GW
// failed: local command: ping [-c 3 GW] CAUSE" (a local failure wins over
// a remote one, "remote command: ...").
Status checkGateway(const std::string& gateway, SshClient& client);

struct DataLinkAddresses {
  std::string local;
  std::string peer;
};

// The first address of the family (4 or 6) on the device here and on the
// peer. "get local device DEV info: CAUSE", "get remote device DEV info:
// CAUSE", or parseIpAddrByFamily's error for the peer's listing.
Result<DataLinkAddresses> checkDataLink(const std::string& device, SshClient& client, int family);
// The same through the wrapper (either transport).
Result<DataLinkAddresses> checkDataLink2(const std::string& device, SshClientWrapper& peer,
                                         int family);

// The first address in an "ip addr show" listing, on an "inet " (family 4)
// or "inet6 " (family 6) line, that is neither loopback nor link-local.
// "unexpected output: LINE" for such a line whose address is not a CIDR,
// "unexpected output: OUTPUT" when there is none.
Result<std::string> parseIpAddrByFamily(std::string_view output, int family);

// The addresses of a local interface (GetIPAddrByDevice). The install
// checks read interfaces through this, so tests can stand in for the
// kernel with ScopedDeviceAddressLookup.
Result<std::vector<std::string>> LookupDeviceAddresses(const std::string& name, bool with_prefix,
                                                       int family);

using DeviceAddressLookup = std::function<Result<std::vector<std::string>>(
    const std::string& name, bool with_prefix, int family)>;
class ScopedDeviceAddressLookup {
 public:
  explicit ScopedDeviceAddressLookup(DeviceAddressLookup lookup);
  ~ScopedDeviceAddressLookup();
  ScopedDeviceAddressLookup(const ScopedDeviceAddressLookup&) = delete;
  ScopedDeviceAddressLookup& operator=(const ScopedDeviceAddressLookup&) = delete;

 private:
  DeviceAddressLookup saved_;
};

}  // namespace nvx
