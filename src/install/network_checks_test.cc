/*
 * Exercises the address parser, the data link lookup over both transports and the combined gateway
 * check, mostly against scripted answers. The fixtures stand in for the local command runner, the
 * ssh client to the peer and this node's interface lookup. A test registers replies by a piece of
 * the command text, calls the check, then compares the addresses or the exact error message. A
 * reply registered later wins over an earlier one that matches the same command, and several tests
 * depend on that. The last test runs its local commands in the real shell.
 */
#include "install/network_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/shell.h"
#include "base/system.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::Contains;
using testing::FakeRunner;
using testing::FakeSshClient;
using ::testing::HasSubstr;

const char kIpv4Listing[] =
    "3: eth1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP\n"
    "    inet 169.254.3.3/16 scope link eth1\n"
    "       valid_lft forever preferred_lft forever\n"
    "    inet 10.9.0.6/24 brd 10.9.0.255 scope global eth1\n"
    "    inet 10.9.0.7/24 scope global secondary eth1\n";

const char kIpv6Listing[] =
    "3: eth1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP qlen 1000\n"
    "    inet6 fe80::1/64 scope link\n"
    "    inet6 fd00:9::6/64 scope global\n";

TEST(ParseIpAddrByFamilyTest, FirstUsableAddressOfTheFamily) {
  struct Case {
    std::string output;
    int family;
    std::string want;  // the address, or "error: MESSAGE"
  } cases[] = {
      {kIpv4Listing, 4, "10.9.0.6"},
      {kIpv6Listing, 6, "fd00:9::6"},
      // A forced terminal on the peer ends lines in "\r\n".
      {"    inet 127.0.0.1/8 scope host lo\r\n    inet 10.9.0.6/24 scope global eth1\r\n", 4,
       "10.9.0.6"},
      {"    inet6 ::1/128 scope host\n    inet6 FD00:9::0006/64 scope global\n", 6, "fd00:9::6"},
      {kIpv6Listing, 4, std::string("error: unexpected output: ") + kIpv6Listing},
      {"    inet 169.254.3.3/16 scope link eth1\n", 4,
       "error: unexpected output:     inet 169.254.3.3/16 scope link eth1\n"},
      {"  inet 10.9.0.6 peer 10.9.0.1/32 scope global\n", 4,
       "error: unexpected output: inet 10.9.0.6 peer 10.9.0.1/32 scope global"},
      {"  inet\n", 4, "error: unexpected output:   inet\n"},
      {"", 6, "error: unexpected output: "},
  };
  for (const Case& c : cases) {
    Result<std::string> got = parseIpAddrByFamily(c.output, c.family);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.output;
  }
}

// The lookup of this node's interfaces, answered from a table.
ScopedDeviceAddressLookup FakeInterfaces(std::map<std::string, std::vector<std::string>> table) {
  // Keys join name and family, so "eth1/4" and "eth1/6" are separate entries. The guard can be
  // neither copied nor moved, so it must be returned directly as a temporary; a named local
  // variable would not compile.
  return ScopedDeviceAddressLookup([table](const std::string& name, bool, int family) {
    auto it = table.find(name + "/" + std::to_string(family));
    if (it == table.end()) {
      return Result<std::vector<std::string>>(Fail(Error("IP address not found: " + name)));
    }
    return Result<std::vector<std::string>>(it->second);
  });
}

// system_ is built from the address of runner_, so runner_ must stay declared above it: members
// are constructed in order and destroyed in reverse, which keeps the runner alive as long as
// system_ exists.
class DataLinkTest : public ::testing::Test {
 protected:
  FakeRunner runner_;
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
  FakeSshClient peer_;
  // Two IPv4 addresses on eth1 show that the first becomes the local end. They differ from the
  // peer's listing, so swapped ends would be noticed.
  ScopedDeviceAddressLookup interfaces_ =
      FakeInterfaces({{"eth1/4", {"10.9.0.5", "10.9.0.8"}}, {"eth1/6", {"fd00:9::5"}}});
};

TEST_F(DataLinkTest, BothEndsOfTheLink) {
  peer_.On("ip -4 addr show", FakeSshClient::Exited(0, kIpv4Listing));
  peer_.On("ip -6 addr show", FakeSshClient::Exited(0, kIpv6Listing));

  Result<DataLinkAddresses> v4 = checkDataLink("eth1", peer_, 4);
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(v4->local, "10.9.0.5");
  EXPECT_EQ(v4->peer, "10.9.0.6");
  Result<DataLinkAddresses> v6 = checkDataLink("eth1", peer_, 6);
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(v6->local, "fd00:9::5");
  EXPECT_EQ(v6->peer, "fd00:9::6");

  // Under sudo, the device one quoted word inside the single-quoted script.
  EXPECT_EQ(peer_.commands().front(),
            "sudo bash -c " + ShellQuote("ip -4 addr show dev " + ShellQuote("eth1")));
}

TEST_F(DataLinkTest, Failures) {
  Result<DataLinkAddresses> local = checkDataLink("eth2", peer_, 4);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "get local device eth2 info: IP address not found: eth2");
  // The local lookup comes first, and its failure ends the check before anything is sent to the
  // peer.
  EXPECT_TRUE(peer_.commands().empty());

  peer_.On("addr show", FakeSshClient::Exited(1, "", "Device \"eth1\" does not exist."));
  Result<DataLinkAddresses> remote = checkDataLink("eth1", peer_, 4);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(),
            "get remote device eth1 info: exit status 1: Device \"eth1\" does not exist.");

  // This overrides the failing reply above: the command now succeeds but lists only inet6 lines
  // while family 4 is asked for. The parser's error arrives without a "get remote device" prefix.
  peer_.On("addr show", FakeSshClient::Exited(0, kIpv6Listing));
  Result<DataLinkAddresses> unparsed = checkDataLink("eth1", peer_, 4);
  ASSERT_FALSE(unparsed);
  EXPECT_THAT(unparsed.error().message(), ::testing::StartsWith("unexpected output: "));
}

TEST_F(DataLinkTest, ThroughTheWrapperInEitherMode) {
  // Library mode: the same single-quoted script on the connection.
  auto connection = std::make_shared<FakeSshClient>();
  connection->On("ip -6 addr show", FakeSshClient::Exited(0, kIpv6Listing));
  SshClientWrapper library = NewSshWrapper(connection, false, "nimvex", "fd00::6", 22);
  Result<DataLinkAddresses> got = checkDataLink2("eth1", library, 6);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->peer, "fd00:9::6");
  EXPECT_EQ(connection->commands().front(),
            "sudo bash -c " + ShellQuote("ip -6 addr show dev " + ShellQuote("eth1")));

  // Password-less mode: the system ssh with a forced terminal.
  SshClientWrapper pwless = NewSshWrapper(nullptr, true, "nimvex", "192.0.2.6", 2222);
  // In this mode ssh is itself a local command, so the peer's reply is registered on runner_ and
  // matched by the port and terminal flags.
  runner_.On("-p 2222 -ttq", 0, "    inet 10.9.0.6/24 scope global eth1\r\n");
  got = checkDataLink2("eth1", pwless, 4);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->local, "10.9.0.5");
  EXPECT_EQ(got->peer, "10.9.0.6");

  // A device name the double-quoted form would expand never reaches ssh.
  ScopedDeviceAddressLookup odd = FakeInterfaces({{"eth$(reboot)/4", {"10.9.0.5"}}});
  // The odd name is in the interface table so that the local half succeeds and the refusal has to
  // come from the remote half. The unchanged request count shows that no command was run for it.
  size_t before = runner_.requests().size();
  got = checkDataLink2("eth$(reboot)", pwless, 4);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("get remote device eth$(reboot) info: "));
  EXPECT_EQ(runner_.requests().size(), before);
}

InstallArgs DualStackArgs() {
  InstallArgs args;
  args.Nic = "eth0";
  args.IPv4 =
      HaAddressFamily{true, "192.0.2.10", "192.0.2.5", "192.0.2.6", "192.0.2.1", "", "eth0"};
  args.IPv6 = HaAddressFamily{true, "fd00::10", "fd00::5", "fd00::6", "fd00::1", "", "eth0"};
  args.primaryFamily = "IPv6";
  args.VirtualIP = "fd00::10";
  args.masterIp = "fd00::5";
  args.slaveIp = "fd00::6";
  return args;
}

// What "ip addr show dev eth0" lists on each node.
const char kLocalEth0[] =
    "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP\n"
    "    inet 192.0.2.5/24 brd 192.0.2.255 scope global eth0\n"
    "    inet 192.0.2.10/32 scope global eth0\n"
    "    inet6 fd00::5/64 scope global\n";
// The IPv6 address is written fd00:0:0::6 while the arguments say fd00::6, so the check passes
// only if it compares addresses rather than text.
const char kPeerEth0[] =
    "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP\n"
    "    inet 192.0.2.6/24 brd 192.0.2.255 scope global eth0\n"
    "    inet6 fd00:0:0::6/64 scope global\n";

// The local pattern can include the quoted device name. The peer receives the script quoted a
// second time, which turns each inner quote into '\'', so its pattern stops before the name.
void ServeListings(FakeRunner& runner, FakeSshClient& peer) {
  runner.On("ip addr show dev 'eth0'", 0, kLocalEth0);
  peer.On("ip addr show dev", FakeSshClient::Exited(0, kPeerEth0));
}

// No reply is registered for ping: the fakes let unmatched commands succeed, so the passing tests
// need only the listings.
class GatewayBridgeTest : public DataLinkTest {
 protected:
  GatewayBridgeTest() { ServeListings(runner_, peer_); }
};

TEST_F(GatewayBridgeTest, ChecksEveryFamilyOnBothNodes) {
  InstallArgs args = DualStackArgs();
  ASSERT_TRUE(checkGatewayBridge(args, peer_));
  // Without a data link, replication runs over the primary family.
  EXPECT_EQ(args.dbThisIp, "fd00::5");
  EXPECT_EQ(args.dbPeerIp, "fd00::6");

  std::vector<std::string> local = runner_.command_lines();
  EXPECT_THAT(local, Contains("sudo bash -c ping -c 3 '192.0.2.1'"));
  EXPECT_THAT(local, Contains("sudo bash -c ping -c 3 'fd00::1'"));
  EXPECT_THAT(local, Contains("bash -c ip addr show dev 'eth0'"));
  std::vector<std::string> remote = peer_.commands();
  EXPECT_THAT(remote, Contains("sudo bash -c " + ShellQuote("ping -c 3 '192.0.2.1'")));
  EXPECT_THAT(remote, Contains("sudo bash -c " + ShellQuote("ip addr show dev 'eth0'")));
  // Two families, each with one ping and one listing, make 4 commands per node; a repeated or
  // missing check would change the count.
  EXPECT_EQ(local.size(), 4u);
  EXPECT_EQ(remote.size(), 4u);
}

TEST_F(GatewayBridgeTest, DataLinkAddressesOfThePrimaryFamily) {
  InstallArgs args = DualStackArgs();
  args.DataLink = "eth1";
  // Only the -6 form is needed because the primary family is IPv6. The fixture's pattern "ip addr
  // show dev" does not occur in this command, so the eth0 and eth1 replies stay apart.
  peer_.On("ip -6 addr show dev", FakeSshClient::Exited(0, kIpv6Listing));
  ASSERT_TRUE(checkGatewayBridge(args, peer_));
  EXPECT_EQ(args.dbThisIp, "fd00:9::5");
  EXPECT_EQ(args.dbPeerIp, "fd00:9::6");

  // An IPv4 pair without families: the top-level fields are its family.
  InstallArgs single;
  single.Nic = "eth0";
  single.VirtualIP = "192.0.2.10";
  single.masterIp = "192.0.2.5";
  single.slaveIp = "192.0.2.6";
  single.DataLink = "eth1";
  peer_.On("ip -4 addr show dev", FakeSshClient::Exited(0, kIpv4Listing));
  ASSERT_TRUE(checkGatewayBridge(single, peer_));
  EXPECT_EQ(single.dbThisIp, "10.9.0.5");
  EXPECT_EQ(single.dbPeerIp, "10.9.0.6");
}

TEST_F(GatewayBridgeTest, Failures) {
  struct Case {
    std::string name;
    std::function<void(FakeRunner&, FakeSshClient&)> arrange;
    std::string want;
  } cases[] = {
      {"local ping", [](FakeRunner& r, FakeSshClient&) { r.On("ping -c 3 '192.0.2.1'", 1, ""); },
       "ping 192.0.2.1 failed: local command: ping [-c 3 192.0.2.1] exit status 1"},
      {"both pings, the local one wins",
       [](FakeRunner& r, FakeSshClient& p) {
         // The pings run side by side, so the reported failure must not depend on which node
         // finishes first.
         r.On("ping -c 3 '192.0.2.1'", 1, "");
         p.On("ping", FakeSshClient::Exited(1, "", "unreachable"));
       },
       "ping 192.0.2.1 failed: local command: ping [-c 3 192.0.2.1] exit status 1"},
      {"remote ping",
       [](FakeRunner&, FakeSshClient& p) {
         // Only the IPv6 gateway fails, so the IPv4 ping has to pass on both nodes before this
         // message can appear.
         p.On("ping -c 3 '\\''fd00::1", FakeSshClient::Exited(1, "", "100% packet loss"));
       },
       "ping fd00::1 failed: remote command: ping [-c 3 fd00::1] exit status 1: 100% packet "
       "loss"},
      {"local address missing",
       [](FakeRunner& r, FakeSshClient&) {
         r.On("ip addr show dev 'eth0'", 0, "    inet6 fd00::50/64 scope global\n");
       },
       "local device eth0 does not have ip address 192.0.2.5"},
      {"local listing fails",
       [](FakeRunner& r, FakeSshClient&) { r.On("ip addr show dev 'eth0'", 1, ""); },
       "local device eth0 does not have ip address 192.0.2.5"},
      {"remote address missing",
       [](FakeRunner&, FakeSshClient& p) {
         p.On("ip addr show dev", FakeSshClient::Exited(0, "    inet 192.0.2.60/24\n"));
       },
       "remote device eth0 does not have ip address 192.0.2.6"},
      {"remote listing fails",
       [](FakeRunner&, FakeSshClient& p) {
         // A listing that fails is reported as a missing address; the cause given here does not
         // appear in the message.
         p.On("ip addr show dev", FakeSshClient::Exited(1, "", "Device does not exist"));
       },
       "remote device eth0 does not have ip address 192.0.2.6"},
  };
  for (const Case& c : cases) {
    // Fresh fakes keep the replies of one case out of the next. ServeListings must run before
    // arrange, so that a case can override a listing with its later reply.
    FakeRunner runner;
    ScopedSystem system({&runner, nullptr, nullptr, nullptr});
    FakeSshClient peer;
    ServeListings(runner, peer);
    c.arrange(runner, peer);
    InstallArgs args = DualStackArgs();
    Status got = checkGatewayBridge(args, peer);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// The local address check with the real "ip": the address is matched as
// an address, not as part of another, and a value cannot add commands.
TEST(GatewayBridgeShellTest, LocalAddressCheckOnLoopback) {
  // No ScopedSystem is set up here, so local commands really run. The directory is where the touch
  // commands hidden in the values would leave their files.
  testing::TempDir dir;
  FakeSshClient peer;
  peer.On("ip addr show dev", FakeSshClient::Exited(0, "    inet 127.0.0.2/8 scope host lo\n"));
  InstallArgs args;
  args.Nic = "lo";
  args.IPv4 = HaAddressFamily{true, "127.0.0.10", "127.0.0.1", "127.0.0.2", "", "", "lo"};
  EXPECT_TRUE(checkGatewayBridge(args, peer));

  // 127.0.0 is only a text prefix of the loopback address, and the last two values carry shell
  // syntax: a closing quote and a command substitution. Each value must be refused and repeated in
  // full in the error.
  for (std::string master : std::vector<std::string>{"127.0.0.3", "127.0.0",
                                                     "127.0.0.1'; touch " + dir.Join("x") + "; '",
                                                     "127.0.0.1 $(touch " + dir.Join("y") + ")"}) {
    args.IPv4->MasterIp = master;
    Status got = checkGatewayBridge(args, peer);
    ASSERT_FALSE(got) << master;
    EXPECT_EQ(got.error().message(), "local device lo does not have ip address " + master);
  }
  EXPECT_FALSE(RealFileSystem().Exists(dir.Join("x")));
  EXPECT_FALSE(RealFileSystem().Exists(dir.Join("y")));
}

}  // namespace
}  // namespace nvx
