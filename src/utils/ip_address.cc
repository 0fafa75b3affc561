/*
 * Parses IPv4 and IPv6 text into one 16-byte form and answers classification, printing and CIDR
 * membership from those bytes. IPv4 sits in the last four bytes behind a fixed prefix, so the IPv4
 * checks test that prefix first and then read from byte 12. A network also remembers how its text
 * was written, because that decides whether the prefix length counts over 4 or 16 bytes. The
 * literal helper uses the same parser to decide whether brackets may go.
 */
#include "utils/ip_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace nvx {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool HasV4MappedPrefix(const std::array<uint8_t, 16>& b) {
  return std::memcmp(b.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Whether the first `bits` bits of a and b agree.
bool SamePrefix(const uint8_t* a, const uint8_t* b, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  // Besides being the answer, this return keeps a[whole] from being read past the end: 32 bits of
  // an IPv4 address make whole 4, one beyond its last byte.
  if (rest == 0) return true;
  // Keeps the top rest bits of the next byte. For /25, rest is 1 and the mask 0x80, so 127 and 200
  // differ under it (0 against 0x80).
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  std::array<uint8_t, 4> v4;
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return FromV4(v4);
  std::array<uint8_t, 16> v6;
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return FromV6(v6);
  return std::nullopt;
}

IPAddress IPAddress::FromV4(const std::array<uint8_t, 4>& bytes) {
  IPAddress ip;
  std::memcpy(ip.bytes_.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
  std::memcpy(ip.bytes_.data() + 12, bytes.data(), 4);
  return ip;
}

IPAddress IPAddress::FromV6(const std::array<uint8_t, 16>& bytes) {
  IPAddress ip;
  ip.bytes_ = bytes;
  return ip;
}

bool IPAddress::is_v4() const { return HasV4MappedPrefix(bytes_); }

bool IPAddress::is_loopback() const {
  if (is_v4()) return bytes_[12] == 127;
  static const std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kLoopback6;
}

bool IPAddress::is_link_local_unicast() const {
  if (is_v4()) return bytes_[12] == 169 && bytes_[13] == 254;
  // Ten bits are fixed: the whole first byte and the top two of the second. So fe80 to febf match,
  // and fec0 does not.
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

std::string IPAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (is_v4()) {
    ::inet_ntop(AF_INET, bytes_.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  }
  return buf;
}

Result<IPNetwork> IPNetwork::ParseCIDR(std::string_view text) {
  auto invalid = [&] { return Failf("invalid CIDR address: {}", text); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  std::string_view addr_text = text.substr(0, slash);
  std::string_view len_text = text.substr(slash + 1);
  std::optional<IPAddress> addr = IPAddress::Parse(addr_text);
  if (!addr) return invalid();
  // Only plain decimal digits, no sign, no leading zeros.
  if (len_text.empty() || len_text.size() > 3 || (len_text.size() > 1 && len_text[0] == '0') ||
      len_text[0] < '0' || len_text[0] > '9') {
    return invalid();
  }
  int length = 0;
  auto [end, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), length);
  // The end check refuses trailing characters such as the "x" in "2x", which from_chars alone
  // would leave unread.
  if (ec != std::errc() || end != len_text.data() + len_text.size()) return invalid();
  bool dotted = addr_text.find(':') == std::string_view::npos;
  if (length > (dotted ? 32 : 128)) return invalid();
  IPNetwork net;
  net.address_ = *addr;
  net.prefix_length_ = length;
  net.v4_ = dotted;
  return net;
}

bool IPNetwork::Contains(const IPAddress& ip) const {
  if (v4_) {
    if (!ip.is_v4()) return false;
    return SamePrefix(address_.bytes16().data() + 12, ip.bytes16().data() + 12, prefix_length_);
  }
  return SamePrefix(address_.bytes16().data(), ip.bytes16().data(), prefix_length_);
}

std::string NormalizeIPLiteral(std::string_view text) {
  std::string_view trimmed = TrimBlanks(text);
  std::string_view bare = trimmed;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  // "[fd00::1]:22" loses only its leading bracket, fails to parse and so comes back whole below.
  if (IPAddress::Parse(bare)) return std::string(bare);
  return std::string(trimmed);
}

}  // namespace nvx
