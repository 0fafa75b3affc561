/*
 * Compares the assets built for each node with what an installation generates from the same
 * arguments, and checks how a refresh ends when no local temporary directory can be had. The first
 * test works on text alone: it splices the built block into the installed file and expects no
 * change. The second puts a fake runner in the system and a fake client in the SSH wrapper, so
 * that mktemp gets a set answer on either side and the commands sent to the peer can be compared
 * in order.
 */
#include "upgrade/ha_generated_config_refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/system.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "scripts/keepalived_all_conf.h"
#include "upgrade/vrrp_script_block.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeRunner;
using testing::FakeSshClient;

InstallArgs SecurePair() {
  InstallArgs args;
  args.VirtualIP = "198.51.100.10";
  args.masterIp = "198.51.100.11";
  args.slaveIp = "198.51.100.12";
  args.Gateway = "198.51.100.1";
  args.Nic = "br_eth0";
  args.vrid = 51;
  args.priority = 100;
  args.vrrpAuthPass = "Kq7mZ2pX9sLw4vRt";
  args.secureMode = true;
  // The quote and the blank make a difference in quoting show up wherever the compared text
  // carries the password.
  args.admUser = BasicCredential{"nvxadm", "p'ss word"};
  args.IPv4 = HaAddressFamily{true,           "198.51.100.10", "198.51.100.11", "198.51.100.12",
                              "198.51.100.1", "198.51.100.0/24", "br_eth0"};
  return args;
}

// What an installation writes on the node at `own` whose peer is `other`.
KeepalivedAllConf Installed(const InstallArgs& args, const std::string& own,
                            const std::string& other) {
  KeepalivedAllConf all = NewAllConf(args.VirtualIP, own, args.Nic, args.Gateway, args.vrid, other,
                                     args.priority, args.vrrpAuthPass, args.secureMode,
                                     args.admUser);
  // EXPECT and not ASSERT, which returns without a value and so cannot stand in a function that
  // has one to return.
  EXPECT_TRUE(all.BuildConf());
  return all;
}

TEST(BuildDesiredAssetsTest, RefreshingAFreshInstallationChangesNothing) {
  InstallArgs args = SecurePair();
  // The second pass swaps the addresses: .11 with peer .12, then .12 with peer .11.
  for (const auto& [own, other] : {std::pair{args.masterIp, args.slaveIp},
                                   std::pair{args.slaveIp, args.masterIp}}) {
    Result<HaGeneratedAssets> assets = buildDesiredHaGeneratedAssets(args, own, other);
    ASSERT_TRUE(assets) << assets.error().message();
    KeepalivedAllConf installed = Installed(args, own, other);
    EXPECT_EQ(assets->ServiceCheck, installed.Checker);
    // Putting a block in place of an equal one must give the same bytes; one newline too many
    // would make a refresh alter a file that is up to date.
    Result<std::string> spliced = ReplaceVrrpScript(installed.Etcfile, assets->KeepalivedConfig);
    ASSERT_TRUE(spliced) << spliced.error().message();
    EXPECT_EQ(*spliced, installed.Etcfile);
    // The check probes the other node.
    EXPECT_THAT(assets->KeepalivedConfig, HasSubstr(" " + other + " /var/lib/nimvex/single_run"));
  }
}

struct LocalDirFailure {
  const char* name;
  ExecResult mktemp;
  std::string error_start;
};

class DoRefreshTest : public ::testing::TestWithParam<LocalDirFailure> {};

TEST_P(DoRefreshTest, LocalDirectoryFailureCleansThePeerUp) {
  FakeRunner runner;
  runner.On("mktemp", GetParam().mktemp);
  ScopedSystem system({&runner, nullptr, nullptr, nullptr});
  auto client = std::make_shared<FakeSshClient>();
  // The name ends in a newline, as mktemp prints it; the rmdir expected below has the name without
  // it.
  client->On("mktemp", FakeSshClient::Exited(0, "/tmp/pavra2-upgrade.Peer01\n"));
  SshClientWrapper peer = NewSshWrapper(client, false, "nvx", "198.51.100.12", 22);

  Status st = doRefreshHaGeneratedConfigs(SecurePair(), peer);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith(GetParam().error_start));
  // ElementsAre bounds the list too: the peer's directory is made and removed, with no file staged
  // in between.
  EXPECT_THAT(client->commands(),
              ElementsAre(HasSubstr("mktemp -d /tmp/pavra2-upgrade.XXXXXX"),
                          HasSubstr("&& rmdir -- '/tmp/pavra2-upgrade.Peer01'")));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DoRefreshTest,
    ::testing::Values(
        LocalDirFailure{"Failed", FakeRunner::Exited(1, "", "mktemp: read-only file system\n"),
                        "create local upgrade temp directory: mktemp: read-only file system"},
        // Nothing may be staged or removed relative to an empty name.
        LocalDirFailure{"NoName", FakeRunner::Exited(0, "\n"),
                        "unexpected local upgrade temp directory \"\""}),
    [](const ::testing::TestParamInfo<LocalDirFailure>& param) { return param.param.name; });

}  // namespace
}  // namespace nvx
