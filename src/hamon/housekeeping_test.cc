/*
 * Drives the database checks, the disk check of MnMonitor and the binary-log loop against the fake
 * runner, file system and clock of WatchTest. Each test scripts what commands answer, calls the
 * code, then counts the command lines that ran and looks for journal messages by priority. Counts
 * add up over a whole test, and a later answer for the same command replaces the earlier one. The
 * blocks inside a test therefore depend on their order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hamon/housekeeping.h"
#include "hamon/watch_test_env.h"

namespace nvx::hamon {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class HousekeepingTest : public WatchTest {
 protected:
  // Answers with the single figure that the remote pipeline would leave, newline included, so the
  // trimming is exercised as well.
  void SetPeerDisk(const std::string& figure) {
    runner_.OnCall([](const ExecRequest& r) { return IsPeer(r, "df -h /"); },
                   [figure](const ExecRequest&) { return testing::FakeRunner::Exited(0, figure + "\n"); });
  }
  void SetLocalDisk(const std::string& figure) {
    std::string report = "Filesystem Size Used Avail Use% Mounted on\n/dev/vda 9G 9G 0 " + figure + " /\n";
    // Matching the end of the line keeps this answer off the database file system's query, which
    // goes on after the slash. Peer requests are excluded because their command also contains "df
    // -h /".
    runner_.OnCall([](const ExecRequest& r) { return !IsPeer(r, "") && Line(r).ends_with("df -h /"); },
                   [report](const ExecRequest&) { return testing::FakeRunner::Exited(0, report); });
  }
  void SetDatabaseDisk(const std::string& figure) {
    // A whole df table, unlike the peer's bare figure: locally the percentage has to be picked out
    // of the report.
    std::string report =
        "Filesystem Size Used Avail Use% Mounted on\n/dev/vdb 1G 1G 0 " + figure + " /var/lib/mysql\n";
    runner_.OnCall([](const ExecRequest& r) { return !IsPeer(r, "") && Line(r).ends_with("df -h /var/lib/mysql"); },
                   [report](const ExecRequest&) { return testing::FakeRunner::Exited(0, report); });
  }
};

TEST_F(HousekeepingTest, ReplicaIsDoneOnlyWithoutDelayAndWithBothThreads) {
  SetLocal(true, "Running", true);
  EXPECT_TRUE(checkReplicaStatus());
  SetLocal(true, "Running", false);
  EXPECT_FALSE(checkReplicaStatus());
  EXPECT_THAT(Journal(4), Contains("replica still in progress"));
  // Zero delay with a stopped SQL thread: a check of the delay alone would wrongly pass here.
  runner_.On("export TERM=dumb", 0,
             "Slave_IO_Running: Yes\nSlave_SQL_Running: No\nSeconds_Behind_Master: 0\n");
  EXPECT_FALSE(*isReplicaDone());
  // An unreadable status must give false with its own message, distinct from a replica that merely
  // lags.
  SetLocalUnreadable();
  EXPECT_FALSE(checkReplicaStatus());
  EXPECT_THAT(Journal(4), Contains(HasSubstr("getting replica progress: pavra2-status: ")));
}

TEST_F(HousekeepingTest, PeerInSyncRemovesTheSingleRunMarkerOnce) {
  fs_.Put(paths::kSingleRunMarker, "1714640400\n", 0710);
  EXPECT_TRUE(checkPeerReplicationStatus(d_));
  EXPECT_FALSE(fs_.Get(paths::kSingleRunMarker));
  // The marker is already gone, so this second check succeeds without a removal or a message. That
  // is why the count below is 1 after two checks.
  EXPECT_TRUE(checkPeerReplicationStatus(d_));
  int removals = 0;
  for (const std::string& m : Journal(4)) {
    if (m == "start salve because one db is synced, so remove single run mark") ++removals;
  }
  EXPECT_EQ(removals, 1);
  // The peer is asked over SSH on the record's port, as the execution user.
  EXPECT_EQ(Count("sudo -u nimvex /usr/bin/ssh"), 2);
  EXPECT_EQ(Count("-p 22 -q -- 172.20.0.4"), 2);
  // In batch mode, with a connect time-out and keep-alive probes.
  const std::vector<std::string> ssh = {
      "sudo", "-u", "nimvex", "/usr/bin/ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5",
      "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3", "-o",
      "StrictHostKeyChecking=accept-new", "-p", "22", "-q", "--", "172.20.0.4"};
  for (const ExecRequest& r : runner_.requests()) {
    if (IsPeer(r, "")) {
      // A peer query without a time limit could block its caller for as long as the peer hangs.
      EXPECT_GT(r.timeout.count(), 0);
      // The one extra argument is the remote command. It must stay a single word, and the
      // comparison below leaves it out.
      ASSERT_EQ(r.argv.size(), ssh.size() + 1);
      EXPECT_EQ(std::vector<std::string>(r.argv.begin(), r.argv.end() - 1), ssh);
    }
  }

  // With the peer lagging the marker must survive, since its removal is tied to a synced peer.
  SetPeer(true, "Running", false);
  fs_.Put(paths::kSingleRunMarker, "1714640400\n", 0710);
  EXPECT_FALSE(checkPeerReplicationStatus(d_));
  EXPECT_TRUE(fs_.Get(paths::kSingleRunMarker));
  EXPECT_THAT(Journal(4), Contains("peer db not synced"));
}

TEST_F(HousekeepingTest, WithoutInstallRecordThePeerIsNeverAsked) {
  d_.record.reset();
  Result<HaStatus> peer = getPeerNodeStatus(d_);
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().message(), "peer SSH port unknown: install record not read");
  EXPECT_FALSE(checkPeerReplicationStatus(d_));
  // The missing port has to stop both calls before any command is run, not merely make ssh fail.
  EXPECT_EQ(Count("ssh"), 0);
}

TEST_F(HousekeepingTest, FullDiskDemotesOnlyWhenThePeerHasRoom) {
  MnMonitor m(d_);
  SetLocalDisk("43%");
  m.checkDiskSpace();
  EXPECT_THAT(Journal(4), Contains("localOut disk: 43%"));
  // At 43% there is nothing to hand over, so the peer is not even asked.
  EXPECT_EQ(Count("/usr/bin/ssh"), 0);

  // Both nodes full: a demotion would only move the trouble, so keepalived is left alone.
  SetLocalDisk("100%");
  SetPeerDisk("100%");
  m.checkDiskSpace();
  EXPECT_EQ(Count("restart keepalived"), 0);

  SetPeerDisk("40%");
  m.checkDiskSpace();
  EXPECT_EQ(Count("systemctl restart keepalived"), 1);
  EXPECT_THAT(Journal(4), Contains("remoteOut disk: 40%, demote!"));

  // Now the backup: each round's demotion fails and is logged.
  SetLocal(false, "Running", true);
  m.checkDiskSpace();
  // Still 1, the restart counted above: the failed demotion adds none.
  EXPECT_EQ(Count("systemctl restart keepalived"), 1);
  EXPECT_THAT(Journal(1), Contains("pavra2 demote failed: VIP not here, run this command in peer node"));

  // The peer's figure cannot be read: no demotion on a guess.
  SetLocal(true, "Running", true);
  // 255 is the status ssh itself exits with when the connection fails.
  runner_.OnCall([](const ExecRequest& r) { return IsPeer(r, "df -h /"); },
                 [](const ExecRequest&) { return testing::FakeRunner::Exited(255); });
  m.checkDiskSpace();
  EXPECT_EQ(Count("systemctl restart keepalived"), 1);
  EXPECT_THAT(Journal(4), Contains(HasSubstr("GetPeerDiskUsePercentage failed: ")));
}

TEST_F(HousekeepingTest, FullDatabaseFileSystemDemotesLikeAFullRoot) {
  MnMonitor m(d_);
  // The root file system stays at 43% throughout, so whatever demotion follows comes from the
  // database's one.
  SetLocalDisk("43%");
  SetDatabaseDisk("100%");
  SetPeerDisk("100%");
  m.checkDiskSpace();
  EXPECT_THAT(Journal(4), Contains("database disk [/var/lib/mysql] full"));
  EXPECT_EQ(Count("systemctl restart keepalived"), 0);

  SetPeerDisk("40%");
  m.checkDiskSpace();
  EXPECT_EQ(Count("systemctl restart keepalived"), 1);
  EXPECT_THAT(Journal(4), Contains("remoteOut disk: 40%, demote!"));
  // The peer reports the fuller of its two file systems.
  EXPECT_EQ(Count("df -h / /var/lib/mysql | awk 'NR>1 {print $5}' | sort -n | tail -n 1"), 2);

  // Unreadable, the database's file system counts as not full.
  runner_.OnCall([](const ExecRequest& r) { return !IsPeer(r, "") && Line(r).ends_with("df -h /var/lib/mysql"); },
                 [](const ExecRequest&) { return testing::FakeRunner::Exited(1, "", "df: not found\n"); });
  m.checkDiskSpace();
  EXPECT_EQ(Count("systemctl restart keepalived"), 1);
  EXPECT_THAT(Journal(4), Contains(HasSubstr("GetDatabaseDiskUsePercentage failed: ")));
}

TEST_F(HousekeepingTest, BinaryLogRotatesEveryIntervalUntilTheStop) {
  d_.opts.flushBinLogInterval = 86400;
  int runs = 0;
  runner_.OnCall([](const ExecRequest& r) { return Line(r).find("flush-binlog") != std::string::npos; },
                 [&](const ExecRequest&) {
                   // The stop is set during the third run, so that run still finishes and is
                   // logged before the loop ends.
                   if (++runs == 3) d_.stop.Set("terminated");
                   // The second run fails, and the third shows that a failure does not end the
                   // loop.
                   return testing::FakeRunner::Exited(runs == 2 ? 1 : 0, "flushed\n");
                 });
  periodicRefreshBinLog(d_);
  EXPECT_EQ(runs, 3);
  // Three runs have two waits between them: 2 x 86400 s = 48 h. The wait after the third is cut
  // short by the stop.
  EXPECT_EQ(clock_.slept(), std::chrono::hours(48));
  EXPECT_THAT(Journal(6), Contains("pavra2-mysql-flush-binlog success: flushed\n"));
  // The script's name appears twice because RefreshBinLog wraps the error with it and the loop
  // prefixes it again.
  EXPECT_THAT(Journal(4), Contains("pavra2-mysql-flush-binlog: pavra2-mysql-flush-binlog: exit status "
                                   "1, stdout: flushed\n"));
}

}  // namespace
}  // namespace nvx::hamon
