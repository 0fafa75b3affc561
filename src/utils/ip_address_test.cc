/*
 * Table-driven checks of address parsing, CIDR parsing, membership and literal clean-up. Each
 * table row carries its input and the expected outcome, and failures print the input so that the
 * row can be found. The ASSERT checks guard values that are used right after them, and a failing
 * one ends the whole test, not just its row.
 */
#include "utils/ip_address.h"

#include <gtest/gtest.h>

namespace nvx {
namespace {

TEST(IPAddressTest, ParseAndClassify) {
  struct Case {
    std::string text;
    bool valid, v4, loopback, link_local;
    // Expected ToString() result, which shows the canonical form: upper case and written-out zero
    // groups in the input disappear. Not compared for invalid rows.
    std::string shown;
  } cases[] = {
      {"198.51.100.7", true, true, false, false, "198.51.100.7"},
      {"127.0.0.2", true, true, true, false, "127.0.0.2"},
      {"169.254.3.4", true, true, false, true, "169.254.3.4"},
      {"::ffff:198.51.100.7", true, true, false, false, "198.51.100.7"},
      {"fd00:1::5", true, false, false, false, "fd00:1::5"},
      {"FD00:1:0:0::5", true, false, false, false, "fd00:1::5"},
      {"::1", true, false, true, false, "::1"},
      {"fe80::1", true, false, false, true, "fe80::1"},
      {"febf::1", true, false, false, true, "febf::1"},
      {"fec0::1", true, false, false, false, "fec0::1"},
      {"", false, false, false, false, ""},
      {"198.51.100", false, false, false, false, ""},
      {"198.51.100.256", false, false, false, false, ""},
      {"010.0.0.1", false, false, false, false, ""},
      {" 198.51.100.7", false, false, false, false, ""},
      {"[fd00::1]", false, false, false, false, ""},
      {"fe80::1%eth0", false, false, false, false, ""},
      {"node-a", false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    std::optional<IPAddress> ip = IPAddress::Parse(c.text);
    // A mismatch must stop here, since the checks below dereference ip.
    ASSERT_EQ(ip.has_value(), c.valid) << c.text;
    if (!ip) continue;
    EXPECT_EQ(ip->is_v4(), c.v4) << c.text;
    EXPECT_EQ(ip->is_loopback(), c.loopback) << c.text;
    EXPECT_EQ(ip->is_link_local_unicast(), c.link_local) << c.text;
    EXPECT_EQ(ip->ToString(), c.shown) << c.text;
  }
  // Equality compares the 16 stored bytes, so the dotted and the mapped spelling have to produce
  // identical ones.
  EXPECT_EQ(*IPAddress::Parse("198.51.100.7"), *IPAddress::Parse("::ffff:198.51.100.7"));
  EXPECT_FALSE(*IPAddress::Parse("198.51.100.7") == *IPAddress::Parse("198.51.100.8"));
}

TEST(IPNetworkTest, ParseCIDR) {
  auto net = IPNetwork::ParseCIDR("198.51.100.5/24");
  ASSERT_TRUE(net);
  // The host part .5 survives: parsing does not reduce the address to 198.51.100.0.
  EXPECT_EQ(net->address().ToString(), "198.51.100.5");
  EXPECT_EQ(net->prefix_length(), 24);
  EXPECT_TRUE(net->is_v4());

  // Covers a missing slash, lengths beyond 32 and 128, an empty address or length, a sign, a
  // leading zero, and trailing characters, including a blank.
  for (const std::string bad : {"198.51.100.0", "198.51.100.0/33", "198.51.100.0/", "/24",
                                "198.51.100.0/-1", "198.51.100.0/024", "198.51.100.0/2x",
                                "fd00::/129", "x/8", "198.51.100.0/24 "}) {
    auto r = IPNetwork::ParseCIDR(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid CIDR address: " + bad);
  }
}

TEST(IPNetworkTest, Contains) {
  struct Case {
    std::string network, address;
    bool inside;
  } cases[] = {
      {"198.51.100.0/24", "198.51.100.255", true},
      {"198.51.100.0/24", "198.51.101.1", false},
      {"198.51.100.77/24", "198.51.100.1", true},
      {"198.51.100.0/24", "::ffff:198.51.100.9", true},
      {"198.51.100.0/24", "fd00::1", false},
      {"203.0.113.128/25", "203.0.113.127", false},
      {"203.0.113.128/25", "203.0.113.200", true},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"203.0.113.9/32", "203.0.113.9", true},
      {"203.0.113.9/32", "203.0.113.8", false},
      {"fd00:1::/64", "fd00:1::ffff", true},
      {"fd00:1::/64", "fd00:2::1", false},
      {"fd00:1::/63", "fd00:1:0:1::1", true},
      {"fd00:1::/64", "198.51.100.1", false},
      {"::/0", "fd00::1", true},
  };
  for (const Case& c : cases) {
    auto net = IPNetwork::ParseCIDR(c.network);
    ASSERT_TRUE(net) << c.network;
    // The address is dereferenced unchecked, so each row needs one that parses.
    EXPECT_EQ(net->Contains(*IPAddress::Parse(c.address)), c.inside) << c.network << " " << c.address;
  }
}

TEST(NormalizeIPLiteralTest, Table) {
  // Brackets go only when an address remains, so "[node-a]", "[]" and the form with a port keep
  // theirs.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  [fd00::1]  ", "fd00::1"},
      {"[FD00:0::1]", "FD00:0::1"},  // kept as written
      {" 198.51.100.7\t", "198.51.100.7"},
      {"[198.51.100.7]", "198.51.100.7"},
      {"fd00::1", "fd00::1"},
      {" [node-a] ", "[node-a]"},
      {"[fd00::1]:22", "[fd00::1]:22"},
      {"", ""},
      {"[]", "[]"},
  };
  // The quotes around the input make leading and trailing blanks visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(NormalizeIPLiteral(c.in), c.out) << "'" << c.in << "'";
}

}  // namespace
}  // namespace nvx
