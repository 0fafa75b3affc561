/*
 * Checks the address and family helpers with literal addresses and hand-filled records; no command
 * or network is involved. The family tests build a record step by step and ask again after each
 * change, so the order of the assignments matters.
 */
#include "rt/install_args.h"

#include <gtest/gtest.h>

namespace nvx {
namespace {

HaAddressFamily Family(const std::string& vip) {
  // The values are positional: enabled, VIP, both node addresses, gateway, network, interface.
  // Enabled has to be true, because secondaryFamily passes over a pair with a disabled member.
  return HaAddressFamily{true, vip, "", "", "", "", "eth0"};
}

TEST(InstallArgsHelpersTest, IPv6Test) {
  // Brackets count only as a pair, an IPv4-mapped address is not IPv6 even inside brackets, and a
  // leading blank or a zone such as "%eth0" makes the text no address at all.
  const std::pair<const char*, bool> cases[] = {
      {"fd00::1", true},         {"[fd00::1]", true},      {"::1", true},
      {"10.0.0.5", false},       {"::ffff:10.0.0.5", false}, {"[::ffff:10.0.0.5]", false},
      {"", false},               {"host.example", false},  {"fd00::1]", false},
      {"[fd00::1", false},       {" fd00::1", false},      {"fe80::1%eth0", false},
  };
  for (const auto& [text, v6] : cases) EXPECT_EQ(isIPv6Address(text), v6) << text;
}

TEST(InstallArgsHelpersTest, AddressFamilyName) {
  EXPECT_EQ(*addressFamilyName("10.0.0.5"), "IPv4");
  EXPECT_EQ(*addressFamilyName("::ffff:10.0.0.5"), "IPv4");
  EXPECT_EQ(*addressFamilyName("fd00::1"), "IPv6");
  EXPECT_EQ(*addressFamilyName("[fd00::1]"), "IPv6");
  Result<std::string> bad = addressFamilyName("db.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid IP address: db.example");
  EXPECT_EQ(addressFamilyName("").error().message(), "invalid IP address: ");
}

TEST(InstallArgsHelpersTest, JdbcHostAndVipUrls) {
  EXPECT_EQ(formatJdbcHost("fd00::1"), "[fd00::1]");
  EXPECT_EQ(formatJdbcHost("10.0.0.5"), "10.0.0.5");
  // A mapped address gets no brackets, in line with the IPv6 test above.
  EXPECT_EQ(formatJdbcHost("::ffff:10.0.0.5"), "::ffff:10.0.0.5");
  EXPECT_EQ(formatJdbcHost("db.example"), "db.example");

  EXPECT_TRUE(dbUrlUsesVip("jdbc:mysql://[fd00::1]:3306/x", "fd00::1"));
  // The helper looks for "//[fd00::1]:", so the same address without brackets is not found.
  EXPECT_FALSE(dbUrlUsesVip("jdbc:mysql://fd00::1:3306/x", "fd00::1"));
  EXPECT_TRUE(dbUrlUsesVip("jdbc:mysql://10.0.0.2:3306/nimvex?a=b", "10.0.0.2"));
  // A VIP that is a prefix of the URL's host is not the URL's host.
  EXPECT_FALSE(dbUrlUsesVip("jdbc:mysql://10.0.0.21:3306/x", "10.0.0.2"));
  EXPECT_FALSE(dbUrlUsesVip("jdbc:mysql://10.0.0.3:3306/x", "10.0.0.2"));
}

TEST(InstallArgsHelpersTest, PrimaryFamily) {
  InstallArgs none;
  EXPECT_FALSE(selectPrimaryFamily(none));

  InstallArgs v6_only;
  v6_only.IPv6 = Family("fd00::2");
  v6_only.primaryFamily = "IPv4";  // names an absent family: the present one wins
  ASSERT_TRUE(selectPrimaryFamily(v6_only));
  EXPECT_EQ(selectPrimaryFamily(v6_only)->VirtualIP, "fd00::2");

  InstallArgs dual;
  dual.IPv4 = Family("10.0.0.2");
  dual.IPv6 = Family("fd00::2");
  // primaryFamily is still empty here, so IPv4 wins by default.
  EXPECT_EQ(selectPrimaryFamily(dual)->VirtualIP, "10.0.0.2");
  dual.primaryFamily = "IPv6";
  EXPECT_EQ(selectPrimaryFamily(dual)->VirtualIP, "fd00::2");
  dual.primaryFamily = "IPv4";
  EXPECT_EQ(selectPrimaryFamily(dual)->VirtualIP, "10.0.0.2");
}

TEST(InstallArgsHelpersTest, SecondaryFamily) {
  InstallArgs single;
  single.IPv4 = Family("10.0.0.2");
  single.VirtualIP = "10.0.0.2";
  // One family alone has no other half, whatever the VIP is.
  EXPECT_FALSE(secondaryFamily(single));
  EXPECT_EQ(secondaryIPv6VirtualIP(single), "");

  InstallArgs dual;
  dual.IPv4 = Family("10.0.0.2");
  dual.IPv6 = Family("fd00::2");
  dual.VirtualIP = "10.0.0.2";
  ASSERT_TRUE(secondaryFamily(dual));
  EXPECT_EQ(secondaryFamily(dual)->VirtualIP, "fd00::2");
  EXPECT_EQ(secondaryIPv6VirtualIP(dual), "fd00::2");

  // Changing the VIP alone swaps the roles, as primaryFamily stays empty throughout. The secondary
  // VIP is now an IPv4 address, so the IPv6 helper returns an empty text.
  dual.VirtualIP = "fd00::2";  // IPv6 primary: IPv4 is the secondary
  EXPECT_EQ(secondaryFamily(dual)->VirtualIP, "10.0.0.2");
  EXPECT_EQ(secondaryIPv6VirtualIP(dual), "");
}

TEST(InstallArgsHelpersTest, DbVipAddress) {
  InstallArgs a;
  // This address matches neither family's VIP, so each result shows which source was used: first
  // this fallback, then IPv6, and IPv4 once it is present.
  a.VirtualIP = "10.9.9.9";
  EXPECT_EQ(DbVipAddress(a), "10.9.9.9");
  a.IPv6 = Family("fd00::2");
  EXPECT_EQ(DbVipAddress(a), "fd00::2");
  a.IPv4 = Family("10.0.0.2");
  EXPECT_EQ(DbVipAddress(a), "10.0.0.2");
}

}  // namespace
}  // namespace nvx
