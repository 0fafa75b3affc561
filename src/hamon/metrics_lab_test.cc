// The monitor daemon's metrics on the two nodes of an installed lab pair (A
// holds the VIP): each node serves "/metrics" on port 18081 of every
// address, in the text format read strictly, with the node's own address as
// the label of every sample, and the VIP gauge tells the holder from its
// peer.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fixtures/lab.h"
#include "fixtures/lab_pair.h"
#include "fixtures/prometheus_text.h"

namespace nvx::hamon {
namespace {

using testing::Exec;
using testing::LabRun;
using testing::MetricFamily;
using testing::WaitFor;

[[maybe_unused]] const auto* const kLab = ::testing::AddGlobalTestEnvironment(
    new testing::LabEnvironment(NVX_LAB, NVX_BIN_DIR));

// The daemon reads the local status every 5 seconds; the gauges appear
// after the first read.
constexpr auto kGaugeLimit = std::chrono::seconds(60);

struct Node {
  const char* name;
  const char* ip;
  const char* ip6;
  double vip_owned;
};

const Node kNodes[] = {
    {"A", testing::kLabNodeAIp, testing::kLabNodeAIp6, 1},
    {"B", testing::kLabNodeBIp, testing::kLabNodeBIp6, 0},
};

// One scrape from inside the node; empty when it failed.
std::map<std::string, MetricFamily> Scrape(const std::string& node, const std::string& url) {
  LabRun r = Exec(node, "curl -sS -g --max-time 10 " + url);
  if (r.exit_code != 0) return {};
  return testing::ParseExposition(r.output);
}

class MetricsLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::LabPairOptions options;
    options.holder = "A";
    pair_ = new Status(testing::SetUpLabPair(options));
  }

  static void TearDownTestSuite() {
    testing::TearDownLabPair();
    delete pair_;
    pair_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(pair_ != nullptr && *pair_) << pair_->error().message();
    ASSERT_EQ(testing::LabVipHolder(), "A");
  }

  static Status* pair_;
};

Status* MetricsLabTest::pair_ = nullptr;

TEST_F(MetricsLabTest, EachNodeLabelsItsGaugesWithItsAddressAndOnlyTheHolderOwnsTheVip) {
  for (const Node& node : kNodes) {
    SCOPED_TRACE(node.name);
    std::string url = std::string("http://") + node.ip + ":18081/metrics";
    std::map<std::string, MetricFamily> families;
    // A scrape takes the replication record offered since the previous
    // one, so the scrape waited for has both kinds of gauges.
    ASSERT_TRUE(WaitFor(
        [&] {
          families = Scrape(node.name, url);
          return families.count("nimvex_ha_vip_owned") && families.count("nimvex_mn_db_time_to_sync");
        },
        kGaugeLimit))
        << Exec(node.name, "curl -sS -g --max-time 10 " + url).output;

    for (const auto& [name, family] : families) {
      SCOPED_TRACE(name);
      ASSERT_EQ(family.samples.size(), 1u);
      EXPECT_EQ(family.samples[0].labels, (std::map<std::string, std::string>{{"ManagementNodeIP", node.ip}}));
    }
    EXPECT_EQ(families["nimvex_ha_vip_owned"].type, "gauge");
    EXPECT_EQ(families["nimvex_ha_vip_owned"].samples[0].value, node.vip_owned);
    EXPECT_EQ(families["nimvex_mn_db_time_to_sync"].help, "Time in seconds to complete DB synchronization");
    EXPECT_GE(families["nimvex_mn_db_time_to_sync"].samples[0].value, 0);
    ASSERT_EQ(families.count("nimvex_db_fencer_ip_reachable"), 1u);
    EXPECT_EQ(families["nimvex_db_fencer_ip_reachable"].samples[0].value, 1);
  }
}

// The exporter listens on every address of the node: loopback and both
// families of its own addresses answer.
TEST_F(MetricsLabTest, ExporterAnswersOnEveryAddressOfTheNode) {
  for (const Node& node : kNodes) {
    for (const std::string& host : {std::string("127.0.0.1"), std::string(node.ip),
                                   "[" + std::string(node.ip6) + "]", std::string("[::1]")}) {
      SCOPED_TRACE(std::string(node.name) + " " + host);
      std::string url = "http://" + host + ":18081/metrics";
      std::map<std::string, MetricFamily> families;
      EXPECT_TRUE(WaitFor(
          [&] { return (families = Scrape(node.name, url)).count("nimvex_ha_vip_owned") == 1; },
          kGaugeLimit))
          << Exec(node.name, "curl -sS -g --max-time 10 " + url).output;
    }
  }
}

}  // namespace
}  // namespace nvx::hamon
