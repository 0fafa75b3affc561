#include "install/mn_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "base/shell.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The cluster-wide list is expected to start with these, in this order. Later tests also use the
// first entry to tell the cluster-wide configure run from the one that sets a node's own address.
const std::vector<std::string> kFixed = {
    "InfluxDB.writeProxy.on=true", "Prometheus.useClusterRead=true",
    "C3p0ConnectionTester.isValidTimeout=5", "ThreadFacade.maxThreadNum=500",
    "DbFacadeDataSource.maxPoolSize=150"};

// The first list is taken by value, so appending to it leaves the caller's list as it was, and
// kFixed can be passed as it is.
std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The addresses are seen from this node: `own` becomes MasterIp and `peer` becomes PeerIp.
HaAddressFamily Family(const std::string& vip, const std::string& own, const std::string& peer) {
  HaAddressFamily f;
  f.Enabled = true;
  f.VirtualIP = vip;
  f.MasterIp = own;
  f.PeerIp = peer;
  f.Nic = "eth0";
  return f;
}

// In both families the ending tells the role: 100 is the VIP, 11 this node and 12 the peer. A
// wrong pick therefore shows at once in a failed comparison.
const HaAddressFamily kV4 = Family("198.51.100.100", "198.51.100.11", "198.51.100.12");
const HaAddressFamily kV6 = Family("fd00:5ee::100", "fd00:5ee::11", "fd00:5ee::12");

// The top-level fields from the primary family.
InstallArgs Pair(std::optional<HaAddressFamily> v4, std::optional<HaAddressFamily> v6,
                 const std::string& primary) {
  InstallArgs args;
  args.IPv4 = v4;
  args.IPv6 = v6;
  args.primaryFamily = primary;
  // The family named by `primary` must be present, since its optional is dereferenced without a
  // test. A name other than "IPv4" selects v6.
  const HaAddressFamily& p = primary == "IPv4" ? *v4 : *v6;
  args.VirtualIP = p.VirtualIP;
  args.masterIp = p.MasterIp;
  args.slaveIp = p.PeerIp;
  args.Nic = "eth0";
  args.execUser = "nvxuser";
  args.timeServer = "10.0.0.1";
  return args;
}

TEST(ClusterProperties, IPv6SingleStackBracketsOnlyTheJdbcHost) {
  EXPECT_THAT(getNimvexConfigArgsWithVip6AndDbVip("fd00::10", "", "fd00::10", "10.0.0.1, 10.0.0.2"),
              ElementsAreArray(Cat(
                  kFixed, {"management.server.vip=fd00::10", "DB.url=jdbc:mysql://[fd00::10]:3306",
                           "chrony.serverIp.0=10.0.0.1", "chrony.serverIp.1= 10.0.0.2"})));
}

TEST(ClusterProperties, DualStackCarriesTheIPv6VipAndNoTimeServerWhenEmpty) {
  // The JDBC host follows the last argument, here IPv4, so it has no brackets although an IPv6 VIP
  // is set too. An empty time server string must give no chrony entry at all, not one with an
  // empty value.
  EXPECT_THAT(
      getNimvexConfigArgsWithVip6AndDbVip("198.51.100.100", "fd00:5ee::100", "198.51.100.100", ""),
      ElementsAreArray(Cat(kFixed, {"management.server.vip=198.51.100.100",
                                    "DB.url=jdbc:mysql://198.51.100.100:3306",
                                    "management.server.vip6=fd00:5ee::100"})));
}

TEST(NodeProperties, EachNodeItsOwnAddresses) {
  InstallArgs v6 = Pair(std::nullopt, kV6, "IPv6");
  // With one family there is no management.server.ip4 or ip6 entry. consoleProxyOverriddenIp is
  // passed with an empty value, and the address goes into the property of its own family.
  EXPECT_THAT(getNimvexLocalConfigArgs(v6, true),
              ElementsAre("management.server.ip=fd00:5ee::11", "RESTFacade.hostname=fd00:5ee::11",
                          "consoleProxyOverriddenIp=", "consoleProxyOverriddenIpv6=fd00:5ee::11"));

  InstallArgs dual = Pair(kV4, kV6, "IPv4");
  // The primary family fills management.server.ip, and the second family is added under its own
  // suffix at the end.
  EXPECT_THAT(
      getNimvexLocalConfigArgs(dual, true),
      ElementsAre("management.server.ip=198.51.100.11", "RESTFacade.hostname=198.51.100.11",
                  "consoleProxyOverriddenIp=", "consoleProxyOverriddenIpv4=198.51.100.11",
                  "management.server.ip6=fd00:5ee::11", "consoleProxyOverriddenIpv6=fd00:5ee::11"));
  // Passing false switches both families to the peer's addresses, .11 to .12 and ::11 to ::12,
  // while the layout stays the same.
  EXPECT_THAT(
      getNimvexLocalConfigArgs(dual, false),
      ElementsAre("management.server.ip=198.51.100.12", "RESTFacade.hostname=198.51.100.12",
                  "consoleProxyOverriddenIp=", "consoleProxyOverriddenIpv4=198.51.100.12",
                  "management.server.ip6=fd00:5ee::12", "consoleProxyOverriddenIpv6=fd00:5ee::12"));

  // With IPv6 as primary the roles swap: management.server.ip holds the IPv6 address and the IPv4
  // one follows as management.server.ip4.
  InstallArgs dual6 = Pair(kV4, kV6, "IPv6");
  EXPECT_THAT(getNimvexLocalConfigArgs(dual6, false),
              ElementsAre("management.server.ip=fd00:5ee::12", "RESTFacade.hostname=fd00:5ee::12",
                          "consoleProxyOverriddenIp=", "consoleProxyOverriddenIpv6=fd00:5ee::12",
                          "management.server.ip4=198.51.100.12",
                          "consoleProxyOverriddenIpv4=198.51.100.12"));
}

TEST(ConfigUiArgs, ListensOnEverythingInDualStack) {
  // Plain address arguments take the IPv6 literal bare; brackets appear just in the JDBC URL,
  // where the colons would otherwise run into the port.
  EXPECT_THAT(configUiArgs("fd00:5ee::11", "fd00:5ee::11", "fd00:5ee::100", false),
              ElementsAre("config_ui", "--mn-host", "127.0.0.1", "--ui-address", "fd00:5ee::11",
                          "--webhook-host", "fd00:5ee::11", "--db-url",
                          "jdbc:mysql://[fd00:5ee::100]:3306"));
  std::vector<std::string> dual =
      configUiArgs("198.51.100.11", "198.51.100.100", "198.51.100.100", true);
  // The listen option is expected at the very end, so the last two words are enough to check here.
  EXPECT_THAT(std::vector<std::string>(dual.end() - 2, dual.end()),
              ElementsAre("--listen.host", "::"));
}

TEST(MnServerConfig, NewAddressInItsFamilyAndTheRestCleared) {
  // The whole command is compared as text, which pins the order and the single quotes as well. The
  // properties of the other family are passed empty, so that values from an earlier address do not
  // stay behind.
  EXPECT_EQ(getMnServerConfig("198.51.100.21"),
            "nimvex-ctl configure 'CloudBus.serverIp.0=198.51.100.21' 'consoleProxyOverriddenIp=' "
            "'consoleProxyOverriddenIpv4=198.51.100.21' 'management.server.ip=198.51.100.21' "
            "'management.server.ip4=' 'management.server.ip6=' 'consoleProxyOverriddenIpv6='");
  EXPECT_EQ(getMnServerConfig("fd00::21"),
            "nimvex-ctl configure 'CloudBus.serverIp.0=fd00::21' 'consoleProxyOverriddenIp=' "
            "'consoleProxyOverriddenIpv6=fd00::21' 'management.server.ip=fd00::21' "
            "'management.server.ip4=' 'management.server.ip6=' 'consoleProxyOverriddenIpv4='");
}

TEST(WebhookHost, VipForMiniUiAndOldPlatforms) {
  // `mode_exit` and `version_exit` are the exit codes of the two nimvex-ctl queries, and `vip`
  // tells whether both webhook hosts should be the VIP. The rows put 2.6, 3.1 and 3.10.2 on the
  // VIP side and 4.8.0 on the other. The row where both queries fail expects the nodes' own
  // addresses, and the last one shows that a blank before the version does no harm.
  struct Case {
    int mode_exit;
    std::string mode;
    int version_exit;
    std::string version;
    bool vip;
  };
  const Case cases[] = {
      {0, "Mini\n", 0, "4.8.0\n", true},
      {0, "full\n", 0, "3.10.2\n", true},
      {0, "full\n", 0, "2.6\n", true},
      {0, "full\n", 0, "4.8.0\n", false},
      {1, "", 1, "", false},
      {0, "", 0, " 3.1\n", true},
  };
  InstallArgs args = Pair(kV4, std::nullopt, "IPv4");
  for (const Case& c : cases) {
    // A new runner for each row keeps the answers of the row before from being found again.
    testing::FakeRunner runner;
    runner.On("get_configuration ui_mode", c.mode_exit, c.mode);
    runner.On("get_version", c.version_exit, c.version);
    ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
    WebhookHosts hosts = getWebhookHost(args);
    // With the VIP, both nodes get the same host; without it, each gets its own address, .11 here
    // and .12 on the peer.
    EXPECT_EQ(hosts.local, c.vip ? "198.51.100.100" : "198.51.100.11") << c.mode << c.version;
    EXPECT_EQ(hosts.peer, c.vip ? "198.51.100.100" : "198.51.100.12") << c.mode << c.version;
  }
}

// Both nodes' nimvex-ctl runs, decoded by a real shell with stand-ins for
// sudo and nimvex-ctl: what the control command really received.
class ConfigNimvexTest : public ::testing::Test {
 protected:
  ConfigNimvexTest() : scoped_({&runner_, nullptr, nullptr, nullptr}) {
    // Drops leading words that begin with a dash, then runs the rest: "sudo -E nimvex-ctl
    // configure" would end up as "nimvex-ctl configure".
    bin_.Write("sudo", "#!/bin/sh\nwhile [ \"${1#-}\" != \"$1\" ]; do shift; done\nexec \"$@\"\n");
    // Prints one argument per line, so a word that the shell split wrongly shows up as two entries
    // in Decode.
    bin_.Write("nimvex-ctl", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
    // The shell runs a program found through PATH just when it is executable.
    for (const char* p : {"sudo", "nimvex-ctl"}) ::chmod(bin_.Join(p).c_str(), 0755);
    // A version of 4.8.0 makes the webhook host each node's own address, which the config_ui
    // expectations below rely on.
    runner_.On("get_version", 0, "4.8.0\n");
  }

  // The arguments nimvex-ctl got from a shell line.
  std::vector<std::string> Decode(const std::string& line) {
    ExecRequest r;
    r.argv = {"sh", "-c", line};
    r.env = {{"PATH", bin_.path() + ":/usr/bin:/bin"}};
    ExecResult result = ProcessRunner().Run(r);
    EXPECT_FALSE(result.error) << line << "\n" << result.err;
    std::vector<std::string> words;
    std::istringstream in(result.out);
    for (std::string w; std::getline(in, w);) words.push_back(w);
    return words;
  }

  // "here"/"peer" followed by what nimvex-ctl got, for configure and
  // config_ui runs, in order per node.
  std::vector<std::vector<std::string>> Here() {
    std::vector<std::vector<std::string>> runs;
    for (const ExecRequest& r : runner_.requests()) {
      // The shell line is the last word of the argv. Other requests, such as the get_version
      // query, are skipped here.
      if (r.argv.back().find("'configure'") == std::string::npos &&
          r.argv.back().find("'config_ui'") == std::string::npos) {
        continue;
      }
      // The recorded argv is joined back into one quoted line, so that Decode passes through the
      // same layers of shell as the real run.
      runs.push_back(Decode(ShellJoin(r.argv)));
    }
    return runs;
  }
  std::vector<std::vector<std::string>> Peer() {
    std::vector<std::vector<std::string>> runs;
    // Nothing is filtered on this side: an unexpected command on the peer would show up as an
    // extra run and fail the comparison.
    for (const std::string& c : peer_.commands()) runs.push_back(Decode(c));
    return runs;
  }

  testing::TempDir bin_;
  // Declared before scoped_, which is given its address in the constructor, and therefore
  // destroyed after it.
  testing::FakeRunner runner_;
  ScopedSystem scoped_;
  testing::FakeSshClient peer_;
};

TEST_F(ConfigNimvexTest, SingleStackWithoutDatalinkSetsNoNodeAddress) {
  InstallArgs args = Pair(kV4, std::nullopt, "IPv4");
  // No DataLink is set, so two runs per node are expected: the cluster-wide properties and the UI.
  // The cluster list is the same on both nodes, while the UI addresses differ.
  ASSERT_TRUE(doConfigNimvexProp(args, peer_));
  std::vector<std::string> cluster =
      Cat({"configure"},
          Cat(kFixed, {"management.server.vip=198.51.100.100",
                       "DB.url=jdbc:mysql://198.51.100.100:3306", "chrony.serverIp.0=10.0.0.1"}));
  std::vector<std::string> ui = {"config_ui", "--mn-host", "127.0.0.1", "--ui-address"};
  EXPECT_THAT(Here(),
              ElementsAre(cluster, Cat(ui, {"198.51.100.11", "--webhook-host", "198.51.100.11",
                                            "--db-url", "jdbc:mysql://198.51.100.100:3306"})));
  EXPECT_THAT(Peer(),
              ElementsAre(cluster, Cat(ui, {"198.51.100.12", "--webhook-host", "198.51.100.12",
                                            "--db-url", "jdbc:mysql://198.51.100.100:3306"})));
  // The connection belongs to the caller and must still be open afterwards.
  EXPECT_FALSE(peer_.closed());
}

TEST_F(ConfigNimvexTest, WithDatalinkEachNodeGetsItsAddressBeforeThePeersCluster) {
  InstallArgs args = Pair(kV4, std::nullopt, "IPv4");
  args.DataLink = "eth1";
  ASSERT_TRUE(doConfigNimvexProp(args, peer_));
  std::vector<std::vector<std::string>> here = Here();
  std::vector<std::vector<std::string>> peer = Peer();
  // Three runs per node now: the cluster-wide properties, the node's own address and the UI. This
  // node gets its address second, the peer gets it first. The two lists are recorded apart, so the
  // order between the nodes is not visible here.
  ASSERT_EQ(here.size(), 3u);
  ASSERT_EQ(peer.size(), 3u);
  EXPECT_EQ(here[1], Cat({"configure"}, getNimvexLocalConfigArgs(args, true)));
  EXPECT_EQ(peer[0], Cat({"configure"}, getNimvexLocalConfigArgs(args, false)));
  EXPECT_EQ(peer[1][0], "configure");
  EXPECT_EQ(peer[1][1], kFixed[0]);
}

TEST_F(ConfigNimvexTest, OperatorValuesArriveAsOneLiteralWordOnBothNodes) {
  testing::TempDir scratch;
  std::string marker = scratch.Join("touched");
  InstallArgs args = Pair(kV4, kV6, "IPv4");
  // The comma splits this into two time servers. Between them they hold a semicolon, a command
  // substitution, blanks and single quotes, which a shell would act on if a layer of quoting were
  // missing.
  args.timeServer = "a;touch " + marker + ",$(touch " + marker + ") 'x'";
  ASSERT_TRUE(doConfigNimvexProp(args, peer_));
  for (const auto& runs : {Here(), Peer()}) {
    // The cluster-wide run: the one with the fixed properties.
    std::vector<std::string> cluster;
    for (const std::vector<std::string>& run : runs) {
      if (run.size() > 1 && run[1] == kFixed[0]) cluster = run;
    }
    ASSERT_GE(cluster.size(), 2u);
    // The two entries come last in the cluster-wide run and must match character for character,
    // with the quotes around x still there.
    EXPECT_THAT(std::vector<std::string>(cluster.end() - 2, cluster.end()),
                ElementsAre("chrony.serverIp.0=a;touch " + marker,
                            "chrony.serverIp.1=$(touch " + marker + ") 'x'"));
    // Dual stack: the UI listens on every address.
    EXPECT_EQ(runs.back().back(), "::");
  }
  // Decode ran the lines in a real shell, so a `touch` that had escaped its quotes on either node
  // would have created this file.
  EXPECT_FALSE(std::ifstream(marker).good());
}

TEST_F(ConfigNimvexTest, EachFailureNamesItsStep) {
  // `needle` picks the command that is made to fail and `want` is the full message. Peer failures
  // carry the "refused" from stderr after the exit status; local ones have empty output and end at
  // the status.
  struct Case {
    bool on_peer;
    std::string needle;
    std::string want;
  };
  const Case cases[] = {
      {false, "'InfluxDB", "configure master nimvex.properties failed: exit status 1"},
      {false, "'management.server.ip=", "configure management.server.ip failed: exit status 1"},
      {true, "'management.server.ip=",
       "configure peer management.server.ip failed: exit status 1: refused"},
      {true, "InfluxDB", "configure slave nimvex.properties failed: exit status 1: refused"},
      {false, "'config_ui'", "configure local ui.properties failed: exit status 1"},
      {true, "config_ui", "configure peer ui.properties failed: exit status 1: refused"},
  };
  InstallArgs args = Pair(kV4, std::nullopt, "IPv4");
  // Without a data link the two steps that set management.server.ip do not run, and their rows
  // could not fail.
  args.DataLink = "eth1";
  for (const Case& c : cases) {
    testing::FakeRunner runner;
    testing::FakeSshClient peer;
    if (c.on_peer) {
      peer.On(c.needle, testing::FakeSshClient::Exited(1, "", "refused"));
    } else {
      runner.On(c.needle, 1, "");
    }
    // Takes the place of the fixture's runner for this row, so the requests of the loop never
    // reach runner_.
    ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
    Status st = doConfigNimvexProp(args, peer);
    ASSERT_FALSE(st) << c.needle;
    EXPECT_EQ(st.error().message(), c.want);
  }

  InstallArgs none = args;
  // With neither family left, the database address cannot be chosen. The error must come before
  // any command is run, which the empty request list of the fixture's runner shows.
  none.IPv4.reset();
  Status st = doConfigNimvexProp(none, peer_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "db address family is not configured");
  EXPECT_THAT(runner_.requests(), IsEmpty());
}

TEST_F(ConfigNimvexTest, UiThroughAPasswordlessWrapperQuotesEveryWord) {
  InstallArgs args = Pair(std::nullopt, kV6, "IPv6");
  // With no client and password-less mode, the peer is reached by an ssh process started on this
  // node, so its command lands in runner_ and not in peer_.
  SshClientWrapper peer = NewSshWrapper(nullptr, true, "nvxuser", "fd00:5ee::12", 22);
  ASSERT_TRUE(doConfigNimvexUi(args, peer));
  // The peer's run is the last request, and the last word of its argv is the line meant for the
  // remote shell.
  std::vector<std::string> ssh = runner_.requests().back().argv;
  ASSERT_EQ(ssh[0], "ssh");
  // The remote login shell gets one line; run it here the same way.
  EXPECT_THAT(Decode(ssh.back()), ElementsAre("config_ui", "--mn-host", "127.0.0.1", "--ui-address",
                                              "fd00:5ee::12", "--webhook-host", "fd00:5ee::12",
                                              "--db-url", "jdbc:mysql://[fd00:5ee::100]:3306"));
}

}  // namespace
}  // namespace nvx
