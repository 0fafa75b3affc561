#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hamon/watch_test_env.h"

namespace nvx::hamon {
namespace {

using ::testing::Contains;
using ::testing::Not;

class NetworkWatchTest : public WatchTest {
 protected:
  void Round(MnMonitor& m) { m.checkNetwork(d_.opts.dev, d_.opts.ip, d_.opts.gw, d_.opts.vip, "", {}); }
};

TEST_F(NetworkWatchTest, SilentGatewayFencesAfterThreeProbesWhileTheReplicaLags) {
  MnMonitor m(d_);
  SetPing("172.20.0.1", false);
  SetLocal(true, "Running", false);
  Round(m);
  // The first probe, then three retries.
  EXPECT_EQ(Count("ping -c 3 -w 5 172.20.0.1"), 4);
  EXPECT_TRUE(m.hasFencer());
  EXPECT_EQ(Count("nimvex-ctl stop_node"), 1);
  EXPECT_EQ(Count("systemctl stop keepalived"), 1);
  EXPECT_THAT(Journal(1), Contains("gateway [172.20.0.1] still unreachable, stopping MN."));

  // The gateway is back: the fence is lifted once.
  SetPing("172.20.0.1", true);
  Round(m);
  EXPECT_FALSE(m.hasFencer());
  EXPECT_EQ(Count("systemctl restart keepalived"), 1);
  Round(m);
  EXPECT_EQ(Count("systemctl restart keepalived"), 1);
}

TEST_F(NetworkWatchTest, SilentGatewayWithTheReplicaDoneDoesNotFence) {
  MnMonitor m(d_);
  SetPing("172.20.0.1", false);
  SetLocal(true, "Running", true);
  Round(m);
  EXPECT_FALSE(m.hasFencer());
  EXPECT_EQ(Count("stop_node"), 0);
  EXPECT_EQ(Journal(1), std::vector<std::string>{"gateway [172.20.0.1] unreachable!"});
  EXPECT_TRUE(Logged("gateway [172.20.0.1] unreachable, but DB is still synchronized, skip fencer."));
}

// The VIP holder whose gateway stays silent while its replica is done
// yields to a peer that reaches its gateway, has everything and runs its
// management node; in every other case the synchronized replica keeps it.
TEST_F(NetworkWatchTest, SilentGatewayOnTheHolderYieldsOnlyToAPeerThatCanServe) {
  struct Case {
    const char* name;
    bool holds_vip, peer_gateway, peer_done;
    std::string peer_mn;
    int gateway_back_at_try;  // 0: never
    bool fenced;
  } cases[] = {
      {"peer can serve", true, true, true, "Running", 0, true},
      {"standby", false, true, true, "Running", 0, false},
      {"peer without its gateway", true, false, true, "Running", 0, false},
      {"peer's replica behind", true, true, false, "Running", 0, false},
      {"peer's management node stopped", true, true, true, "Stopped", 0, false},
      {"gateway back at the last try", true, true, true, "Running", 3, false},
  };
  for (const Case& c : cases) {
    addresses_["br_eth0"] = c.holds_vip ? std::vector<std::string>{"172.20.0.3", "172.20.0.2"}
                                        : std::vector<std::string>{"172.20.0.3"};
    SetLocal(c.holds_vip, "Running", true);
    std::string peer = StatusReport(false, c.peer_mn, c.peer_done) +
                       fmt::format("{:<32} {}\n", "Gateway 172.20.0.1 reachable:", c.peer_gateway ? "yes" : "no");
    runner_.OnCall([](const ExecRequest& r) { return IsPeer(r, "pavra2-status"); },
                   [peer](const ExecRequest&) { return testing::FakeRunner::Exited(0, peer); });
    int pings = 0;
    runner_.OnCall([](const ExecRequest& r) { return !r.argv.empty() && r.argv[0] == "ping"; },
                   [&pings, &c](const ExecRequest&) {
                     ++pings;  // the round's probe, then the tries
                     return testing::FakeRunner::Exited(c.gateway_back_at_try && pings > c.gateway_back_at_try ? 0 : 1);
                   });
    int stops = Count("nimvex-ctl stop_node");
    MnMonitor m(d_);
    Round(m);
    EXPECT_EQ(m.hasFencer(), c.fenced) << c.name;
    EXPECT_EQ(Count("nimvex-ctl stop_node") - stops, c.fenced ? 1 : 0) << c.name;
    if (c.fenced) {
      EXPECT_THAT(Journal(1), Contains("gateway [172.20.0.1] unreachable, but the peer [172.20.0.4] reaches its "
                                       "gateway and is in sync, stopping MN."))
          << c.name;
      EXPECT_EQ(pings, 4) << c.name;
    }
  }
}

TEST_F(NetworkWatchTest, LostOwnAddressFencesAtOnce) {
  MnMonitor m(d_);
  SetPing("172.20.0.1", true);
  addresses_["br_eth0"] = {"172.20.0.9"};
  Round(m);
  EXPECT_TRUE(m.hasFencer());
  EXPECT_EQ(Count("stop_node"), 1);
  EXPECT_THAT(Journal(1), Contains("device[br_eth0] no longer holds ip: 172.20.0.3, stopping MN."));
  // An interface that cannot be read counts as not holding the address.
  MnMonitor other(d_);
  addresses_.clear();
  Round(other);
  EXPECT_TRUE(other.hasFencer());
}

TEST_F(NetworkWatchTest, OwnAddressIsComparedByValueNotByText) {
  // The interface lists addresses in the compressed lower-case form; the
  // option may be written any way that means the same address.
  addresses_["br_eth0"] = {"172.20.0.3", "fd00:5ee::11"};
  SetPing("172.20.0.1", true);
  for (const char* own : {"fd00:5ee::11", "FD00:5EE:0:0::11", "fd00:05ee:0000:0000:0000:0000:0000:0011",
                          "[fd00:5ee::11]"}) {
    MnMonitor m(d_);
    m.checkNetwork("br_eth0", own, "172.20.0.1", "172.20.0.2", "", {});
    EXPECT_FALSE(m.hasFencer()) << own;
  }
  EXPECT_EQ(Count("stop_node"), 0);
  // Another address of the same family is still not the node's own.
  MnMonitor m(d_);
  m.checkNetwork("br_eth0", "fd00:5ee::12", "172.20.0.1", "172.20.0.2", "", {});
  EXPECT_TRUE(m.hasFencer());
}

TEST_F(NetworkWatchTest, WithoutGatewayTheFenceLeavesKeepalivedRunning) {
  d_.opts.gw.clear();
  MnMonitor m(d_);
  addresses_["br_eth0"] = {};
  Round(m);
  EXPECT_TRUE(m.hasFencer());
  EXPECT_EQ(Count("stop_node"), 1);
  EXPECT_EQ(Count("systemctl stop keepalived"), 0);
  EXPECT_EQ(Count("ping"), 0);
  // Still fenced without a gateway: nothing more, not even a VIP probe.
  Round(m);
  EXPECT_EQ(Count("stop_node"), 1);
  EXPECT_EQ(Count("ping"), 0);
}

TEST_F(NetworkWatchTest, FencedNodeIsFencedAgainOnlyWhenItHoldsTheVip) {
  MnMonitor m(d_);
  SetPing("172.20.0.1", false);
  SetLocal(true, "Running", false);
  Round(m);
  ASSERT_TRUE(m.hasFencer());
  // The VIP answers from the peer, which took it over: nothing to do.
  SetPing("172.20.0.2", true);
  Round(m);
  Round(m);
  EXPECT_EQ(Count("stop_node"), 1);
  EXPECT_EQ(Count("systemctl stop keepalived"), 1);
  EXPECT_THAT(Journal(1), Not(Contains("fencer is on, but seems user manually started keepalived. Stopping.")));
  // Keepalived started by hand put the VIP back on this node.
  addresses_["br_eth0"] = {"172.20.0.3", "172.20.0.2"};
  Round(m);
  EXPECT_EQ(Count("stop_node"), 2);
  EXPECT_EQ(Count("systemctl stop keepalived"), 2);
  EXPECT_THAT(Journal(1),
              Contains("fencer is on, but seems user manually started keepalived. Stopping."));
}

TEST_F(NetworkWatchTest, MacChangeReloadsKeepalivedOnce) {
  MnMonitor m(d_);
  m.checkHWAddr("br_eth0");
  EXPECT_THAT(Journal(4), Contains("HWAddr not found for: br_eth0"));
  fs_.Put("/sys/class/net/br_eth0/address", "52:54:00:00:00:01\n");
  m.checkHWAddr("br_eth0");
  m.checkHWAddr("br_eth0");
  EXPECT_EQ(Count("reload keepalived"), 0);
  fs_.Put("/sys/class/net/br_eth0/address", "52:54:00:00:00:02\n");
  m.checkHWAddr("br_eth0");
  m.checkHWAddr("br_eth0");
  EXPECT_EQ(Count("systemctl reload keepalived"), 1);
  EXPECT_THAT(Journal(4), Contains("HWAddr changed from 52:54:00:00:00:01 to 52:54:00:00:00:02 for: br_eth0"));
}

TEST_F(NetworkWatchTest, SilentDatabasePeerMarksSingleRunOnlyWhileTheManagementNodeRuns) {
  MnMonitor m(d_);
  SetPing("198.51.100.7", false);
  SetMnProcess(false);
  m.doCheckDbPeerIp("198.51.100.7", {});
  EXPECT_EQ(Count("ping -c 3 -w 5 198.51.100.7"), 3);
  EXPECT_THAT(Journal(1), Contains("dbPeerIp [198.51.100.7] still unreachable, mark current node single run."));
  EXPECT_FALSE(fs_.Get(paths::kSingleRunMarker));

  SetMnProcess(true);
  m.doCheckDbPeerIp("198.51.100.7", {});
  ASSERT_TRUE(fs_.Get(paths::kSingleRunMarker));

  // With no gateway and the database peer back, a restart clears it.
  EXPECT_TRUE(m.checkSingleRun("172.20.0.1", "198.51.100.7", {}));
  EXPECT_TRUE(fs_.Get(paths::kSingleRunMarker));
  SetPing("198.51.100.7", true);
  EXPECT_TRUE(m.checkSingleRun("", "198.51.100.7", {}));
  EXPECT_FALSE(fs_.Get(paths::kSingleRunMarker));
}

TEST(ProbeTest, AddressFamiliesAndCarrier) {
  EXPECT_TRUE(hamonIsIPv6Address("fd00:5ee::11"));
  EXPECT_TRUE(hamonIsIPv6Address("[fd00:5ee::11]"));
  EXPECT_FALSE(hamonIsIPv6Address("::ffff:198.51.100.1"));
  EXPECT_FALSE(hamonIsIPv6Address("198.51.100.1"));
  EXPECT_FALSE(hamonIsIPv6Address("not an address"));
}

TEST_F(NetworkWatchTest, CarrierMustReadExactlyOne) {
  EXPECT_FALSE(dlinkIsUp("eth1"));
  EXPECT_THAT(Journal(4).size(), 1u);
  fs_.Put("/sys/class/net/eth1/carrier", "1\n");
  EXPECT_TRUE(dlinkIsUp("eth1"));
  fs_.Put("/sys/class/net/eth1/carrier", "0\n");
  EXPECT_FALSE(dlinkIsUp("eth1"));
}

}  // namespace
}  // namespace nvx::hamon
