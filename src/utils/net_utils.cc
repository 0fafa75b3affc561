/*
 * Reads an interface's state and addresses from the kernel and answers questions about addresses
 * and networks on top of that. LookupInterface does the system calls and fills a plain structure,
 * which SelectDeviceAddresses filters into text without touching the system. GetCidr joins the
 * pieces: it derives the family from the address, lists the device's entries of that family and
 * picks the one that matches. The remaining checks work on text alone and share the same
 * normalization of address literals.
 */
#include "utils/net_utils.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace nvx {
namespace {

// Adds up the set bits of the mask: bytes 255, 255, 255 and 0 give 8+8+8+0 = 24. A missing mask or
// another address family gives 0.
int PrefixLength(const struct sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const struct sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const struct sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    size = 16;
  }
  int length = 0;
  for (size_t i = 0; i < size; ++i) length += std::popcount(bytes[i]);
  return length;
}

// Returns nothing for a null pointer and for families other than IPv4 and IPv6, such as the
// link-layer entries getifaddrs also lists on Linux; the caller skips those.
std::optional<IPAddress> AddressOf(const struct sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr, 4);
    return IPAddress::FromV4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr.s6_addr, 16);
    return IPAddress::FromV6(b);
  }
  return std::nullopt;
}

Result<unsigned> InterfaceFlags(const std::string& name) {
  // The name has to fit into ifr_name together with its terminating NUL. This check also bounds
  // the copy below, which would otherwise run past the field.
  if (name.empty() || name.size() >= IFNAMSIZ) return Failf("no such network interface: {}", name);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("lookup interface {}: {}", name, std::strerror(errno));
  struct ifreq req;
  // Zeroing supplies the NUL after the copied name.
  std::memset(&req, 0, sizeof req);
  std::memcpy(req.ifr_name, name.data(), name.size());
  int rc = ::ioctl(fd, SIOCGIFFLAGS, &req);
  // Kept before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    if (err == ENODEV || err == ENXIO) return Failf("no such network interface: {}", name);
    return Failf("lookup interface {}: {}", name, std::strerror(err));
  }
  // ifr_flags is a signed short. Converting it straight to unsigned would extend the sign, turning
  // 0x8000 into 0xFFFF8000, so it passes through unsigned short first.
  return static_cast<unsigned>(static_cast<unsigned short>(req.ifr_flags));
}

}  // namespace

// Asks for the flags first, so an unknown name fails here with a clear message instead of coming
// back as an interface without addresses.
Result<InterfaceInfo> LookupInterface(const std::string& name) {
  Result<unsigned> flags = InterfaceFlags(name);
  if (!flags) return Fail(flags.error());
  InterfaceInfo info;
  info.name = name;
  info.up = (*flags & IFF_UP) != 0;
  info.loopback = (*flags & IFF_LOOPBACK) != 0;

  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Failf("list addresses of {}: {}", name, std::strerror(errno));
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The kernel's list covers all interfaces with one node per address, so a name can turn up
    // several times and its order is kept.
    if (a->ifa_name == nullptr || name != a->ifa_name) continue;
    std::optional<IPAddress> ip = AddressOf(a->ifa_addr);
    if (!ip) continue;
    info.addresses.push_back({*ip, PrefixLength(a->ifa_netmask)});
  }
  ::freeifaddrs(list);
  return info;
}

// Being down is checked before being a loopback, so a loopback interface that is down reports
// "interface down".
Result<std::vector<std::string>> SelectDeviceAddresses(const InterfaceInfo& iface, bool with_prefix,
                                                       int family) {
  if (!iface.up) return Failf("interface down: {}", iface.name);
  if (iface.loopback) return Failf("loopback not allowed: {}", iface.name);
  std::vector<std::string> kept;
  for (const InterfaceAddress& a : iface.addresses) {
    if (a.ip.is_loopback()) continue;
    bool v4 = a.ip.is_v4();
    // Limited to IPv6: an IPv4 link-local address is kept for family 4 and for both families.
    bool v6_link_local = !v4 && a.ip.is_link_local_unicast();
    if (family == 4) {
      if (!v4) continue;
    } else if (family == 6) {
      if (v4 || v6_link_local) continue;
    } else if (v6_link_local) {
      continue;
    }
    std::string text = a.ip.ToString();
    // The length is the one the kernel gave. An IPv4-mapped address with length 120 is therefore
    // printed in IPv4 form with "/120".
    if (with_prefix) text += "/" + std::to_string(a.prefix_length);
    kept.push_back(std::move(text));
  }
  // Success thus guarantees at least one address, and callers need not test for an empty list.
  if (kept.empty()) return Failf("IP address not found: {}", iface.name);
  return kept;
}

Result<std::vector<std::string>> GetIPAddrByDevice(const std::string& name, bool with_prefix,
                                                   int family) {
  Result<InterfaceInfo> iface = LookupInterface(name);
  if (!iface) return Fail(iface.error());
  return SelectDeviceAddresses(*iface, with_prefix, family);
}

// Parses the normalized text but quotes the original in the error, so the user sees what was
// typed. A literal with a prefix length is not accepted.
Result<int> ipFamilyForAddress(const std::string& text) {
  std::string normalized = NormalizeIPLiteral(text);
  std::optional<IPAddress> ip = IPAddress::Parse(normalized);
  if (!ip) return Failf("Invalid IP address: {}", text);
  return ip->is_v4() ? 4 : 6;
}

// The network is parsed before the loop, so a bad one fails even when there are no addresses; a
// valid one with an empty list passes.
Status CheckIpNet(const std::string& network, const std::vector<std::string>& addresses) {
  Result<IPNetwork> net = IPNetwork::ParseCIDR(network);
  if (!net) return Fail(net.error());
  for (const std::string& a : addresses) {
    std::optional<IPAddress> ip = IPAddress::Parse(NormalizeIPLiteral(a));
    if (!ip) return Failf("Invalid IP address: {}", a);
    if (!net->Contains(*ip)) return Failf("IP {} not in network {}", a, network);
  }
  return Ok();
}

Result<std::string> findCidrForIP(const std::string& address,
                                  const std::vector<std::string>& entries) {
  std::optional<IPAddress> ip = IPAddress::Parse(NormalizeIPLiteral(address));
  if (!ip) return Failf("Invalid IP address: {}", address);
  for (const std::string& entry : entries) {
    Result<IPNetwork> net = IPNetwork::ParseCIDR(entry);
    // Compares parsed addresses, so different spellings of the same IPv6 address match. It uses
    // the entry's own address and not its network, so a neighbour in the same subnet does not
    // match. Entries that don't parse are passed over.
    if (net && net->address() == *ip) return entry;
  }
  return Failf("ip '{}' not found on device", address);
}

// Checks the address before the device, so a malformed address is reported even if the interface
// doesn't exist.
Result<std::string> GetCidr(const std::string& address, const std::string& interface_name) {
  Result<int> family = ipFamilyForAddress(address);
  if (!family) return Fail(family.error());
  Result<std::vector<std::string>> entries = GetIPAddrByDevice(interface_name, true, *family);
  if (!entries) {
    return Fail(Error::Wrapf(entries.error(), "get local device {} info: {}", interface_name,
                             entries.error()));
  }
  Result<std::string> found = findCidrForIP(address, *entries);
  if (!found) {
    // The search knows nothing of the device, so its name is appended here: "ip '...' not found on
    // device: NAME".
    return Fail(Error::Wrapf(found.error(), "{}: {}", found.error(), interface_name));
  }
  return found;
}

}  // namespace nvx
