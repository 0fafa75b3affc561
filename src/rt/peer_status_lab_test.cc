// The peer's status read from node A: the status script on node B is a
// fixed report placed by hand, and everything the reader runs (the SSH
// probe, the system's ssh as the operator account, the local database
// query) runs inside node A.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "fixtures/lab.h"
#include "rt/peer_status.h"

namespace nvx {
namespace {

using testing::Exec;
using testing::LabRunner;

[[maybe_unused]] const auto* const kLab = ::testing::AddGlobalTestEnvironment(
    new testing::LabEnvironment(NVX_LAB, NVX_BIN_DIR));

std::string Answer(const std::string& label, const std::string& answer) {
  return fmt::format("{:<32} {}\n", label, answer);
}

// B's report: B does not hold the VIP, its gateway does not answer, the
// SQL thread stopped 7 seconds behind, and a dual-stack section whose IPv6
// family answers differently from the primary one.
std::string PeerReport() {
  return "Status report from 198.51.100.12\n"
         "================================\n" +
         Answer("Owns virtual address:", "no") +
         Answer("Self 198.51.100.12 reachable:", "yes") +
         Answer("Gateway 198.51.100.1 reachable:", "no") +
         Answer("VIP 198.51.100.100 reachable:", "yes") +
         Answer("Peer 198.51.100.11 reachable:", "yes") +
         Answer("Keepalived status:", "active") + Answer("MySQL status:", "mysqld is alive") +
         "MN status: Stopped\n"
         "\nIPv6 Status:\n-------------\n" +
         Answer("Owns virtual address:", "yes") + Answer("Self fd00:5ee::12 reachable:", "yes") +
         Answer("Gateway fd00:5ee::1 reachable:", "yes") +
         Answer("VIP fd00:5ee::100 reachable:", "no") +
         Answer("Peer fd00:5ee::11 reachable:", "no") +
         "\nSlave Status:\n-------------\n"
         "             Slave_IO_Running: Yes\n"
         "            Slave_SQL_Running: No\n"
         "        Seconds_Behind_Master: 7\n";
}

class PeerStatusLabTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string script = "#!/bin/sh\ncat <<'REPORT'\n" + PeerReport() + "REPORT\n";
    testing::LabRun put = testing::PutFile("B", paths::kHaStatusScript, script, "0755");
    ASSERT_EQ(put.exit_code, 0) << put.output;
  }
  void TearDown() override { Exec("B", std::string("rm -f ") + paths::kHaStatusScript); }

  NodeInfo Facts() const {
    NodeInfo facts;
    facts.PeerIp = GetParam();
    facts.ExecUser = testing::kLabSudoUser;
    return facts;
  }

  LabRunner on_a_{"A"};
  ScopedSystem system_{{&on_a_, nullptr, nullptr, nullptr}};
};

TEST_P(PeerStatusLabTest, ReadsThePeersReportThroughSsh) {
  Result<HaStatus> status = GetPeerStatus(Facts());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(status->OwnsVip);
  EXPECT_FALSE(status->GwReachable);
  EXPECT_TRUE(status->VipReachable);
  EXPECT_TRUE(status->PeerReachable);
  ASSERT_TRUE(status->IPv4.has_value());
  ASSERT_TRUE(status->IPv6.has_value());
  EXPECT_EQ(*status->IPv4, (HaFamilyStatus{false, true, true, false, true}));
  EXPECT_EQ(*status->IPv6, (HaFamilyStatus{true, true, false, true, false}));
  EXPECT_EQ(status->MnStatus, "stopped");
  EXPECT_TRUE(status->SlaveIoRunning);
  EXPECT_FALSE(status->SlaveSqlRunning);
  EXPECT_EQ(status->DbSyncTime, 7);
  // The database state is node A's own, asked on A.
  EXPECT_EQ(status->DbStatus, "active");
  EXPECT_FALSE(status->Ok());
}

TEST_P(PeerStatusLabTest, FailsWhenThePeerHasNoStatusScript) {
  ASSERT_EQ(Exec("B", std::string("rm -f ") + paths::kHaStatusScript).exit_code, 0);
  Result<HaStatus> status = GetPeerStatus(Facts());
  ASSERT_FALSE(status);
  EXPECT_FALSE(status.error().message().empty());
}

INSTANTIATE_TEST_SUITE_P(PeerAddress, PeerStatusLabTest,
                         ::testing::Values(testing::kLabNodeBIp, testing::kLabNodeBIp6),
                         [](const auto& param) { return param.index == 0 ? "IPv4" : "IPv6"; });

// A peer whose SSH port refuses connections: the probe fails before the
// script is tried, and the error names the account and address.
TEST(PeerStatusLabFailureTest, FailsWhenThePeersSshRefuses) {
  const std::string rule = "OUTPUT -d 198.51.100.12 -p tcp --dport 22 -j REJECT --reject-with tcp-reset";
  testing::LabRun block = Exec("A", "iptables -I " + rule);
  ASSERT_EQ(block.exit_code, 0) << block.output;
  LabRunner on_a("A");
  ScopedSystem system({&on_a, nullptr, nullptr, nullptr});
  NodeInfo facts;
  facts.PeerIp = testing::kLabNodeBIp;
  facts.ExecUser = testing::kLabSudoUser;
  Result<HaStatus> status = GetPeerStatus(facts);
  EXPECT_EQ(Exec("A", "iptables -D " + rule).exit_code, 0);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("access nvxadmin@198.51.100.12:22"), std::string::npos)
      << status.error().message();
}

}  // namespace
}  // namespace nvx
