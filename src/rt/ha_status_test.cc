/*
 * Checks the status report parser on made-up reports, then the whole read with a fake command
 * runner and finally with a real shell. Small helpers build the report's sections in the script's
 * layout, and the tests join them into single-stack or dual-stack reports. The parser tests call
 * ParseHaStatusReport, which starts no command; the GetHaStatus tests install a runner through
 * ScopedSystem first, since that path runs the script and asks systemctl. Listener behaviour is
 * observed through a queue that holds two records.
 */
#include "rt/ha_status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "base/journal.h"
#include "base/paths.h"
#include "fixtures/fake_runner.h"
#include "fixtures/stand_in_runner.h"
#include "fixtures/temp_dir.h"
#include "rt/status_listeners.h"

namespace nvx {
namespace {

using testing::FakeRunner;

// One answer line as the status script prints it.
std::string Answer(const std::string& label, const std::string& answer) {
  // The label is padded to 32 columns and followed by one more blank: "Owns virtual address:" has
  // 21 characters, so 12 blanks precede its answer.
  return fmt::format("{:<32} {}\n", label, answer);
}

// Neither line starts with a known prefix or contains "MN status", so the parser passes over both.
std::string Banner() {
  return "Status report from 198.51.100.11\n"
         "================================\n";
}

// The arguments follow the script's line order, with the peer last, and not the field order of
// HaFamilyStatus, where the peer comes before gateway and VIP.
std::string FamilyLines(const std::string& owns, const std::string& self, const std::string& gw,
                        const std::string& vip, const std::string& peer) {
  return Answer("Owns virtual address:", owns) +
         Answer("Self 198.51.100.11 reachable:", self) +
         Answer("Gateway 198.51.100.1 reachable:", gw) +
         Answer("VIP 198.51.100.100 reachable:", vip) +
         Answer("Peer 198.51.100.12 reachable:", peer);
}

// Only the "MN status" line has an effect on the record; the others are there to show that similar
// lines are ignored.
std::string ServiceLines() {
  return Answer("Keepalived status:", "active") + Answer("Nimvex HA Monitor:", "active") +
         Answer("MySQL status:", "mysqld is alive") +
         "MN status: Running\n"
         "UI status: Running\n";
}

// The last line begins with "Slave_SQL_Running" but continues with "_State", so the colon in the
// parser's prefix is what keeps it out. A looser prefix would take its last word, "updates", as
// the answer and overwrite a "Yes" read earlier.
std::string SlaveLines(const std::string& io, const std::string& sql, const std::string& behind) {
  return "\nSlave Status:\n-------------\n"
         "             Slave_IO_Running: " + io + "\n"
         "            Slave_SQL_Running: " + sql + "\n"
         "                   Last_Errno: 0\n"
         "                   Last_Error: \n"
         "        Seconds_Behind_Master: " + behind + "\n"
         "                Last_IO_Errno: 0\n"
         "                Last_IO_Error: \n"
         "               Last_SQL_Errno: 0\n"
         "               Last_SQL_Error: \n"
         "      Slave_SQL_Running_State: Slave has read all relay log; waiting for more updates\n";
}

// Except for Self, these answers are the opposite of those in the first section of the dual-stack
// test, so an answer stored in the wrong family shows up.
std::string SecondFamily(const std::string& name) {
  return "\n" + name + " Status:\n-------------\n" +
         Answer("Owns virtual address:", "no") + Answer("Self fd00:5ee::11 reachable:", "yes") +
         Answer("Gateway fd00:5ee::1 reachable:", "no") +
         Answer("VIP fd00:5ee::100 reachable:", "yes") + Answer("Peer fd00:5ee::12 reachable:", "no");
}

TEST(HaStatusReportTest, SingleStackSetsTopLevelFlagsOnly) {
  // The single "no" is the third argument, the gateway, which is why GwReachable is the one
  // reachability flag expected to be false.
  std::string report = Banner() + FamilyLines("yes", "yes", "no", "yes", "yes") + ServiceLines() +
                       SlaveLines("Yes", "Yes", "0");
  HaStatus s = ParseHaStatusReport(report);
  EXPECT_TRUE(s.OwnsVip);
  EXPECT_FALSE(s.GwReachable);
  EXPECT_TRUE(s.VipReachable);
  EXPECT_TRUE(s.PeerReachable);
  // No family header was read, so the first section stays at the top level and is not copied into
  // a family.
  EXPECT_FALSE(s.IPv4.has_value());
  EXPECT_FALSE(s.IPv6.has_value());
  EXPECT_EQ(s.MnStatus, "running");
  EXPECT_TRUE(s.SlaveIoRunning);
  EXPECT_TRUE(s.SlaveSqlRunning);
  EXPECT_EQ(s.DbSyncTime, 0);
  EXPECT_EQ(s.DbStatus, "");  // the pure parser asks no service
  EXPECT_TRUE(s.Ok());
}

TEST(HaStatusReportTest, DualStackFillsTheMissingFamilyFromTheFirstSection) {
  std::string first = Banner() + FamilyLines("yes", "yes", "yes", "no", "yes");
  HaFamilyStatus primary{.OwnsVip = true, .SelfReachable = true, .PeerReachable = true,
                         .GwReachable = true, .VipReachable = false};
  HaFamilyStatus second{.OwnsVip = false, .SelfReachable = true, .PeerReachable = false,
                        .GwReachable = false, .VipReachable = true};

  HaStatus v6_second = ParseHaStatusReport(first + SecondFamily("IPv6") + ServiceLines());
  ASSERT_TRUE(v6_second.IPv4 && v6_second.IPv6);
  EXPECT_EQ(*v6_second.IPv4, primary);
  EXPECT_EQ(*v6_second.IPv6, second);
  // The top level is the first section's, not the second's.
  EXPECT_TRUE(v6_second.OwnsVip);
  EXPECT_TRUE(v6_second.PeerReachable);
  EXPECT_TRUE(v6_second.GwReachable);
  EXPECT_FALSE(v6_second.VipReachable);

  // With the headers swapped the same first section has to land in IPv6, which shows that the
  // missing family is worked out and not assumed to be IPv4.
  HaStatus v4_second = ParseHaStatusReport(first + SecondFamily("IPv4"));
  ASSERT_TRUE(v4_second.IPv4 && v4_second.IPv6);
  EXPECT_EQ(*v4_second.IPv6, primary);
  EXPECT_EQ(*v4_second.IPv4, second);
}

TEST(HaStatusReportTest, AnswersCountOnlyInTheirExactForm) {
  struct Case {
    const char* name;
    std::string report;
    bool HaStatus::*flag;
  };
  // Each answer is close to the accepted word but not equal to it. In the coloured case the escape
  // bytes are part of the last word, so it does not compare equal to "yes"; this is why the script
  // is run with TERM=dumb.
  const Case cases[] = {
      {"coloured yes", Answer("Peer 10.0.0.2 reachable:", "\x1b[92myes\x1b[0m"),
       &HaStatus::PeerReachable},
      {"capital Yes for reachability", Answer("VIP 10.0.0.9 reachable:", "Yes"),
       &HaStatus::VipReachable},
      {"n/a", Answer("Gateway  reachable:", "n/a"), &HaStatus::GwReachable},
      {"lower-case yes for a replica thread", "Slave_SQL_Running: yes\n",
       &HaStatus::SlaveSqlRunning},
      {"Connecting", "Slave_IO_Running: Connecting\n", &HaStatus::SlaveIoRunning},
  };
  for (const Case& c : cases) {
    // The flags start out false, so each case shows that its line did not set the flag.
    HaStatus s = ParseHaStatusReport(c.report);
    EXPECT_FALSE(s.*c.flag) << c.name;
  }
}

TEST(HaStatusReportTest, LinesWithoutAnAnswerWordAreTakenAndChangeNothing) {
  // The second line consists of the label alone. Were it applied as an answer other than "yes", it
  // would turn the flag back to false.
  HaStatus s = ParseHaStatusReport(Answer("Peer 10.0.0.2 reachable:", "yes") + "Peer\n");
  EXPECT_TRUE(s.PeerReachable);

  // "reachable:" is its last word: taken by the Self rule, answer not yes.
  s = ParseHaStatusReport("IPv6 Status:\nSelf fd00::1 reachable:\n");
  ASSERT_TRUE(s.IPv6);
  EXPECT_FALSE(s.IPv6->SelfReachable);
}

TEST(HaStatusReportTest, ManagementNodeState) {
  struct Case {
    std::string report;
    std::string want;
  };
  // "starting" contains neither the running nor the stopped word, so it falls to "unknown", while
  // a report without an "MN status" line leaves the text empty.
  const Case cases[] = {
      {"MN status: Running\n", "running"},
      {"MN status: Stopped\n", "stopped"},
      {"MN status: starting\n", "unknown"},
      {"MN status: Running\nMN status: stopped\n", "stopped"},  // the last one counts
      {"UI status: Running\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHaStatusReport(c.report).MnStatus, c.want) << c.report;
}

TEST(HaStatusReportTest, DelayThatIsNotANumberStaysUnknownAndIsLogged) {
  // The capture has to exist before the parse, as the warning is written while the line is being
  // read.
  ScopedJournalCapture journal;
  HaStatus s = ParseHaStatusReport(SlaveLines("No", "Yes", "NULL"));
  EXPECT_EQ(s.DbSyncTime, kUnknownDbSyncTime);
  // Exactly one entry: the stopped IO thread and the error lines around the delay write none.
  ASSERT_EQ(journal.entries().size(), 1u);
  EXPECT_EQ(journal.entries()[0].priority, kJournalWarning);
  EXPECT_EQ(journal.entries()[0].message, "Seconds_Behind_Master: NULL");

  EXPECT_EQ(ParseHaStatusReport("Seconds_Behind_Master: 42\n").DbSyncTime, 42);
  EXPECT_EQ(ParseHaStatusReport("").DbSyncTime, kUnknownDbSyncTime);
}

TEST(HaStatusReportTest, OverlongLinesAreSkipped) {
  // The line ends in "yes", so it would set the flag if it were parsed; a false flag therefore
  // means it was dropped. The short line after it shows that reading goes on.
  std::string report = "Peer 10.0.0.2 reachable: " + std::string(70 * 1024, 'x') + " yes\n" +
                       "Slave_IO_Running: Yes\n";
  HaStatus s = ParseHaStatusReport(report);
  EXPECT_FALSE(s.PeerReachable);
  EXPECT_TRUE(s.SlaveIoRunning);
}

TEST(HaStatusTest, OkNeedsPeerVipBothThreadsAndNoDelay) {
  HaStatus good;
  good.PeerReachable = good.VipReachable = good.SlaveIoRunning = good.SlaveSqlRunning = true;
  good.DbSyncTime = 0;
  EXPECT_TRUE(good.Ok());
  // Each round clears one flag in a fresh copy, so a failure points to that flag alone.
  for (bool HaStatus::*flag : {&HaStatus::PeerReachable, &HaStatus::VipReachable,
                               &HaStatus::SlaveIoRunning, &HaStatus::SlaveSqlRunning}) {
    HaStatus s = good;
    s.*flag = false;
    EXPECT_FALSE(s.Ok());
  }
  HaStatus behind = good;
  // One second is enough to fail, as the delay must be exactly zero.
  behind.DbSyncTime = 1;
  EXPECT_FALSE(behind.Ok());
  EXPECT_FALSE(HaStatus{}.Ok());
}

TEST(HaStatusTest, JsonKeys) {
  HaStatus s;
  s.OwnsVip = true;
  s.DbStatus = "active";
  s.MnStatus = "running";
  s.SlaveSqlRunning = true;
  // Comparing the whole dump pins the order of the keys as well as their names, and shows that
  // absent families produce no key.
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"ownsVip":true,"peerReachable":false,"gwReachable":false,"vipReachable":false,)"
            R"("dbStatus":"active","mnStatus":"running","timeToSyncDB":2147483647,)"
            R"("slaveIoRunning":false,"slaveSqlRuning":true})");

  s.IPv6 = HaFamilyStatus{.OwnsVip = false, .SelfReachable = true};
  std::string dumped = nlohmann::ordered_json(s).dump();
  // The searched text runs from the top-level "vipReachable" to "dbStatus", which fixes the place
  // of the family object between them.
  EXPECT_NE(dumped.find(R"("vipReachable":false,"ipv6":{"ownsVip":false,"selfReachable":true,)"
                        R"("peerReachable":false,"gwReachable":false,"vipReachable":false},)"
                        R"("dbStatus")"),
            std::string::npos)
      << dumped;
  EXPECT_EQ(dumped.find("ipv4"), std::string::npos);
}

// Sets up a fake runner that answers with a healthy single-stack report and a stopped database
// service. A test that needs another report calls On again with the same name, and the new answer
// replaces this one.
class GetHaStatusTest : public ::testing::Test {
 protected:
  GetHaStatusTest() {
    runner_.On("pavra2-status", 0,
               FamilyLines("no", "yes", "yes", "yes", "yes") + SlaveLines("Yes", "Yes", "0"));
    runner_.On("is-active", 3, "inactive\n");
  }
  // The listeners are registered outside the fixture, so the queue is taken off here to keep it
  // from receiving statuses of later tests. Tests that never added it pass through here too.
  ~GetHaStatusTest() override { RemoveStatusListener(queue_); }

  FakeRunner runner_;
  // Declared after runner_, whose address it holds, and therefore destroyed before it.
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
  std::shared_ptr<StatusQueue> queue_ = std::make_shared<StatusQueue>(2);
};

TEST_F(GetHaStatusTest, RunsTheScriptWithoutColoursAndAsksTheLocalDatabaseService) {
  Result<HaStatus> s = GetHaStatus();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->Ok());
  // Exit status 3 from systemctl does not fail the read, and Ok above is true because it does not
  // look at DbStatus.
  EXPECT_EQ(s->DbStatus, "inactive");

  std::vector<ExecRequest> requests = runner_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(testing::CommandLine(requests[0]),
            "sudo bash -c export TERM=dumb && /usr/local/pavra2/bin/pavra2-status");
  // Directly: no sudo, no shell.
  EXPECT_EQ(requests[1].argv, (std::vector<std::string>{"systemctl", "is-active", "mariadb"}));
}

TEST_F(GetHaStatusTest, ScriptFailure) {
  runner_.On("pavra2-status", 1, "sudo: a terminal is required\n");
  Result<HaStatus> s = GetHaStatus();
  ASSERT_FALSE(s);
  // The message carries the exit status; the text the script printed is not part of it.
  EXPECT_EQ(s.error().message(), "pavra2-status: exit status 1");
}

TEST_F(GetHaStatusTest, ListenersGetEveryStatusUntilTheirQueueIsFull) {
  AddStatusListener(queue_);
  // The delays 1, 2 and 3 serve as marks that tell the three records apart when they are taken
  // from the queue.
  runner_.On("pavra2-status", 0, "Seconds_Behind_Master: 1\n");
  ASSERT_TRUE(GetHaStatus());
  runner_.On("pavra2-status", 0, "Seconds_Behind_Master: 2\n");
  ASSERT_TRUE(GetHaStatus());
  runner_.On("pavra2-status", 0, "Seconds_Behind_Master: 3\n");
  ASSERT_TRUE(GetHaStatus());  // dropped: the queue holds two

  // A full queue keeps its older records and loses the new one, so 1 and 2 come out, in that
  // order.
  EXPECT_EQ(queue_->size(), 2u);
  EXPECT_EQ(queue_->TryTake()->DbSyncTime, 1);
  EXPECT_EQ(queue_->TryTake()->DbSyncTime, 2);
  EXPECT_FALSE(queue_->TryTake());

  // A failed read offers nothing.
  runner_.On("pavra2-status", 1, "");
  // The queue was emptied just before, so a size of zero means nothing was offered and not that a
  // record was dropped for lack of room.
  ASSERT_FALSE(GetHaStatus());
  EXPECT_EQ(queue_->size(), 0u);
}

}  // namespace
}  // namespace nvx

namespace nvx {
namespace {

// A status script stuck on a wedged database, run by a real shell: the
// read gives up at its limit and ends the script with what it started.
TEST(GetHaStatusLimitTest, HungScriptIsEndedAtTheLimit) {
  testing::StandInRunner runner;
  ScopedSystem system{{&runner, nullptr, nullptr, nullptr}};
  runner.Redirect(paths::kHaStatusScript, "pavra2-status");
  testing::TempDir dir;
  std::string child_pid = dir.path() + "/child";
  // The script prints one valid answer, starts a long sleep, saves its process id and waits. The
  // early answer shows that partial output of a timed-out run is not returned as a status.
  runner.AddProgram("pavra2-status", "echo 'Owns virtual address:           yes'\n"
                                     "sleep 300 &\necho $! > " + child_pid + "\nwait\n");

  auto start = std::chrono::steady_clock::now();
  Result<HaStatus> s = GetHaStatus(std::chrono::milliseconds(500));
  auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(s);
  // rfind with position 0 tests for a prefix, so the message may carry further text after the
  // limit.
  EXPECT_EQ(s.error().message().rfind("pavra2-status: timed out after 500ms", 0), 0u)
      << s.error().message();
  // Far above the 500 ms limit to allow for a slow machine, yet far below the 300 seconds of the
  // sleep.
  EXPECT_LT(took, std::chrono::seconds(30));
  // The script's own child is gone too.
  std::ifstream in(child_pid);
  pid_t pid = 0;
  // Reading the id also proves that the script got as far as starting its child; otherwise the
  // check below would mean nothing.
  ASSERT_TRUE(in >> pid);
  // Signal 0 delivers nothing and only asks whether the process exists. An ended process can
  // remain visible until it is reaped, so this waits up to 50 times 100 ms, about 5 seconds.
  for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i) ::usleep(100 * 1000);
  EXPECT_NE(::kill(pid, 0), 0) << "sleep " << pid << " still runs";
}

}  // namespace
}  // namespace nvx
