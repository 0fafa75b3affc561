/*
 * Runs the management-node watch against the fake command runner, clock, files and journal of the
 * shared test environment. Most tests set up a process table, a local and a peer status, then call
 * checkNimvexMn and look at the commands run, the tasks started and the lines logged. They read
 * the results right after the call, so they rely on the start_task hook running a task to its end
 * before it returns. Time passes only through the fake clock, which a test must advance far enough
 * for a check to be due.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/flag_set.h"
#include "hamon/watch_test_env.h"
#include "utils/mn_interaction.h"

namespace nvx::hamon {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Starts from a state in which the restart guards for the VIP and the database URL pass, so each
// test needs to break only the condition it is about.
class MnWatchTest : public WatchTest {
 protected:
  MnWatchTest() {
    // The database URL names the VIP, as checkDbUrl demands; the two pings below make the VIP and
    // the peer answer.
    runner_.On("show_configuration", 0, "jdbc:mysql://172.20.0.2:3306\n");
    SetPing("172.20.0.2", true);
    SetPing("172.20.0.4", true);
  }
  // Rounds of the main loop 5 seconds apart, until `until` seconds passed.
  void RunRounds(MnMonitor& m, int seconds) {
    // The round comes before the clock step, so the first one runs with no time added. 400 seconds
    // make 80 rounds.
    for (int t = 0; t < seconds; t += 5) {
      (void)m.checkNimvexMn({});
      clock_.Advance(std::chrono::seconds(5));
    }
  }
};

// The same silent API is watched twice, first with the peer's management node stopped and then
// with it running, so that only the peer's state decides whether the node is demoted.
TEST_F(MnWatchTest, BackOffDoublesIntervalAndTimeoutAndDemotesOnlyWhenThePeerRuns) {
  SetMnProcess(true);
  mn_ready_ = false;
  SetPeer(false, "Stopped", true);
  MnMonitor m(d_);
  // 30 s, then 60 s, then 120 s after the last success: three failed
  // checks, each with three attempts.
  RunRounds(m, 400);
  std::vector<int> per_check;
  // The three attempts of one check share a time-out, so every third entry stands for a whole
  // check.
  for (size_t i = 0; i < mn_timeouts_.size(); i += 3) per_check.push_back(mn_timeouts_[i]);
  ASSERT_GE(per_check.size(), 3u);
  // The multipliers 1, 2 and 4 applied to a checkTimeout of 10 seconds.
  EXPECT_THAT(std::vector<int>(per_check.begin(), per_check.begin() + 3), ElementsAre(10, 20, 40));
  EXPECT_TRUE(Logged("time.Since(lastCheckTime): 30s, Next Interval: 30s\n"));
  EXPECT_TRUE(Logged("Check nimvex mn's failureCount exceeds 3, reset to 0"));
  EXPECT_THAT(Journal(4), Contains(HasSubstr("is abnormal, skip demote...")));
  // A demotion shows up as a keepalived restart among the commands, so a count of 0 means that the
  // refusal by checkPeerNode held.
  EXPECT_EQ(Count("systemctl restart keepalived"), 0);

  // The peer's management node runs: the third failure demotes.
  SetPeer(false, "Running", true);
  // A new monitor begins with a failure count of 0 and takes the present time as its last check,
  // so the back-off starts again from the shortest interval.
  MnMonitor again(d_);
  mn_timeouts_.clear();
  // The third failed check demotes; the count starts again from 0.
  RunRounds(again, 120);
  EXPECT_GE(Count("systemctl restart keepalived"), 1);
  ASSERT_GE(mn_timeouts_.size(), 9u);
  EXPECT_THAT(std::vector<int>(mn_timeouts_.begin(), mn_timeouts_.begin() + 9),
              ElementsAre(10, 10, 10, 20, 20, 20, 40, 40, 40));
  EXPECT_TRUE(Logged("nimvex-server unknown, demote current node as backup..."));
}

TEST_F(MnWatchTest, SuccessResetsTheCountAndBackupNodesAlwaysPass) {
  SetMnProcess(true);
  MnMonitor m(d_);
  mn_ready_ = false;
  // Exactly one base interval, the earliest moment at which the first check is due.
  clock_.Advance(std::chrono::seconds(30));
  (void)m.checkNimvexMn({});
  EXPECT_EQ(m.failureCount(), 1);
  mn_ready_ = true;
  // After one failure the interval has doubled to 60 seconds, measured from the monitor's
  // creation; 90 seconds or more have passed by now, so the check is due.
  clock_.Advance(std::chrono::seconds(60));
  (void)m.checkNimvexMn({});
  EXPECT_EQ(m.failureCount(), 0);
  // An answer at the first attempt returns without a pause, so the stored time equals the present
  // one.
  EXPECT_EQ(m.lastCheckTime(), clock_.Steady());

  // The node no longer holds the VIP. Its API is silent as well, yet the count stays 0 because
  // checkLocalNode returns before probing it.
  SetLocal(false, "Running", true);
  mn_ready_ = false;
  clock_.Advance(std::chrono::seconds(30));
  (void)m.checkNimvexMn({});
  EXPECT_EQ(m.failureCount(), 0);
  EXPECT_TRUE(Logged("node does not own VIP, cannot proceed with demotion check"));
}

TEST_F(MnWatchTest, UnreadableLocalStatusCountsAsFailureAndNeverDemotesWithoutThePeer) {
  SetMnProcess(true);
  SetLocalUnreadable();
  SetPeerSilent();
  // With a limit of 1 the first failed check already reaches the peer step, which is the part
  // under test.
  d_.opts.checkRetries = 1;
  MnMonitor m(d_);
  clock_.Advance(std::chrono::seconds(30));
  (void)m.checkNimvexMn({});
  // No time-out was recorded: the check failed on reading the local status, before any probe of
  // the API.
  EXPECT_TRUE(mn_timeouts_.empty());
  EXPECT_THAT(Journal(4), Contains(HasSubstr("Local node check failed: read local HA status: ")));
  EXPECT_THAT(Journal(4), Contains(HasSubstr("Skip demotion because failed to get peer node status")));
  EXPECT_EQ(Count("restart keepalived"), 0);
}

TEST_F(MnWatchTest, StartingManagementNodePostponesTheCheck) {
  SetMnProcess(true);
  // Exit code 0 stands for grep having found a running start_node.
  runner_.On("[s]tart_node", 0, "");
  MnMonitor m(d_);
  clock_.Advance(std::chrono::seconds(30));
  (void)m.checkNimvexMn({});
  // Postponed still means failed: the check adds one to the count, although the API was never
  // asked.
  EXPECT_EQ(m.failureCount(), 1);
  EXPECT_THAT(Journal(4), Contains(HasSubstr("node is currently starting up, demotion check postponed")));
}

// A -checkRetries far above the default lets the failure count climb
// until the back-off multiplier reaches 2^30: the next check's time-out
// per attempt (the multiplier times -checkTimeout) is cut to the longest
// wait instead of overflowing.
TEST_F(MnWatchTest, HugeCheckRetriesCannotOverflowTheAttemptTimeout) {
  // High enough that the count is never reset during the rounds below.
  d_.opts.checkRetries = 1000000;
  SetMnProcess(true);
  // Checks that fail before any attempt: the management node is starting.
  runner_.On("[s]tart_node", 0, "");
  MnMonitor m(d_);
  // Intervals are cut to maxInterval, so stepping by that much makes a check due in every round.
  // The count ends at 31, one beyond the clamp at 30.
  for (int round = 0; round < 31; ++round) {
    clock_.Advance(std::chrono::seconds(d_.opts.maxInterval));
    (void)m.checkNimvexMn({});
  }
  ASSERT_EQ(m.failureCount(), 31);
  EXPECT_TRUE(mn_timeouts_.empty());

  // Exit code 1 means that grep found nothing, so the next check goes on to probe the API with the
  // multiplier at 2^30.
  runner_.On("[s]tart_node", 1, "");
  clock_.Advance(std::chrono::seconds(d_.opts.maxInterval));
  (void)m.checkNimvexMn({});
  // A single entry, because the first attempt is answered and ends the loop.
  EXPECT_THAT(mn_timeouts_, ElementsAre(kMnResponseLongestSeconds));
  EXPECT_EQ(m.failureCount(), 0);
}

TEST_F(MnWatchTest, BusyCheckLockSkips) {
  SetMnProcess(true);
  MnMonitor m(d_);
  // A check that starts another check from inside finds the lock taken.
  d_.hooks.check_mn_response = [&](int) -> Status {
    m.checkNode(std::chrono::seconds(30), 1);
    return Ok();
  };
  clock_.Advance(std::chrono::seconds(30));
  (void)m.checkNimvexMn({});
  EXPECT_TRUE(Logged("Failed to acquire lock. Another master node check is currently in progress. "
                     "Skipping this operation."));
}

TEST_F(MnWatchTest, GoneManagementNodeOnTheVipHolderDemotesFirstThenStarts) {
  SetMnProcess(false);
  MnMonitor m(d_);
  EXPECT_TRUE(m.checkNimvexMn({}));
  EXPECT_EQ(tasks_started_, 1);
  std::vector<std::string> lines = runner_.command_lines();
  // Gives the position of the first command containing the text, or -1. Since -1 would pass the
  // "less than" comparisons below, the restart's position is first asserted to be 0 or more.
  auto at = [&](const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  ASSERT_GE(at("systemctl restart keepalived"), 0);
  EXPECT_LT(at("systemctl restart keepalived"), at("nimvex-ctl start_node --timeout 1200"));
  EXPECT_LT(at("start_node"), at("nimvex-ctl start_ui"));
  // The restart ran to its end, which clears the flag and lets the second call below start another
  // one.
  EXPECT_FALSE(m.hasPending());

  // With a live start-node run asking for the process list, the start
  // carries the option.
  fs_.Put("/proc/999/cmdline", std::string("pavra2\0start-node\0--mysql_process_list\0", 40));
  fs_.Put(paths::kStartNodeProcessListMarker, "999\n");
  EXPECT_TRUE(m.checkNimvexMn({}));
  // The first start ran without the option, so only the second one matches this text.
  EXPECT_EQ(Count("start_node --timeout 1200 --mysql_process_list"), 1);
}

TEST_F(MnWatchTest, PendingRestartOrFenceStartsNothing) {
  SetMnProcess(false);
  MnMonitor m(d_);
  // The task is counted but dropped, which leaves the flag as checkNimvexMn set it before handing
  // the task over. The second round therefore returns Ok early and the count stays at 1.
  d_.hooks.start_task = [&](std::function<void()>) { ++tasks_started_; };  // never runs
  EXPECT_TRUE(m.checkNimvexMn({}));
  EXPECT_TRUE(m.hasPending());
  EXPECT_TRUE(m.checkNimvexMn({}));
  EXPECT_EQ(tasks_started_, 1);
}

TEST_F(MnWatchTest, SilentVipReloadsKeepalivedAndStartsNothing) {
  SetMnProcess(false);
  SetPing("172.20.0.2", false);
  MnMonitor m(d_);
  EXPECT_FALSE(m.checkNimvexMn({}));
  EXPECT_EQ(Count("systemctl reload keepalived"), 1);
  // The silent VIP ends the round before the restart is handed to a task.
  EXPECT_EQ(tasks_started_, 0);
  EXPECT_THAT(Journal(1), Contains("nimvex-server down, VIP unreachable!"));
}

TEST_F(MnWatchTest, LaggingReplicaWithALivePeerWaits) {
  SetMnProcess(false);
  // The last argument marks the replica as behind, while the peer answers ping from the fixture's
  // set-up; both are needed for the wait.
  SetLocal(true, "Stopped", false);
  MnMonitor m(d_);
  // Repeated rounds give the same refusal: it sets no pending flag, so the guards are tried afresh
  // each time. Once the replica has caught up, the next round starts the restart.
  for (int round = 0; round < 3; ++round) {
    Status s = m.checkNimvexMn({});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "waiting DB sychronization");
  }
  EXPECT_EQ(tasks_started_, 0);
  SetLocal(true, "Stopped", true);
  EXPECT_TRUE(m.checkNimvexMn({}));
  EXPECT_EQ(tasks_started_, 1);
}

TEST_F(MnWatchTest, DatabaseUrlNotOnTheVipStopsTheRestart) {
  SetMnProcess(false);
  // Replaces the fixture's URL with one on an address that is not the VIP.
  runner_.On("show_configuration", 0, "jdbc:mysql://172.20.0.3:3306\n");
  MnMonitor m(d_);
  Status s = m.checkNimvexMn({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "DB.url: jdbc:mysql://172.20.0.3:3306 should use virtual IP: 172.20.0.2");
  EXPECT_EQ(tasks_started_, 0);
}

TEST_F(MnWatchTest, RestartChecksTheDatabaseUrlAgainstTheDatabaseVip) {
  // A dual-stack pair whose primary family is IPv6, its database on the
  // IPv4 VIP.
  d_.opts.vip = "fd00:5ee::2";
  // With a database VIP of its own, the URL is compared with this address and not with the primary
  // VIP set above.
  d_.opts.dbVip = "172.20.0.2";
  SetPing("fd00:5ee::2", true);
  SetMnProcess(false);
  MnMonitor m(d_);
  EXPECT_TRUE(m.checkNimvexMn({}));
  EXPECT_EQ(tasks_started_, 1);
  EXPECT_EQ(Count("nimvex-ctl start_node"), 1);

  // Now the URL names the primary VIP, which is refused because the database belongs on the other
  // one. The round gets as far as this guard because the earlier restart has finished and cleared
  // its flag.
  runner_.On("show_configuration", 0, "jdbc:mysql://[fd00:5ee::2]:3306\n");
  Status s = m.checkNimvexMn({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "DB.url: jdbc:mysql://[fd00:5ee::2]:3306 should use virtual IP: 172.20.0.2");
  EXPECT_EQ(tasks_started_, 1);
}

// Pins the text form used in checkNode's interval line: leading zero units are dropped, but lower
// ones are kept, as in "2m0s" and "1h0m2s". Fractions stay on the seconds, so 90500 ms reads
// "1m30.5s", and times below a second switch to a smaller unit.
TEST(GoDurationTest, LogLineDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {std::chrono::seconds(0), "0s"},
      {std::chrono::seconds(30), "30s"},
      {std::chrono::milliseconds(90500), "1m30.5s"},
      {std::chrono::seconds(120), "2m0s"},
      {std::chrono::hours(1) + std::chrono::seconds(2), "1h0m2s"},
      {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::microseconds(2500), "2.5ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(cli::FormatDuration(c.d), c.text);
}

}  // namespace
}  // namespace nvx::hamon
