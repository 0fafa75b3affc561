/*
 * Converts between the written forms of a peer and their parts by plain string work, with no
 * shared state. A login is cut at its last "@"; what follows goes through ParseSshAddrInfo and
 * back out through FormatSshAddress, which is how the stored address gains its port and brackets.
 * An unusable port falls back to the default, so a missing "@" is the one error reported.
 */
#include "peer/ssh_address.h"

#include <algorithm>
#include <charconv>

#include "base/shell.h"
#include "utils/ip_address.h"

namespace nvx {
namespace {

// Strips every outer bracket, paired or not, and returns a view into the caller's text, which must
// outlive it.
std::string_view TrimBrackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

// A decimal port; 22 when the text is not a number in range.
int PortOrDefault(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is no digit, so the end check is what rejects
  // "22x". Empty text fails through ec, and 99999 through the range test.
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return kDefaultSshPort;
  }
  return port;
}

// The standard "host:port" split: the host may be in square brackets (and
// must be when it holds a colon). False when the text is not in that form.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The last colon must directly follow the bracket. In "[fd00::2]" it lies inside, so the text
    // is refused here and handled by the caller.
    if (close == std::string_view::npos || close + 1 != colon) return false;
    host = text.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    host = text.substr(0, colon);
    // A second colon means a bare IPv6 address: "fd00::2" would otherwise read as host "fd00:"
    // with port 2.
    if (host.find_first_of(":[]") != std::string_view::npos) return false;
  }
  port = text.substr(colon + 1);
  return true;
}

}  // namespace

SshAddrInfo ParseSshAddrInfo(std::string_view text) {
  std::string_view host, port;
  if (SplitHostPort(text, host, port)) {
    return {std::string(host), PortOrDefault(port)};
  }
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    return {std::string(text.substr(1, text.size() - 2)), kDefaultSshPort};
  }
  size_t colons = std::count(text.begin(), text.end(), ':');
  // With the strict split refused, no colon means a plain host and several mean a bare IPv6
  // address; either way the whole text is the host.
  if (colons != 1) return {std::string(text), kDefaultSshPort};
  size_t colon = text.find(':');
  return {std::string(text.substr(0, colon)), PortOrDefault(text.substr(colon + 1))};
}

std::string FormatSshAddress(std::string_view host, int port) {
  // Trimming first keeps a host that came with brackets from getting a second pair.
  host = TrimBrackets(host);
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

std::string FormatSshRemote(std::string_view user, std::string_view host) {
  return fmt::format("{}@{}", user, TrimBrackets(host));
}

std::string FormatScpRemote(std::string_view user, std::string_view host) {
  host = TrimBrackets(host);
  // A host name does not parse as an address and so goes through without brackets.
  std::optional<IPAddress> ip = IPAddress::Parse(host);
  if (ip && !ip->is_v4()) return fmt::format("{}@[{}]", user, host);
  return fmt::format("{}@{}", user, host);
}

std::string MaskedLogin(std::string_view login) {
  // Without an "@" the whole text counts as credentials, so a malformed login is still masked in
  // error messages.
  size_t at = login.rfind('@');
  std::string_view credentials = at == std::string_view::npos ? login : login.substr(0, at);
  size_t colon = credentials.find(':');
  if (colon == std::string_view::npos) return std::string(login);
  std::string masked = fmt::format("{}{}", credentials.substr(0, colon + 1), kPasswordMask);
  if (at != std::string_view::npos) masked += login.substr(at);
  return masked;
}

Result<loginInfo> parseLoginInfo(std::string_view login) {
  size_t at = login.rfind('@');
  if (at == std::string_view::npos) return Failf("invalid format: {}", MaskedLogin(login));
  std::string_view credentials = login.substr(0, at);
  loginInfo info;
  size_t colon = credentials.find(':');
  if (colon == std::string_view::npos) {
    info.user = std::string(credentials);
  } else {
    info.user = std::string(credentials.substr(0, colon));
    info.pass = std::string(credentials.substr(colon + 1));
  }
  SshAddrInfo addr = ParseSshAddrInfo(login.substr(at + 1));
  info.addr = FormatSshAddress(addr.host, addr.port);
  return info;
}

}  // namespace nvx
