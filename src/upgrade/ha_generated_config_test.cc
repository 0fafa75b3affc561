/*
 * Drives the refresh over a list of fake nodes and checks the order of operations and the joined
 * error text. Both fakes append to one log, so the order between the nodes is compared as well as
 * the order on each. A good run reads and prepares node by node, then commits both, reloads both
 * and cleans both up. The failure tests set an error under an operation's name and check what
 * follows: only cleanup when preparing fails, a rollback after a failed commit, and a rollback
 * with a second reload after a failed reload.
 */
#include "upgrade/ha_generated_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures/keepalived_conf.h"

namespace nvx {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kBlock = "vrrp_script nimvex {\n\tscript \"NEW\"\n}\n";

// A generated keepalived.conf with its check block replaced by kBlock.
std::string WithNewBlock(const std::string& conf) {
  const size_t start = conf.find("vrrp_script nimvex");
  // The block must end in its rise line. The anchor is a tab, "rise 1", a newline, a brace and a
  // newline, 1 + 6 + 1 + 1 + 1 = 10 characters, so `end` lands just past the block.
  const size_t end = conf.find("\trise 1\n}\n") + 10;
  return conf.substr(0, start) + kBlock + conf.substr(end);
}

// A node that writes each operation as "NAME:OP" into a log shared by the
// pair and fails the operations it is told to.
class FakeNode : public HaGeneratedConfigNode {
 public:
  FakeNode(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

  // Commit does not change this text, so a test finds the new configuration in `prepared` and not
  // here.
  std::string live = testing::KeepalivedConf();
  std::map<std::string, std::string> failures;  // operation -> error text
  std::vector<HaGeneratedAssets> prepared;

  // Returns nothing, so an entry for "Cleanup" in `failures` has no effect.
  void Cleanup() override { log_.push_back(name_ + ":Cleanup"); }
  Status Commit() override { return Op("Commit"); }
  std::string Name() const override { return name_; }
  Status Prepare(const HaGeneratedAssets& assets) override {
    // Recorded before the outcome is known: a Prepare that is told to fail leaves its assets here
    // as well.
    prepared.push_back(assets);
    return Op("Prepare");
  }
  Result<std::string> ReadKeepalivedConfig() override {
    if (Status st = Op("Read"); !st) return Fail(st.error());
    return live;
  }
  Status Reload() override { return Op("Reload"); }
  Status Rollback() override { return Op("Rollback"); }

 private:
  Status Op(const std::string& op) {
    // Logged before the failure is looked up, so a failing operation still shows in the order.
    log_.push_back(name_ + ":" + op);
    auto it = failures.find(op);
    if (it != failures.end()) return Fail(Error(it->second));
    return Ok();
  }

  std::string name_;
  std::vector<std::string>& log_;
};

class RefreshTest : public ::testing::Test {
 protected:
  Status Refresh() {
    // The two lists run in parallel, the first assets belonging to the first node. The peer stands
    // first here, which is what puts it first in each phase.
    return RefreshHaGeneratedConfigs({&peer_, &local_},
                                     {{"peer check\n", kBlock}, {"local check\n", kBlock}});
  }

  // Declared before the nodes, which keep a reference to it, so that it is constructed before them
  // and destroyed after them.
  std::vector<std::string> log_;
  FakeNode peer_{"peer", log_};
  FakeNode local_{"local", log_};
};

TEST_F(RefreshTest, PreparesCommitsAndReloadsBothNodesPeerFirst) {
  // The live files of the two nodes differ, so a configuration built from the wrong node's file
  // would not compare equal below.
  local_.live = testing::DualStackKeepalivedConf();
  ASSERT_TRUE(Refresh());
  EXPECT_THAT(log_, ElementsAre("peer:Read", "peer:Prepare", "local:Read", "local:Prepare",
                                "peer:Commit", "local:Commit", "peer:Reload", "local:Reload",
                                "peer:Cleanup", "local:Cleanup"));
  // Each node gets its own script and its own live file with the new block.
  ASSERT_EQ(peer_.prepared.size(), 1u);
  ASSERT_EQ(local_.prepared.size(), 1u);
  EXPECT_EQ(peer_.prepared[0].ServiceCheck, "peer check\n");
  EXPECT_EQ(local_.prepared[0].ServiceCheck, "local check\n");
  EXPECT_EQ(peer_.prepared[0].KeepalivedConfig, WithNewBlock(testing::KeepalivedConf()));
  EXPECT_EQ(local_.prepared[0].KeepalivedConfig,
            WithNewBlock(testing::DualStackKeepalivedConf()));
}

// Empty lists are refused although their sizes agree, and so is one node with two assets. The
// check comes before any node is called: not even a Cleanup is in the log.
TEST(RefreshArgumentsTest, RefusesMismatchedLists) {
  std::vector<std::string> log;
  FakeNode node("local", log);
  Status none = RefreshHaGeneratedConfigs({}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "HA generated config nodes = 0, desired assets = 0");
  Status mismatched = RefreshHaGeneratedConfigs({&node}, {{}, {}});
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message(), "HA generated config nodes = 1, desired assets = 2");
  EXPECT_THAT(log, IsEmpty());
}

struct PrepareFailure {
  const char* name;
  std::string node;     // which node fails
  std::string op;       // its failing operation, or "" for a live file without the block
  std::string error;
};

// RefreshTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class RefreshPrepareFailureTest : public RefreshTest,
                                  public ::testing::WithParamInterface<PrepareFailure> {};

// When the local node fails, the peer has already been prepared, so it has staged work to clean up
// though nothing went wrong on it.
TEST_P(RefreshPrepareFailureTest, TouchesNoLiveFileAndCleansUp) {
  const PrepareFailure& c = GetParam();
  FakeNode& failing = c.node == "peer" ? peer_ : local_;
  // Without an operation name every call succeeds, and the failure comes from the splice, which
  // finds no vrrp_script block in this text.
  if (c.op.empty()) {
    failing.live = "vrrp_instance nimvex {\n}\n";
  } else {
    failing.failures[c.op] = "boom";
  }
  Status st = Refresh();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), c.error);
  for (const char* op : {"Commit", "Rollback", "Reload"}) {
    EXPECT_THAT(log_, Not(Contains(std::string("peer:") + op)));
    EXPECT_THAT(log_, Not(Contains(std::string("local:") + op)));
  }
  // Only the tail is compared because the part before it varies: "PeerRead" leaves one entry
  // there, peer:Read, while "LocalPrepare" leaves four.
  EXPECT_THAT(std::vector<std::string>(log_.end() - 2, log_.end()),
              ElementsAre("peer:Cleanup", "local:Cleanup"));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RefreshPrepareFailureTest,
    ::testing::Values(
        PrepareFailure{"PeerRead", "peer", "Read", "read peer keepalived config: boom"},
        PrepareFailure{"PeerWithoutBlock", "peer", "",
                       "update peer keepalived config: vrrp_script nimvex block not found"},
        PrepareFailure{"LocalWithoutBlock", "local", "",
                       "update local keepalived config: vrrp_script nimvex block not found"},
        PrepareFailure{"LocalPrepare", "local", "Prepare",
                       "prepare local HA generated config: boom"}),
    [](const ::testing::TestParamInfo<PrepareFailure>& param) { return param.param.name; });

TEST_F(RefreshTest, CommitFailureOnTheSecondNodePutsBothBack) {
  local_.failures["Commit"] = "install keepalived config: denied";
  peer_.failures["Rollback"] = "restore service-check: gone";
  Status st = Refresh();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "commit local HA generated config: install keepalived config: denied\n"
            "rollback peer HA generated config: restore service-check: gone");
  // The four skipped entries are Read and Prepare of both nodes. The local node is rolled back
  // although its own Commit failed, and the peer's failed Rollback does not keep it from its turn.
  // No Reload follows a failed commit.
  EXPECT_THAT(std::vector<std::string>(log_.begin() + 4, log_.end()),
              ElementsAre("peer:Commit", "local:Commit", "peer:Rollback", "local:Rollback",
                          "peer:Cleanup", "local:Cleanup"));
}

TEST_F(RefreshTest, ReloadFailureRollsBackAndReloadsEveryNodeAgain) {
  peer_.failures["Reload"] = "exit status 1";
  Status st = Refresh();
  ASSERT_FALSE(st);
  // The second reload of the peer fails too; the local node is tried each
  // time all the same.
  EXPECT_EQ(st.error().message(),
            "reload peer keepalived: exit status 1\n"
            "reload peer keepalived: exit status 1");
  // The six skipped entries are Read, Prepare and Commit of both nodes. The second round of
  // reloads must come after the rollbacks, since it is what makes keepalived read the restored
  // files.
  EXPECT_THAT(std::vector<std::string>(log_.begin() + 6, log_.end()),
              ElementsAre("peer:Reload", "local:Reload", "peer:Rollback", "local:Rollback",
                          "peer:Reload", "local:Reload", "peer:Cleanup", "local:Cleanup"));
}

// Calls the rollback without a refresh around it. The messages are joined by a newline in the
// order of the list, and the first failure does not end the loop.
TEST(RollbackNodesTest, TriesEveryNodeAndJoinsTheFailures) {
  std::vector<std::string> log;
  FakeNode peer("peer", log);
  FakeNode local("local", log);
  peer.failures["Rollback"] = "a";
  local.failures["Rollback"] = "b";
  Status st = rollbackNodes({&peer, &local});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "rollback peer HA generated config: a\nrollback local HA generated config: b");
  EXPECT_THAT(log, ElementsAre("peer:Rollback", "local:Rollback"));
}

}  // namespace
}  // namespace nvx
