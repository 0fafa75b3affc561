// Reading the replica's state, judging it, and waiting for it.
#include "install/slave_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system.h"
#include "fixtures/fake_clock.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeClock;
using testing::FakeRunner;
using testing::FakeSshClient;

// Shared by the parser test and the tests that read the status locally and over SSH. It has
// right-aligned keys, an empty Last_IO_Error, error text with nested quotes, and keys no test here
// looks at, such as Master_Host.
constexpr char kListing[] = R"(*************************** 1. row ***************************
                Slave_IO_State: Waiting for master to send event
                   Master_Host: fd00::1
               Master_Log_File: mysql-bin.000002
              Slave_IO_Running: Yes
             Slave_SQL_Running: No
                    Last_Errno: 1062
                    Last_Error: Error 'Duplicate entry '1' for key 'PRIMARY'' on query
                 Last_IO_Error:
                Last_SQL_Error: Error 'Duplicate entry '1' for key 'PRIMARY'' on query
)";

TEST(ParseSlaveStatusTest, ReadsTheSixFieldsAndLeavesMissingOnesEmpty) {
  SlaveStatus s = parseSlaveStatus(kListing);
  EXPECT_EQ(s.IoRunning, "Yes");
  EXPECT_EQ(s.SqlRunning, "No");
  EXPECT_EQ(s.LastErrno, "1062");
  EXPECT_EQ(s.LastError, "Error 'Duplicate entry '1' for key 'PRIMARY'' on query");
  // The key is in the listing with nothing after its colon, so an empty field can mean a blank
  // value as well as a missing key.
  EXPECT_EQ(s.LastIoError, "");
  EXPECT_EQ(s.LastSqlError, s.LastError);

  // Parsing returns a plain SlaveStatus, not a Result, so text without a known key gives empty
  // fields instead of an error.
  SlaveStatus none = parseSlaveStatus("");
  EXPECT_EQ(none.IoRunning, "");
  EXPECT_EQ(none.SqlRunning, "");
  // Keys are exact: other spellings are not read.
  EXPECT_EQ(parseSlaveStatus("slave_io_running: Yes\nSlave_IO_Running : No").IoRunning, "No");
}

// Initialisers run IoRunning, SqlRunning, LastErrno, LastError, LastIoError, LastSqlError. With
// both threads at No, a recorded error (1062 against 0 here) separates a failure from a plain
// stop. An IO thread still at Yes keeps 1062 from counting as failed. While Connecting, the IO
// error text decides: "Access denied" fails, "Can't connect" does not.
TEST(SlaveStatusTest, FailedOnlyWhenStoppedWithAnErrorOrRefusedByTheMaster) {
  struct Case {
    SlaveStatus s;
    bool failed;
  } cases[] = {
      {{"No", "No", "1062", "dup", "", ""}, true},
      {{"No", "No", "0", "", "", ""}, false},
      {{"Yes", "No", "1062", "dup", "", ""}, false},
      {{"Connecting", "Yes", "0", "", "error connecting: Access denied for user", ""}, true},
      {{"Connecting", "Yes", "0", "", "error connecting: Can't connect", ""}, false},
      {{"Yes", "Yes", "0", "", "", ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.s.Failed(), c.failed) << c.s.String();
  }
}

// Labels are padded to 17 characters, the length of Slave_SQL_Running, so Last_Errno gets seven
// leading spaces. The text opens with a newline and ends without one.
TEST(SlaveStatusTest, StringShowsTheFieldsRightAligned) {
  SlaveStatus s{"Yes", "No", "1062", "dup", "io", "sql"};
  EXPECT_EQ(s.String(),
            "\n Slave_IO_Running: Yes\nSlave_SQL_Running: No\n    Last_IO_Error: io\n"
            "   Last_SQL_Error: sql\n       Last_Error: dup\n       Last_Errno: 1062");
}

class WaitSlaveStatusTest : public ::testing::Test {
 protected:
  // In seconds; at one read per 500 ms this allows six reads.
  WaitSlaveStatusTest() { args_.syncTimeout = 3; }
  // Runs waitSlaveStatus on scripted answers, one per read, and keeps its stderr output in shown_.
  // calls_ is not reset, so it adds up when a test calls Wait twice.
  Status Wait(std::vector<Result<SlaveStatus>> answers) {
    auto getter = [&]() -> Result<SlaveStatus> {
      ++calls_;
      if (answers.empty()) return Fail(Error("no answer"));
      Result<SlaveStatus> next = answers.front();
      // The last answer is kept and repeated, so a one-element list plays a state that does not
      // change.
      if (answers.size() > 1) answers.erase(answers.begin());
      return next;
    };
    ::testing::internal::CaptureStderr();
    Status st = waitSlaveStatus(args_, getter);
    shown_ = ::testing::internal::GetCapturedStderr();
    return st;
  }

  // Declared before scope_, which takes its address: members are destroyed in reverse order, so
  // the clock outlives the scope.
  FakeClock clock_;
  ScopedSystem scope_{System{nullptr, nullptr, &clock_, nullptr}};
  InstallArgs args_;
  int calls_ = 0;
  std::string shown_;
};

const SlaveStatus kRunning{"Yes", "Yes", "0", "", "", ""};
const SlaveStatus kConnecting{"Connecting", "Yes", "0", "", "", ""};
const SlaveStatus kBroken{"No", "No", "1062", "dup", "", "dup"};

// A failed read neither ends the wait nor prints a status: of three reads, two show on stderr. The
// sleep is 3 x 500 = 1500 ms, so the successful read has its pause too.
TEST_F(WaitSlaveStatusTest, SucceedsOnceBothThreadsRun) {
  ASSERT_TRUE(Wait({kConnecting, Fail(Error("busy")), kRunning}));
  EXPECT_EQ(calls_, 3);
  EXPECT_EQ(clock_.slept(), std::chrono::milliseconds(1500));
  EXPECT_EQ(shown_, "\n" + kConnecting.String() + "\n\n" + kRunning.String() + "\n");
}

TEST_F(WaitSlaveStatusTest, GivesUpAfterTwicePollsOfTheTimeout) {
  Status st = Wait({kConnecting});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Slave status not ready within 3 seconds");
  EXPECT_EQ(calls_, 6);
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(3));
}

// The second answer repeats up to the sixth read, so the error is still current when time runs out
// and is appended to the message.
TEST_F(WaitSlaveStatusTest, NamesTheErrorOnlyWhenTheLastReadFailed) {
  Status st = Wait({kConnecting, Fail(Error("show remote slave status error: exit status 1"))});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Slave status not ready within 3 seconds, error was: show remote slave status "
            "error: exit status 1");
  // In the reverse order a later good read clears "boom", and the message goes without a cause.
  st = Wait({Fail(Error("boom")), kConnecting});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Slave status not ready within 3 seconds");
}

// kBroken is the second answer, so two reads end the wait and kRunning is not reached, although
// 600 seconds would allow 1200 reads. The message is the same as for a timeout.
TEST_F(WaitSlaveStatusTest, FailedStatusStopsTheWaitAtOnce) {
  args_.syncTimeout = 600;
  Status st = Wait({kConnecting, kBroken, kRunning});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Slave status not ready within 600 seconds");
  EXPECT_EQ(calls_, 2);
}

TEST(GetSlaveStatusTest, LocalAndRemoteReadTheListingAsRoot) {
  FakeRunner runner;
  runner.On("mysql", 0, kListing);
  ScopedSystem scope(System{&runner, nullptr, nullptr, nullptr});
  FakeSshClient client;
  client.On("mysql", FakeSshClient::Exited(0, kListing));
  InstallArgs args;
  args.DbRootPass = "rootpw";

  Result<SlaveStatus> local = getLocalSlaveStatus(args);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->LastErrno, "1062");
  // Locally the password travels in the environment and stdin holds just the statement.
  EXPECT_EQ(runner.requests()[0].stdin_data, "SHOW SLAVE STATUS \\G");
  EXPECT_EQ(runner.requests()[0].env.at("MYSQL_PASS"), "rootpw");

  Result<SlaveStatus> remote = getRemoteSlaveStatus(args, client);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->SqlRunning, "No");
  // Over SSH the password is the first line of stdin and the statement follows it, so the order
  // matters to whatever reads them.
  EXPECT_EQ(client.calls()[0].input, "rootpw\nSHOW SLAVE STATUS \\G");
}

// The local message takes its detail from the runner's output, with the trailing newline dropped;
// the remote one takes it from stderr, as stdout is empty here.
TEST(GetSlaveStatusTest, ErrorsNameTheSide) {
  FakeRunner runner;
  runner.On("mysql", 1, "ERROR 2002 (HY000): Can't connect\n");
  ScopedSystem scope(System{&runner, nullptr, nullptr, nullptr});
  FakeSshClient client;
  client.On("mysql", FakeSshClient::Exited(1, "", "ERROR 1045 (28000): Access denied"));
  InstallArgs args;

  Result<SlaveStatus> local = getLocalSlaveStatus(args);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(),
            "show local slave status error: exit status 1: ERROR 2002 (HY000): Can't connect");
  Result<SlaveStatus> remote = getRemoteSlaveStatus(args, client);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(),
            "show remote slave status error: exit status 1: ERROR 1045 (28000): Access denied");
}

constexpr char kPeerMaster[] = R"(*************************** 1. row ***************************
            File: mysql-bin.000003
        Position: 1234
    Binlog_Do_DB:
)";

class WaitLocalStatusTest : public ::testing::Test {
 protected:
  WaitLocalStatusTest() {
    args_.DbRootPass = "rootpw";
    // The quote in the password makes the SQL escaping visible: rep'pw must become rep\'pw inside
    // the statement.
    args_.repUser = BasicCredential{"nimvex_slave", "rep'pw"};
    args_.dbPeerIp = "fd00::2";
  }
  FakeRunner runner_;
  ScopedSystem scope_{System{&runner_, nullptr, nullptr, nullptr}};
  FakeSshClient client_;
  InstallArgs args_;
};

TEST_F(WaitLocalStatusTest, PointsTheLocalReplicaAtThePeersPosition) {
  client_.On("mysql", FakeSshClient::Exited(0, kPeerMaster));
  ::testing::internal::CaptureStdout();
  Status st = waitLocalStatus(args_, client_);
  std::string shown = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(shown, std::string("\n") + kPeerMaster + "\n");
  EXPECT_EQ(client_.calls()[0].input, "rootpw\nSHOW MASTER STATUS \\G");
  std::vector<ExecRequest> requests = runner_.requests();
  // Stopping, repointing, starting and showing the replica go to mysql as one stdin script, so a
  // single request is expected. File and Position of the peer's listing become MASTER_LOG_FILE and
  // MASTER_LOG_POS.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].stdin_data,
            "STOP SLAVE; CHANGE MASTER TO MASTER_HOST='fd00::2', MASTER_USER='nimvex_slave', "
            "MASTER_PASSWORD='rep\\'pw', MASTER_LOG_FILE='mysql-bin.000003',MASTER_LOG_POS=1234,"
            "MASTER_CONNECT_RETRY=10;\nSTART SLAVE;\nSHOW SLAVE STATUS \\G");
  EXPECT_THAT(testing::CommandLine(requests[0]), Not(HasSubstr("rep'pw")));
}

// Walks the steps in order: reading the peer, parsing its listing, then changing the local
// replica. Each new On("mysql") reply replaces the one before, letting the next call get one step
// further.
TEST_F(WaitLocalStatusTest, ErrorsOfEachStep) {
  client_.On("mysql", FakeSshClient::Exited(1, "", "ERROR 2002"));
  Status st = waitLocalStatus(args_, client_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "peer DB error: : exit status 1: ERROR 2002");

  client_.On("mysql", FakeSshClient::Exited(0, "File: mysql-bin.000003\n"));
  st = waitLocalStatus(args_, client_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "parse peer master status failed: Column 'Position' not found\nFile: "
            "mysql-bin.000003\n\n");

  client_.On("mysql", FakeSshClient::Exited(0, kPeerMaster));
  // The client quotes a failing statement, password and all.
  runner_.On("mysql", 1, "CHANGE MASTER TO ... MASTER_PASSWORD='rep\\'pw'\nERROR 1198\n");
  ::testing::internal::CaptureStdout();
  st = waitLocalStatus(args_, client_);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("sync peer DB error: exit status 1: "));
  EXPECT_THAT(st.error().message(), HasSubstr("ERROR 1198"));
  // Searching for "rep" alone also catches the escaped form rep\'pw, which a search for rep'pw
  // would miss.
  EXPECT_THAT(st.error().message(), Not(HasSubstr("rep")));
}

}  // namespace
}  // namespace nvx
