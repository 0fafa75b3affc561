/*
 * Builds the web UI's address from the install record and two small files holding the scheme and
 * the port. The host is settled first, so unusable files cost just the scheme and port, and the
 * caller gets the bare host, not an error.
 */
#include "pavra2/ui_address.h"

#include <charconv>

#include "rt/report_text.h"
#include "base/system.h"

namespace nvx {
namespace {

bool OwnSection(const std::optional<HaAddressFamilyRecord>& section, const std::string& node_ip) {
  return section && section->Enabled && section->NodeIp == node_ip;
}

std::string UiHost(const InstallRecord& record) {
  // OwnSection is true only for a section that has a value, so it can be dereferenced here.
  if (OwnSection(record.IPv4, record.NodeIp)) return record.IPv4->VirtualIP;
  if (OwnSection(record.IPv6, record.NodeIp)) return record.IPv6->VirtualIP;
  return record.VirtualIP;
}

bool IsPort(const std::string& text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

}  // namespace

std::string getUiAddressFromFiles(const InstallRecord& record, const std::string& scheme_file,
                                  const std::string& port_file) {
  std::string host = UiHost(record);
  if (host.empty()) return host;
  Result<std::string> scheme = sys().fs->ReadFile(scheme_file);
  Result<std::string> port = sys().fs->ReadFile(port_file);
  if (!scheme || !port) return host;
  std::string s(TrimBlanks(*scheme));
  std::string p(TrimBlanks(*port));
  if ((s != "http" && s != "https") || !IsPort(p)) return host;
  // The brackets keep the colons of an IPv6 host apart from the port's: [fd00::10]:8443.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return s + "://" + host + ":" + p;
}

}  // namespace nvx
