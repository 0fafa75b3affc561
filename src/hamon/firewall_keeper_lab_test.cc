// The firewall keeper of the monitor daemons of an installed lab pair: a
// rule it keeps that is deleted on a node is back within a pass (one every
// 10 seconds), and an accept rule comes back above the node's reject rule.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/lab.h"
#include "fixtures/lab_pair.h"

namespace nvx::hamon {
namespace {

using testing::Exec;
using testing::LabRun;
using testing::WaitFor;

[[maybe_unused]] const auto* const kLab = ::testing::AddGlobalTestEnvironment(
    new testing::LabEnvironment(NVX_LAB, NVX_BIN_DIR));

// Two passes and the time a pass takes.
constexpr auto kPassLimit = std::chrono::seconds(25);

struct KeptRule {
  const char* test_name;
  const char* node;
  const char* chain;
  // A piece of the rule's "iptables -S" line that only it has.
  std::string match;
};

const KeptRule kRules[] = {
    {"PeerOnA", "A", "INPUT", std::string("-s ") + testing::kLabNodeBIp + "/32 -p tcp -j ACCEPT"},
    {"PeerOnB", "B", "INPUT", std::string("-s ") + testing::kLabNodeAIp + "/32 -p tcp -j ACCEPT"},
    {"VipOnA", "A", "INPUT", std::string("-s ") + testing::kLabVip + "/32 -p tcp -j ACCEPT"},
    {"VrrpOutOnB", "B", "OUTPUT", "-p vrrp -j ACCEPT"},
};

// The chain's rules in the "iptables -S" form, one per line.
std::string Listing(const std::string& node, const std::string& chain) {
  return Exec(node, "iptables -w -S " + chain).output;
}

// The line number of the first listing line holding `match`; 0 for none.
int LineOf(const std::string& listing, const std::string& match) {
  size_t at = listing.find(match);
  if (at == std::string::npos) return 0;
  int line = 1;
  for (size_t i = 0; i < at; ++i) line += listing[i] == '\n';
  return line;
}

class FirewallKeeperLabTest : public ::testing::TestWithParam<KeptRule> {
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

  void SetUp() override { ASSERT_TRUE(pair_ != nullptr && *pair_) << pair_->error().message(); }

  static Status* pair_;
};

Status* FirewallKeeperLabTest::pair_ = nullptr;

TEST_P(FirewallKeeperLabTest, DeletedRuleIsBackWithinAPass) {
  const KeptRule& rule = GetParam();
  ASSERT_TRUE(WaitFor([&] { return LineOf(Listing(rule.node, rule.chain), rule.match) > 0; }, kPassLimit))
      << Listing(rule.node, rule.chain);

  // Every copy of the rule goes.
  LabRun deleted = Exec(rule.node, std::string("while line=$(iptables -w -S ") + rule.chain +
                                       " | grep -m1 -F -- '" + rule.match +
                                       "'); do iptables -w -D ${line#-A } || exit 1; done");
  ASSERT_EQ(deleted.exit_code, 0) << deleted.output;
  ASSERT_EQ(LineOf(Listing(rule.node, rule.chain), rule.match), 0);

  std::string listing;
  ASSERT_TRUE(WaitFor([&] { return LineOf(listing = Listing(rule.node, rule.chain), rule.match) > 0; },
                      kPassLimit))
      << listing;
  int reject = LineOf(listing, "-j REJECT");
  if (reject > 0) {
    EXPECT_LT(LineOf(listing, rule.match), reject) << listing;
  }
}

INSTANTIATE_TEST_SUITE_P(Lab, FirewallKeeperLabTest, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<KeptRule>& kept) {
                           return std::string(kept.param.test_name);
                         });

}  // namespace
}  // namespace nvx::hamon
