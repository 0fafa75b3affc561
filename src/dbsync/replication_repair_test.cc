/*
 * Drives the trigger check and both repairs without a database, by answering the commands they
 * start from a fake runner and their wait from a fake clock. The fixture keeps two sets of status
 * fields and a flag that the repair statement flips, so a status read before the statement and one
 * after it can differ. Tests change those fields or the runner's answers, call a repair, and judge
 * it by its result, the recorded command lines and the time slept. Recorded commands and slept
 * time add up over several calls within one test.
 */
#include "dbsync/replication_repair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system.h"
#include "dbsync/status_listings_for_test.h"
#include "fixtures/fake_clock.h"
#include "fixtures/fake_runner.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeRunner;
using testing::Listing;
using testing::MasterAt;

// An IPv6 address needs brackets to keep its colons apart from the port; ssh is expected to get
// the bare address and the port separately.
constexpr char kPeer[] = "[fd00::12]:22";
// These three are fragments looked for anywhere in a command line. The local script call is
// unquoted and the one sent to the peer has each word quoted, so neither fragment matches the
// other's command.
constexpr char kLocalSlave[] = "bash /usr/local/pavra2/bin/pavra2-mysql slave";
constexpr char kPeerMaster[] = "'/usr/local/pavra2/bin/pavra2-mysql' 'master'";
constexpr char kStatement[] = "CHANGE MASTER TO";

TEST(MatchTriggerErrnoTest, ComparesEachTriggerWithItsField) {
  MysqlSlaveStatus s;
  // Only the I/O field holds an error, so trigger 1594 must fail even though the slave is broken.
  s.Last_IO_Errno = 1236;
  s.Last_Errno = 0;
  struct Case {
    int trigger;
    const MysqlSlaveStatus* status;
    bool matches;
    std::string reason;
  } cases[] = {
      {1236, &s, true, ""},
      {1594, &s, false, "trigger=1594 but Last_Errno=0"},
      {1062, &s, false, "unsupported trigger errno: 1062"},
      {1236, nullptr, false, "slave status is nil"},
  };
  for (const Case& c : cases) {
    TriggerMatch m = matchTriggerErrno(c.trigger, c.status);
    EXPECT_EQ(m.matches, c.matches) << c.trigger;
    EXPECT_EQ(m.reason, c.reason) << c.trigger;
  }
  // 1594 is read from Last_Errno, never from the I/O field.
  MysqlSlaveStatus relay;
  relay.Last_Errno = 1594;
  relay.Last_IO_Errno = 0;
  EXPECT_TRUE(matchTriggerErrno(1594, &relay).matches);
  EXPECT_EQ(matchTriggerErrno(1236, &relay).reason, "trigger=1236 but Last_IO_Errno=0");
}

// The slave breaks with an error at coordinates; once the repair's
// statement ran, the status shows what `after` says.
class RepairTest : public ::testing::Test {

 public:
  // The defaults describe a slave that the 1236 repair can mend: it asks for 900, has executed up
  // to 500, and the peer's log ends at 500 in the same file.
  RepairTest() {
    runner_.On("@@log_slave_updates", 0, "0\n");
    // The fields are looked up when the command runs, not when it is registered, so a test can
    // still change before_ and after_ after construction.
    runner_.OnCall([](const ExecRequest& r) { return testing::CommandLine(r).find(kLocalSlave) != std::string::npos; },
                   [this](const ExecRequest&) { return FakeRunner::Exited(0, Listing(repaired_ ? after_ : before_)); });
    runner_.OnCall([](const ExecRequest& r) { return testing::CommandLine(r).find(kStatement) != std::string::npos; },
                   [this](const ExecRequest&) {
                     // Set whatever the exit status is, so even after a failing statement a status
                     // read would show after_.
                     repaired_ = true;
                     return FakeRunner::Exited(statement_exit_);
                   });
    runner_.On(kPeerMaster, 0, MasterAt("mysql-bin.000007", 500));
    before_ = {{"Master_Log_File", "mysql-bin.000007"}, {"Read_Master_Log_Pos", "900"},
               {"Relay_Master_Log_File", "mysql-bin.000007"}, {"Exec_Master_Log_Pos", "500"},
               {"Slave_IO_Running", "No"}, {"Slave_SQL_Running", "Yes"}, {"Last_IO_Errno", "1236"}};
    after_ = {{"Slave_IO_Running", "Yes"}, {"Slave_SQL_Running", "Yes"}};
  }

  std::vector<std::string> Statements() {
    std::vector<std::string> out;
    for (const std::string& l : runner_.command_lines()) {
      if (l.find(kStatement) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::map<std::string, std::string> before_, after_;
  bool repaired_ = false;
  int statement_exit_ = 0;
  testing::FakeClock clock_;
  FakeRunner runner_;
  // Declared last so that the runner and the clock exist before it points to them and are still
  // there when it is destroyed.
  ScopedSystem system_{{&runner_, nullptr, &clock_, nullptr}};
};

TEST_F(RepairTest, Repair1236StartsAtThePeersPositionAndWaitsBeforeChecking) {
  EXPECT_TRUE(tryRepair1236("nimvex_ha", "pw", kPeer));
  std::vector<std::string> statements = Statements();
  ASSERT_EQ(statements.size(), 1u);
  // The '\'' sequences are how a single quote is written inside a single-quoted shell argument;
  // mysql itself sees plain quotes around the file name.
  EXPECT_THAT(statements[0],
              HasSubstr("-u 'nimvex_ha' -e 'stop slave; reset slave; CHANGE MASTER TO "
                        "MASTER_LOG_FILE='\\''mysql-bin.000007'\\'', MASTER_LOG_POS=500; start slave;'"));
  // Other users of the machine can list command lines, so the password must not appear in one.
  EXPECT_THAT(statements[0], Not(HasSubstr("pw")));
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(2));
  // The status is read again after the wait.
  EXPECT_THAT(runner_.command_lines().back(), HasSubstr(kLocalSlave));
  // The peer is read at the address given, brackets and port.
  bool peer_read = false;
  // The loop alone would pass if the peer had never been asked, hence the flag.
  for (const std::string& l : runner_.command_lines()) {
    if (l.find(kPeerMaster) != std::string::npos) {
      peer_read = true;
      EXPECT_THAT(l, HasSubstr("-p 22 -q -tt fd00::12 sudo"));
    }
  }
  EXPECT_TRUE(peer_read);
}

TEST_F(RepairTest, Repair1236RunsNoStatementWhenItDoesNotApply) {
  struct Case {
    std::string name;
    // The test body belongs to a class derived from the fixture and could not reach protected
    // members through a RepairTest&, so the fixture's members are public.
    std::function<void(RepairTest&)> change;
  } cases[] = {
      {"log_slave_updates on", [](RepairTest& t) { t.runner_.On("@@log_slave_updates", 0, "ON\n"); }},
      {"log_slave_updates unreadable", [](RepairTest& t) { t.runner_.On("@@log_slave_updates", 1, ""); }},
      {"peer one event further", [](RepairTest& t) { t.runner_.On(kPeerMaster, 0, MasterAt("mysql-bin.000007", 531)); }},
      {"peer in the next file", [](RepairTest& t) { t.runner_.On(kPeerMaster, 0, MasterAt("mysql-bin.000008", 500)); }},
      {"peer unreadable", [](RepairTest& t) { t.runner_.On(kPeerMaster, 255, ""); }},
      {"peer file empty", [](RepairTest& t) { t.runner_.On(kPeerMaster, 0, Listing({{"Position", "500"}})); }},
      {"other I/O error", [](RepairTest& t) { t.before_["Last_IO_Errno"] = "2003"; }},
      {"nothing executed", [](RepairTest& t) { t.before_["Exec_Master_Log_Pos"] = "0"; }},
      {"no executed file", [](RepairTest& t) { t.before_.erase("Relay_Master_Log_File"); }},
  };
  for (const Case& c : cases) {
    RepairTest& t = *this;
    // Each round starts again from a state in which the repair would apply, so the single change
    // is what causes the refusal. This counts on a later On for the same text overriding the
    // earlier one.
    runner_.On("@@log_slave_updates", 0, "0\n");
    runner_.On(kPeerMaster, 0, MasterAt("mysql-bin.000007", 500));
    before_ = {{"Relay_Master_Log_File", "mysql-bin.000007"}, {"Exec_Master_Log_Pos", "500"}, {"Last_IO_Errno", "1236"}};
    c.change(t);
    EXPECT_FALSE(tryRepair1236("nimvex_ha", "pw", kPeer)) << c.name;
    EXPECT_TRUE(Statements().empty()) << c.name;
    // The wait comes only after a statement that succeeded, so a total still at zero confirms that
    // no case got that far.
    EXPECT_EQ(clock_.slept(), std::chrono::seconds(0)) << c.name;
  }
}

TEST_F(RepairTest, ARepairThatRanButDoesNotRunTheSlaveAnswersNo) {
  after_["Slave_SQL_Running"] = "No";
  EXPECT_FALSE(tryRepair1236("nimvex_ha", "pw", kPeer));
  EXPECT_EQ(Statements().size(), 1u);

  // Brings back the status with error 1236. Without this the repair would refuse at its first look
  // at the slave, and the check would pass without testing the restart.
  repaired_ = false;
  after_ = {{"Slave_IO_Running", "Connecting"}, {"Slave_SQL_Running", "Yes"}};
  EXPECT_FALSE(tryRepair1236("nimvex_ha", "pw", kPeer));

  // A failing statement: no wait, no verdict from a status read.
  repaired_ = false;
  // The status would look healthy after the statement, so only the failed exit status can account
  // for the answer.
  after_ = {{"Slave_IO_Running", "Yes"}, {"Slave_SQL_Running", "Yes"}};
  statement_exit_ = 1;
  // The two runs above have already slept 2 s each, so the total is compared with its value here
  // rather than with zero.
  std::chrono::nanoseconds slept = clock_.slept();
  EXPECT_FALSE(tryRepair1236("nimvex_ha", "pw", kPeer));
  EXPECT_EQ(clock_.slept(), slept);
}

TEST_F(RepairTest, Repair1594RereadsFromTheLastExecutedEvent) {
  // The two threads are in different files, so a repair that used the read coordinates would ask
  // for 7000 in file 9 and fail the check below.
  before_ = {{"Master_Log_File", "mysql-bin.000009"}, {"Read_Master_Log_Pos", "7000"},
             {"Relay_Master_Log_File", "mysql-bin.000008"}, {"Exec_Master_Log_Pos", "1234"},
             {"Last_Errno", "1594"}, {"Last_SQL_Errno", "1594"}};
  EXPECT_TRUE(tryRepair1594("nimvex_ha", "pw"));
  std::vector<std::string> statements = Statements();
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_THAT(statements[0], HasSubstr("MASTER_LOG_FILE='\\''mysql-bin.000008'\\'', MASTER_LOG_POS=1234;"));
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(2));
  // The peer is none of its business.
  for (const std::string& l : runner_.command_lines()) EXPECT_THAT(l, Not(HasSubstr(kPeerMaster)));
}

TEST_F(RepairTest, Repair1594RunsNoStatementWhenItDoesNotApply) {
  // Each set replaces before_ entirely and breaks one of the repair's conditions: the error
  // number, a position above zero, or a file name.
  for (auto [name, fields] : std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
           {"other error", {{"Relay_Master_Log_File", "mysql-bin.000008"}, {"Exec_Master_Log_Pos", "1234"}, {"Last_Errno", "1062"}}},
           {"nothing executed", {{"Relay_Master_Log_File", "mysql-bin.000008"}, {"Exec_Master_Log_Pos", "0"}, {"Last_Errno", "1594"}}},
           {"no executed file", {{"Exec_Master_Log_Pos", "1234"}, {"Last_Errno", "1594"}}}}) {
    before_ = fields;
    EXPECT_FALSE(tryRepair1594("nimvex_ha", "pw")) << name;
  }
  // Now the status command itself fails, so there are no fields to judge by.
  runner_.On(kLocalSlave, 1, "");
  EXPECT_FALSE(tryRepair1594("nimvex_ha", "pw"));
  // One check at the end covers all the calls above, because the runner keeps every command line.
  EXPECT_TRUE(Statements().empty());
}

}  // namespace
}  // namespace nvx
