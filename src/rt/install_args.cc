/*
 * Answers questions about the address families in an InstallArgs record and about the text form of
 * addresses. The family functions return copies, so changing a result leaves the record as it was;
 * only defaultDatabaseAddresses writes to it.
 */
#include "rt/install_args.h"

#include "utils/ip_address.h"

namespace nvx {

bool isIPv6Address(const std::string& text) {
  std::string_view s = text;
  // Only a matching pair is removed: "[fd00::1" keeps its bracket and then fails to parse. The
  // size test also keeps front() and back() off an empty view.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::optional<IPAddress> ip = IPAddress::Parse(s);
  return ip && !ip->is_v4();
}

Result<std::string> addressFamilyName(const std::string& text) {
  std::string_view s = text;
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::optional<IPAddress> ip = IPAddress::Parse(s);
  if (!ip) return Failf("invalid IP address: {}", text);
  return std::string(ip->is_v4() ? "IPv4" : "IPv6");
}

std::string formatJdbcHost(const std::string& host) {
  std::optional<IPAddress> ip = IPAddress::Parse(host);
  if (ip && !ip->is_v4()) return "[" + host + "]";
  return host;
}

bool dbUrlUsesVip(const std::string& url, const std::string& vip) {
  // The "//" before and the ":" after pin both ends of the host, so a URL without an explicit port
  // does not match.
  return url.find("//" + formatJdbcHost(vip) + ":") != std::string::npos;
}

std::optional<HaAddressFamily> selectPrimaryFamily(const InstallArgs& args) {
  if (args.primaryFamily == "IPv4" && args.IPv4) return args.IPv4;
  if (args.primaryFamily == "IPv6" && args.IPv6) return args.IPv6;
  if (args.IPv4) return args.IPv4;
  return args.IPv6;
}

std::optional<HaAddressFamily> secondaryFamily(const InstallArgs& args) {
  if (!args.IPv4 || !args.IPv6 || !args.IPv4->Enabled || !args.IPv6->Enabled) return std::nullopt;
  // The VirtualIP decides which family is primary here; primaryFamily is not consulted.
  return isIPv6Address(args.VirtualIP) ? args.IPv4 : args.IPv6;
}

std::string secondaryIPv6VirtualIP(const InstallArgs& args) {
  std::optional<HaAddressFamily> second = secondaryFamily(args);
  if (second && isIPv6Address(second->VirtualIP)) return second->VirtualIP;
  return "";
}

std::string DbVipAddress(const InstallArgs& args) {
  if (args.IPv4 && args.IPv4->Enabled) return args.IPv4->VirtualIP;
  if (args.IPv6) return args.IPv6->VirtualIP;
  return args.VirtualIP;
}

void defaultDatabaseAddresses(InstallArgs& args) {
  std::optional<HaAddressFamily> primary = selectPrimaryFamily(args);
  // Each address is filled on its own, so one that is already set survives.
  if (args.dbThisIp.empty()) args.dbThisIp = primary ? primary->MasterIp : args.masterIp;
  if (args.dbPeerIp.empty()) args.dbPeerIp = primary ? primary->PeerIp : args.slaveIp;
}

}  // namespace nvx
