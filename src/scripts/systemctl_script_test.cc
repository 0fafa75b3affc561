/*
 * Builds the monitor unit the way an installation does, from InstallArgs through
 * BuildHaMonitorUnitFor, for single-stack, dual-stack and IPv6-only pairs. Whole units are
 * compared with golden files, and a few extra matches spell out the point of each case. The last
 * test feeds in values that must end in an error.
 */
#include "scripts/systemctl_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/script_checks.h"
#include "scripts/node_scripts.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The base case that other tests alter. The main address fields and the IPv4 entry repeat the same
// values and should be changed together.
InstallArgs IPv4Pair() {
  InstallArgs args;
  args.VirtualIP = "198.51.100.10";
  args.masterIp = "198.51.100.11";
  args.slaveIp = "198.51.100.12";
  args.Gateway = "198.51.100.1";
  args.Nic = "br_eth0";
  args.cidr = "198.51.100.0/24";
  args.DataLink = "eth1";
  args.dbPeerIp = "203.0.113.12";
  args.dbThisIp = "203.0.113.11";
  // Filled by position: flag, VIP, the two node addresses, gateway, network, interface. Most are
  // plain strings, so a swap would still compile.
  args.IPv4 = HaAddressFamily{true,      "198.51.100.10", "198.51.100.11", "198.51.100.12",
                              "198.51.100.1", "198.51.100.0/24", "br_eth0"};
  args.execUser = "root";
  return args;
}

TEST(HaMonitorUnitTest, SingleStackWithoutTiming) {
  InstallArgs args = IPv4Pair();
  Result<std::string> unit = BuildHaMonitorUnitFor(args, Node::kLocal);
  ASSERT_TRUE(unit) << unit.error().message();
  EXPECT_TRUE(testing::MatchesScriptGolden("helper/nimvex-ha.service-single", *unit));
  EXPECT_THAT(*unit, Not(HasSubstr("-ip6")));
  // One substring covers checkInterval, baseInterval, maxInterval and flushBinLogInterval, all
  // left empty here.
  EXPECT_THAT(*unit, Not(HasSubstr("Interval")));
}

TEST(HaMonitorUnitTest, DualStackWithTimingOnThePeer) {
  InstallArgs args = IPv4Pair();
  // The IPv6 gateway is empty while the IPv4 one is set, so the golden file also pins how a
  // missing second gateway is written.
  args.IPv6 = HaAddressFamily{true, "fd00:1::10", "fd00:1::11", "fd00:1::12", "", "fd00:1::/64",
                              "br_eth0"};
  args.checkInterval = "2";
  args.checkTimeout = "20";
  args.checkRetries = "4";
  args.baseInterval = "30";
  args.maxInterval = "240";
  args.flushBinLogInterval = "3600";
  Result<std::string> unit = BuildHaMonitorUnitFor(args, Node::kPeer);
  ASSERT_TRUE(unit) << unit.error().message();
  EXPECT_TRUE(testing::MatchesScriptGolden("helper/nimvex-ha.service-dual-peer", *unit));
}

TEST(HaMonitorUnitTest, IPv6OnlyWithIPv4DisabledUsesTheIPv6DbVip) {
  InstallArgs args;
  args.VirtualIP = "fd00:1::10";
  args.masterIp = "fd00:1::11";
  args.slaveIp = "fd00:1::12";
  args.Nic = "eth0";
  args.cidr = "fd00:1::/64";
  args.DataLink = "eth1";
  // The flag is false although the addresses are filled in, so the test fails if their mere
  // presence is taken to mean that IPv4 is in use.
  args.IPv4 = HaAddressFamily{false, "198.51.100.10", "198.51.100.11", "198.51.100.12", "", "",
                              "eth0"};
  args.IPv6 = HaAddressFamily{true, "fd00:1::10", "fd00:1::11", "fd00:1::12", "", "fd00:1::/64",
                              "eth0"};
  Result<std::string> unit = BuildHaMonitorUnitFor(args, Node::kLocal);
  ASSERT_TRUE(unit) << unit.error().message();
  EXPECT_TRUE(testing::MatchesScriptGolden("helper/nimvex-ha.service-ipv6-only", *unit));
  EXPECT_THAT(*unit, HasSubstr(" -dbVip fd00:1::10"));
  // IPv6 is already the main family here, so there is no second one to add options for.
  EXPECT_THAT(*unit, Not(HasSubstr("-ip6")));
}

TEST(HaMonitorUnitTest, ValuesTheCommandLineCannotCarryAreRefused) {
  for (const char* gateway : {"198.51.100.1' -x '", "a b", "$HOME", "%h", "a\\b"}) {
    SCOPED_TRACE(gateway);
    InstallArgs args = IPv4Pair();
    args.Gateway = gateway;
    Result<std::string> unit = BuildHaMonitorUnitFor(args, Node::kLocal);
    ASSERT_FALSE(unit);
    EXPECT_THAT(unit.error().message(), HasSubstr("cannot be written into nimvex-ha.service"));
  }
}

}  // namespace
}  // namespace nvx
