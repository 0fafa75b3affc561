// IP address literals and CIDR networks. Addresses are kept in their
// 16-byte form; an IPv4 address and its IPv4-mapped IPv6 form are the same
// address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nvx {

class IPAddress {
 public:
  // Dotted IPv4 or IPv6 text (no brackets, no zone). Empty when the text
  // is not an address.
  static std::optional<IPAddress> Parse(std::string_view text);
  // From raw bytes: 4 for IPv4, 16 for IPv6.
  static IPAddress FromV4(const std::array<uint8_t, 4>& bytes);
  static IPAddress FromV6(const std::array<uint8_t, 16>& bytes);

  // IPv4, or IPv6 that maps an IPv4 address (::ffff:a.b.c.d).
  bool is_v4() const;
  bool is_loopback() const;
  // fe80::/10 for IPv6, 169.254.0.0/16 for IPv4.
  bool is_link_local_unicast() const;

  // IPv4 dotted (mapped ones too), else the usual compressed IPv6 text.
  std::string ToString() const;

  const std::array<uint8_t, 16>& bytes16() const { return bytes_; }
  friend bool operator==(const IPAddress& a, const IPAddress& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<uint8_t, 16> bytes_{};
};

class IPNetwork {
 public:
  // "address/prefix". The address is kept as written (not reduced to the
  // network address). Fails with "invalid CIDR address: TEXT".
  static Result<IPNetwork> ParseCIDR(std::string_view text);

  const IPAddress& address() const { return address_; }
  int prefix_length() const { return prefix_length_; }
  // Whether the prefix counts over the IPv4 form (the text was dotted).
  bool is_v4() const { return v4_; }
  bool Contains(const IPAddress& ip) const;

 private:
  IPAddress address_;
  int prefix_length_ = 0;
  bool v4_ = false;
};

// One address literal in its stored form: blanks trimmed, square brackets
// removed from both ends when what remains is an address (written as it
// was, not canonicalised); anything else comes back blank-trimmed with its
// brackets.
std::string NormalizeIPLiteral(std::string_view text);

}  // namespace nvx
