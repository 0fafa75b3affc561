/*
 * Checks the rule helpers without touching a real firewall: scripted exit codes and output stand
 * in for iptables, and the tests assert the exact command lines, the journal entries and the
 * returned errors. The fake runner is installed through ScopedSystem, not handed to the manager,
 * so it must be in place before a helper is called.
 */
#include "hamon/firewall_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/journal.h"
#include "fixtures/fake_runner.h"

namespace nvx::hamon {
namespace {

using ::testing::ElementsAre;
using testing::FakeRunner;

TEST(FirewallRules, FamilyOfTheAddressChoosesTheProgram) {
  EXPECT_EQ(newIPTablesForIp("198.51.100.100")->program(), "iptables");
  // An IPv4-mapped address is written as IPv6 but must land in the IPv4 tables.
  EXPECT_EQ(newIPTablesForIp("::ffff:198.51.100.100")->program(), "iptables");
  EXPECT_EQ(newIPTablesForIp("[fd00:5ee::100]")->program(), "ip6tables");
  Result<IptablesManager> bad = newIPTablesForIp("vip.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid IP address: vip.example");
}

TEST(FirewallRules, FailedCheckIsLoggedAndNothingElseRuns) {
  FakeRunner runner;
  // Exit status 4 is an error, unlike 1, which means the rule is absent; treating it as absent
  // could add a duplicate.
  runner.On("-C INPUT", 4, "", "iptables: lock problem");
  ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
  ScopedJournalCapture journal;
  IptablesManager ipt("iptables");
  checkAndInsert(ipt, "filter", "INPUT", kRejectAnchorRule, {"-s", "1.2.3.4", "-j", "ACCEPT"});
  checkAndSet(ipt, "filter", "INPUT", {"-s", "1.2.3.4", "-j", "ACCEPT"});
  EXPECT_THAT(runner.command_lines(),
              ElementsAre("iptables -w 5 -t filter -C INPUT -s 1.2.3.4 -j ACCEPT",
                          "iptables -w 5 -t filter -C INPUT -s 1.2.3.4 -j ACCEPT"));
  // One entry per helper call: both stop after their own failed check.
  ASSERT_EQ(journal.entries().size(), 2u);
  EXPECT_EQ(journal.entries()[0].priority, kJournalAlert);
  EXPECT_THAT(journal.entries()[0].message, ::testing::StartsWith("check iptables: "));
  EXPECT_THAT(journal.entries()[0].message, ::testing::HasSubstr("iptables: lock problem"));
}

TEST(FirewallRules, ListingFailureFallsBackToAppendAndInsertFailureIsLogged) {
  FakeRunner runner;
  runner.On("-C INPUT", 1, "");
  // The failed listing leaves no journal entry of its own; only the append's failure is logged,
  // under the insert prefix.
  runner.On("-S INPUT", 1, "", "no chain");
  runner.On("-A INPUT", 2, "", "bad argument");
  ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
  ScopedJournalCapture journal;
  checkAndInsert(IptablesManager("iptables"), "filter", "INPUT", kRejectAnchorRule,
                 {"-s", "1.2.3.4", "-j", "ACCEPT"});
  EXPECT_THAT(runner.command_lines(),
              ElementsAre("iptables -w 5 -t filter -C INPUT -s 1.2.3.4 -j ACCEPT",
                          "iptables -w 5 -t filter -S INPUT",
                          "iptables -w 5 -t filter -A INPUT -s 1.2.3.4 -j ACCEPT"));
  ASSERT_EQ(journal.entries().size(), 1u);
  EXPECT_THAT(journal.entries()[0].message, ::testing::StartsWith("insert rule error: "));
}

TEST(FirewallRules, PositionIsTheIndexInTheListing) {
  FakeRunner runner;
  // The policy line is index 0, the icmp rule 1 and the anchor 2, so inserting at 2 puts a rule
  // directly above the anchor.
  runner.On("-S INPUT", 0, "-P INPUT ACCEPT\n-A INPUT -p icmp -j ACCEPT\n" +
                               std::string(kRejectAnchorRule) + "\n");
  ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
  IptablesManager ipt("iptables");
  EXPECT_EQ(*findIptablesRulePosition(ipt, "filter", "INPUT", kRejectAnchorRule), 2);
  Result<int> missing = findIptablesRulePosition(ipt, "filter", "INPUT", "-A INPUT -j DROP");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found iptables rule: -A INPUT -j DROP");
}

}  // namespace
}  // namespace nvx::hamon
