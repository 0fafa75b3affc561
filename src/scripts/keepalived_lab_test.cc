// keepalived on both lab nodes with the configuration, notifier and status
// script this suite generates: the VIP (one or both address families)
// comes up on exactly one node, Demote on the holder hands it over for
// good, and a cut cable moves it until the node comes back as backup.
//
// The service check is a stand-in that always passes: the real one needs
// replication between the two databases and is exercised against a real
// replicating pair by its own component test.
#include <gtest/gtest.h>

#include "base/paths.h"
#include "fixtures/lab.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"
#include "rt/ha_status.h"
#include "scripts/ha_status_script.h"
#include "scripts/keepalived_all_conf.h"
#include "utils/mn_interaction.h"

namespace nvx {
namespace {

using testing::Exec;
using testing::Lab;
using testing::LabRun;
using testing::LabRunner;
using testing::PutFile;

[[maybe_unused]] const auto* const kLab = ::testing::AddGlobalTestEnvironment(
    new testing::LabEnvironment(NVX_LAB, NVX_BIN_DIR));

constexpr auto kElectionLimit = std::chrono::seconds(60);
constexpr int kVrid = 51;
const char kVrrpPassword[] = "Lv9rR2pq";

struct Node {
  const char* name;
  const char* ip;
  const char* ip6;
  const char* peer_ip;
  const char* peer_ip6;
  int priority;
};

const Node kNodes[] = {
    {"A", testing::kLabNodeAIp, testing::kLabNodeAIp6, testing::kLabNodeBIp,
     testing::kLabNodeBIp6, 100},
    {"B", testing::kLabNodeBIp, testing::kLabNodeBIp6, testing::kLabNodeAIp,
     testing::kLabNodeAIp6, 99},
};

std::string Other(const std::string& node) { return node == "A" ? "B" : "A"; }

// Which of the two VIPs a node carries on eth0.
struct Vips {
  bool v4 = false;
  bool v6 = false;
};

Vips VipsOn(const std::string& node) {
  LabRun r = Exec(node, "ip -o addr show dev eth0");
  Vips vips;
  vips.v4 = r.output.find(std::string("inet ") + testing::kLabVip + "/") != std::string::npos;
  vips.v6 = r.output.find(std::string("inet6 ") + testing::kLabVip6 + "/") != std::string::npos;
  return vips;
}

std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

class KeepalivedLabTest : public ::testing::TestWithParam<bool> {
 protected:
  bool dual() const { return GetParam(); }

  void SetUp() override {
    Cleanup();
    LabRun secret = Lab({"secret", "db-root-password"});
    ASSERT_EQ(secret.exit_code, 0) << secret.output;
    std::string db_password = secret.output;
    while (!db_password.empty() && db_password.back() == '\n') db_password.pop_back();
    BasicCredential credential{"root", db_password};
    for (const Node& node : kNodes) Install(node, credential);
  }

  void TearDown() override { Cleanup(); }

  // keepalived stopped on both nodes, cables plugged, no VIP left behind,
  // an empty state log.
  static void Cleanup() {
    Lab({"heal"});
    for (const char* node : {"A", "B"}) {
      Exec(node,
           "systemctl stop keepalived; "
           "for a in $(ip -o addr show dev eth0 | awk '$4 ~ /^(198\\.51\\.100\\.100|fd00:5ee::100)\\//"
           " {print $4}'); do ip addr del \"$a\" dev eth0; done; "
           "rm -f /var/log/nimvex/keepalived_status.log; true");
    }
  }

  void Install(const Node& node, const BasicCredential& credential) {
    KeepalivedAllConf all = NewAllConf(testing::kLabVip, node.ip, "eth0", testing::kLabGatewayIp,
                                       kVrid, node.peer_ip, node.priority, kVrrpPassword,
                                       /*secure_mode=*/true, credential);
    HaStatusScript status = NewHaStatusScript("eth0", testing::kLabGatewayIp, node.peer_ip,
                                              testing::kLabVip, credential, node.ip);
    if (dual()) {
      ASSERT_TRUE(all.SetSecondaryVip(testing::kLabVip6, node.ip6, "eth0",
                                      testing::kLabGatewayIp6, node.peer_ip6, kVrid + 1));
      status.SetSecondary("IPv6", "eth0", testing::kLabGatewayIp6, node.peer_ip6,
                          testing::kLabVip6, node.ip6, 22);
    }
    Status built = all.BuildConf();
    ASSERT_TRUE(built) << built.error().message();
    Result<std::string> status_text = status.BuildScript();
    ASSERT_TRUE(status_text) << status_text.error().message();

    struct File {
      std::string path, content, mode;
    };
    for (const File& f : {File{all.GetKeepalivedConfPath(), all.Etcfile, "0644"},
                          File{all.GetNotifierScriptPath(), all.Notifier, "0755"},
                          File{all.GetCheckerScriptPath(), "#!/bin/sh\nexit 0\n", "0755"},
                          File{paths::kHaStatusScript, *status_text, "0755"}}) {
      LabRun put = PutFile(node.name, f.path, f.content, f.mode);
      ASSERT_EQ(put.exit_code, 0) << f.path << " on " << node.name << ": " << put.output;
    }
  }

  static void Start(const std::string& node) {
    LabRun r = Exec(node, "systemctl start keepalived");
    ASSERT_EQ(r.exit_code, 0) << "start keepalived on " << node << ": " << r.output;
  }

  // Every VIP of the stack on `node` and none on the other.
  bool HoldsAlone(const std::string& node) const {
    Vips mine = VipsOn(node);
    Vips theirs = VipsOn(Other(node));
    bool all_mine = mine.v4 && (!dual() || mine.v6);
    return all_mine && !theirs.v4 && !theirs.v6;
  }

  // The node that ends up holding every VIP alone; empty when none does
  // within the limit.
  std::string WaitForSingleHolder() const {
    std::string holder;
    testing::WaitFor(
        [&] {
          for (const char* node : {"A", "B"}) {
            if (HoldsAlone(node)) {
              holder = node;
              return true;
            }
          }
          return false;
        },
        kElectionLimit);
    return holder;
  }

  // Fails the test when, within a few seconds, `node` stops holding the
  // VIPs alone.
  void ExpectStillHeldBy(const std::string& node) const {
    bool moved = testing::WaitFor([&] { return !HoldsAlone(node); }, std::chrono::seconds(8));
    EXPECT_FALSE(moved) << "the VIPs left node " << node;
  }

  // Both nodes started, A first; the node that won the election.
  std::string StartBoth() {
    Start("A");
    Start("B");
    if (::testing::Test::HasFatalFailure()) return "";
    std::string holder = WaitForSingleHolder();
    EXPECT_NE(holder, "") << "no single VIP holder within the limit; A has "
                          << Exec("A", "ip -o addr show dev eth0").output << "B has "
                          << Exec("B", "ip -o addr show dev eth0").output;
    return holder;
  }

  static std::string StateLog(const std::string& node) {
    return Exec(node, "cat /var/log/nimvex/keepalived_status.log").output;
  }
};

TEST_P(KeepalivedLabTest, VipComesUpOnExactlyOneNode) {
  std::string holder = StartBoth();
  ASSERT_NE(holder, "");
  ExpectStillHeldBy(holder);

  // The notifier ran on the new master for each VIP.
  std::string log = StateLog(holder);
  EXPECT_NE(log.find(std::string(testing::kLabVip) + ", MASTER"), std::string::npos) << log;
  if (dual()) {
    EXPECT_NE(log.find(std::string(testing::kLabVip6) + ", MASTER"), std::string::npos) << log;
  }
  LabRun hosts = Exec(holder, "grep -E \"^198\\.51\\.100\\.100[[:space:]]+$(hostname)\" /etc/hosts");
  EXPECT_EQ(hosts.exit_code, 0) << hosts.output;

  // The generated status script tells the holder from the other node.
  {
    LabRunner on_holder(holder);
    ScopedSystem system({&on_holder, nullptr, nullptr, nullptr});
    Result<HaStatus> status = GetHaStatus();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(status->OwnsVip);
    if (dual()) {
      ASSERT_TRUE(status->IPv6.has_value());
      EXPECT_TRUE(status->IPv6->OwnsVip);
    }
  }
  {
    LabRunner on_other(Other(holder));
    ScopedSystem system({&on_other, nullptr, nullptr, nullptr});
    Result<HaStatus> status = GetHaStatus();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_FALSE(status->OwnsVip);
    EXPECT_TRUE(status->VipReachable);
    EXPECT_TRUE(status->PeerReachable);
  }
}

TEST_P(KeepalivedLabTest, DemoteOnTheHolderMovesTheVipForGood) {
  std::string holder = StartBoth();
  ASSERT_NE(holder, "");
  std::string other = Other(holder);

  // Demote reads the status script's path through the file seam.
  testing::TempDir dir;
  testing::RootedFileSystem fs(dir.path());
  fs.Put(paths::kHaStatusScript, "", 0755);
  {
    LabRunner on_other(other);
    ScopedSystem system({&on_other, &fs, nullptr, nullptr});
    Status refused = Demote();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "VIP not here, run this command in peer node");
  }
  EXPECT_TRUE(HoldsAlone(holder));
  {
    LabRunner on_holder(holder);
    ScopedSystem system({&on_holder, &fs, nullptr, nullptr});
    Status demoted = Demote();
    ASSERT_TRUE(demoted) << demoted.error().message();
  }
  EXPECT_TRUE(testing::WaitFor([&] { return HoldsAlone(other); }, kElectionLimit))
      << "VIPs did not move to " << other;
  // The demoted node came back as backup and does not take the VIPs back.
  ExpectStillHeldBy(other);
  EXPECT_EQ(Exec(holder, "systemctl is-active keepalived").exit_code, 0);
}

TEST_P(KeepalivedLabTest, CutCableMovesTheVipAndTheNodeReturnsAsBackup) {
  std::string holder = StartBoth();
  ASSERT_NE(holder, "");
  std::string other = Other(holder);

  LabRun cut = Lab({"cut", holder});
  ASSERT_EQ(cut.exit_code, 0) << cut.output;
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        Vips v = VipsOn(other);
        return v.v4 && (!dual() || v.v6);
      },
      kElectionLimit))
      << "VIPs did not come up on " << other;

  LabRun heal = Lab({"heal"});
  ASSERT_EQ(heal.exit_code, 0) << heal.output;
  EXPECT_TRUE(testing::WaitFor([&] { return HoldsAlone(other); }, kElectionLimit))
      << "after heal: A has " << Exec("A", "ip -o addr show dev eth0").output << "B has "
      << Exec("B", "ip -o addr show dev eth0").output;
  EXPECT_TRUE(testing::WaitFor(
      [&] { return LastLine(StateLog(holder)).ends_with(", BACKUP"); }, kElectionLimit))
      << StateLog(holder);
  ExpectStillHeldBy(other);
}

INSTANTIATE_TEST_SUITE_P(Stack, KeepalivedLabTest, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "DualStack" : "IPv4"; });

}  // namespace
}  // namespace nvx
