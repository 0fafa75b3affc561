// Reading positions, and the peer's first copy: its order of steps, where
// the replication starts, and what becomes of the dump on every way out.
#include "install/initial_replication.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/system.h"
#include "fixtures/fake_clock.h"
#include "fixtures/fake_runner.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeClock;
using testing::FakeRunner;
using testing::ScopedEnv;
using testing::TempDir;

// A value may hold colons of its own, as the IPv6 address does. A name without a value keeps the
// name, while a line that starts with a colon loses its value as well.
TEST(GetColumnTest, SplitsAtTheFirstColon) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(getColumn("   File: mysql-bin.000001 "), Pair("File", "mysql-bin.000001"));
  EXPECT_EQ(getColumn("Master_Host: fd00::1"), Pair("Master_Host", "fd00::1"));
  EXPECT_EQ(getColumn("Last_Error:"), Pair("Last_Error", ""));
  EXPECT_EQ(getColumn(": x"), Pair("", ""));
  EXPECT_EQ(getColumn("no colon"), Pair("", ""));
}

// The second row overwrites the first, so a.1 and 4 give way to b.2 and 99. The row separator has
// no colon and "Binlog_Do_DB" is not a wanted name, so both pass without effect.
TEST(ParseReplicationPosTest, LastFileAndPositionOrTheMissingColumn) {
  Result<repPosition> pos = parseReplicationPos(
      "File: a.1\nPosition: 4\n*** 2. row ***\n  File: b.2\n  Position: 99\nBinlog_Do_DB:\n");
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->File, "b.2");
  EXPECT_EQ(pos->Position, "99");

  // File is checked before Position, which is why the empty text complains about 'File' alone.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"File: a.1\n", "Column 'Position' not found"},
      {"Position: 4\n", "Column 'File' not found"},
      {"", "Column 'File' not found"},
  };
  for (const Case& c : cases) {
    Result<repPosition> bad = parseReplicationPos(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().message(), c.error);
  }
}

// What a dump opens with, up to the place of its position. No line here starts with CREATE, USE or
// INSERT, so the search reads past all of it, and each test appends what should follow.
constexpr char kDumpHead[] =
    "-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)\n"
    "--\n-- Host: localhost    Database: \n"
    "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
    "--\n-- Position to start replication or point-in-time recovery from\n--\n\n";

// The bare statement and the commented one must give the same result. In the last dump CREATE
// TABLE comes first and ends the search before the matching line is reached.
TEST(DumpMasterPositionTest, ReadsTheChangeMasterLineOfTheHeader) {
  for (const char* line : {"CHANGE MASTER TO MASTER_LOG_FILE='mysql-bin.000002', MASTER_LOG_POS=777;",
                           "-- CHANGE MASTER TO MASTER_LOG_FILE='mysql-bin.000002', MASTER_LOG_POS=777;"}) {
    std::istringstream dump(std::string(kDumpHead) + line + "\n\nCREATE DATABASE x;\n");
    Result<repPosition> pos = dumpMasterPosition(dump);
    ASSERT_TRUE(pos) << line;
    EXPECT_EQ(pos->File, "mysql-bin.000002");
    EXPECT_EQ(pos->Position, "777");
  }
  // Only the header counts: a statement inside the data does not.
  std::istringstream late(std::string(kDumpHead) +
                          "CREATE TABLE t (v TEXT);\n"
                          "CHANGE MASTER TO MASTER_LOG_FILE='x', MASTER_LOG_POS=1;\n");
  Result<repPosition> none = dumpMasterPosition(late);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no master position in the dump");
}

// The quote in p'w must come out escaped, or it would end the SQL text early, while 777 stays
// bare. "12 " is refused as well, because a blank is not a digit and the position is not trimmed
// here.
TEST(ChangeMasterStatementsTest, QuotesTextsAndWantsANumericPosition) {
  Result<std::string> sql =
      changeMasterStatements("10.0.0.1", {"nimvex_slave", "p'w"}, {"mysql-bin.000002", "777"});
  ASSERT_TRUE(sql);
  EXPECT_EQ(*sql,
            "CHANGE MASTER TO MASTER_HOST='10.0.0.1', MASTER_USER='nimvex_slave', "
            "MASTER_PASSWORD='p\\'w', MASTER_LOG_FILE='mysql-bin.000002',MASTER_LOG_POS=777,"
            "MASTER_CONNECT_RETRY=10;\nSTART SLAVE;\nSHOW SLAVE STATUS \\G");
  for (const char* bad : {"", "12 ", "1;DROP", "-1"}) {
    Result<std::string> refused = changeMasterStatements("h", {"u", "p"}, {"f", bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_THAT(refused.error().message(), HasSubstr("invalid binary log position"));
  }
}

// A peer that answers each command by what it is sent (statements travel
// on standard input, after the password line).
class ScriptedPeer : public SshClient {
 public:
  // One command as the peer received it, with its whole standard input, so that tests can check
  // both the order of steps and which channel a text travelled on.
  struct Call {
    std::string command;
    std::string input;
  };
  // An empty RemoteRun counts as success, so a test replaces this only to make a step fail.
  std::function<RemoteRun(const Call&)> answer = [](const Call&) { return RemoteRun{}; };

  // Reads the input to its end before answering, so an import is recorded with the full dump. The
  // call is stored before `answer` decides, which means that refused commands appear in `calls`
  // too.
  RemoteRun Exec(const std::string& command, std::istream& input, const OutputSink&) override {
    std::ostringstream read;
    // Inserting an empty buffer sets the fail bit on `read`, but str() still gives the empty text
    // that is wanted.
    read << input.rdbuf();
    Call call{command, read.str()};
    // Held over the record and the answer, so calls from several threads would be handled one at a
    // time. Tests look at `calls` without it, after Run has returned.
    std::lock_guard<std::mutex> lock(mu_);
    calls.push_back(call);
    return answer(call);
  }
  Status Close() override { return Ok(); }

  std::mutex mu_;
  std::vector<Call> calls;
};

// Code under test joins the error and `err` into one message: "ERROR 2002" here is expected back
// as "exit status 1: ERROR 2002".
RemoteRun PeerFailure(const std::string& err) {
  RemoteRun run{"", err, Error("exit status 1", "exit-status")};
  return run;
}

// File and position differ on purpose from those in kDump, 000001 and 100 against 000002 and 777,
// so a test can tell which of the two the peer was started at.
constexpr char kMasterListing[] = "File: mysql-bin.000001\nPosition: 100\n";
// The INSERT INTO line also serves as the mark by which a failure case recognises the import.
const std::string kDump = std::string(kDumpHead) +
                          "CHANGE MASTER TO MASTER_LOG_FILE='mysql-bin.000002', MASTER_LOG_POS=777;\n"
                          "CREATE DATABASE nimvex;\nINSERT INTO t VALUES (1);\n";

class DoInitialRepTest : public ::testing::Test {
 protected:
  DoInitialRepTest() {
    args_.DbRootPass = "rootpw";
    args_.repUser = BasicCredential{"nimvex_slave", "reppw"};
    args_.dbThisIp = "10.0.0.1";
    args_.dbBackupDst = "/var/lib/nimvex/mysql-backup/nimvex-backup-db-X.gz";
    // The status query is recognised by its standard input, since SQL is not on the command line;
    // the dump below is recognised by its command line.
    runner_.OnCall(
        [](const ExecRequest& r) { return r.stdin_data.find("SHOW MASTER STATUS") != std::string::npos; },
        [](const ExecRequest&) { return FakeRunner::Exited(0, kMasterListing); });
    runner_.OnCall(
        [](const ExecRequest& r) { return testing::CommandLine(r).find("mysqldump") != std::string::npos; },
        [](const ExecRequest& r) {
          // The stream is a temporary that closes at the end of the statement, so the dump is
          // completely written before the command reports its exit.
          std::ofstream(r.stdout_file) << kDump;
          return FakeRunner::Exited(0);
        });
  }

  // Fetching the captured text also ends the capture, so both strings hold the output of this one
  // run and later assertion messages print normally.
  Status Run() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Status st = doInitialRep(args_, peer_);
    stdout_ = ::testing::internal::GetCapturedStdout();
    stderr_ = ::testing::internal::GetCapturedStderr();
    return st;
  }
  // What is left in the temporary directory.
  std::vector<std::string> TempFiles() {
    // A directory that cannot be opened gives an empty list too. Entries come in no fixed order,
    // so callers use the first name only after checking that there is just one.
    std::vector<std::string> names;
    if (DIR* d = ::opendir(tmp_.path().c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    return names;
  }
  // One text for each local command, in the order they ran: the standard input if there is any,
  // else the command line. SQL thus shows up as its statements, and mysqldump, mkdir and mv as
  // commands.
  std::vector<std::string> LocalLines() {
    std::vector<std::string> lines;
    for (const ExecRequest& r : runner_.requests()) {
      lines.push_back(r.stdin_data.empty() ? testing::CommandLine(r) : r.stdin_data);
    }
    return lines;
  }

  // Has to stay ahead of tmpdir_, which takes its path: members are built in the order they are
  // declared. TMPDIR then makes the dump land in this directory, where TempFiles looks for it.
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  FakeRunner runner_;
  FakeClock clock_;
  // Takes the addresses of runner_ and clock_, so it is declared after them and destroyed before
  // them.
  ScopedSystem scope_{System{&runner_, nullptr, &clock_, nullptr}};
  ScriptedPeer peer_;
  InstallArgs args_;
  std::string stdout_, stderr_;
};

// Walks through a good run on both nodes: stop, import, restart and start on the peer; status,
// dump, move and unlock here.
TEST_F(DoInitialRepTest, CopiesThenStartsThePeerAtTheDumpsPosition) {
  Status st = Run();
  ASSERT_TRUE(st) << st.error().message();

  ASSERT_EQ(peer_.calls.size(), 4u);
  // The password is the first line of standard input and the statements follow it, which keeps it
  // off the command line.
  EXPECT_EQ(peer_.calls[0].input, "rootpw\nSTOP SLAVE; RESET SLAVE ALL;");
  EXPECT_EQ(peer_.calls[1].input, "rootpw\n" + kDump);
  EXPECT_EQ(peer_.calls[2].command, "sudo bash -c 'systemctl restart mariadb'");
  // The position the dump's snapshot recorded, not the one read before it.
  EXPECT_EQ(peer_.calls[3].input,
            "rootpw\nCHANGE MASTER TO MASTER_HOST='10.0.0.1', MASTER_USER='nimvex_slave', "
            "MASTER_PASSWORD='reppw', MASTER_LOG_FILE='mysql-bin.000002',MASTER_LOG_POS=777,"
            "MASTER_CONNECT_RETRY=10;\nSTART SLAVE;\nSHOW SLAVE STATUS \\G");
  // Both rootpw and reppw contain "pw", so one search covers the two passwords.
  for (const auto& c : peer_.calls) EXPECT_THAT(c.command, Not(HasSubstr("pw")));

  std::vector<std::string> local = LocalLines();
  ASSERT_EQ(local.size(), 4u);
  EXPECT_EQ(local[0],
            "DELETE FROM nimvex.ManagementNodeVO; FLUSH TABLES WITH READ LOCK; SHOW MASTER STATUS "
            "\\G");
  EXPECT_THAT(local[1], HasSubstr("mysqldump --defaults-file=<(db_password_options) "
                                  "'--all-databases' '--master-data' '--single-transaction' "
                                  "'--quick' '--user=root'"));
  // The fake runner does not really move anything, so the dump is still here and its generated
  // name can be read back for the expected mv command.
  ASSERT_EQ(TempFiles().size(), 1u);
  std::string dump_path = tmp_.Join(TempFiles()[0]);
  EXPECT_EQ(local[2], "sudo bash -c mv -f -- '" + dump_path + "' '" + args_.dbBackupDst + "'");
  EXPECT_EQ(local[3], "UNLOCK TABLES;");
  for (const ExecRequest& r : runner_.requests()) {
    EXPECT_THAT(testing::CommandLine(r), Not(HasSubstr("pw")));
  }
  // Standard output is compared as a whole: the listing between two newlines from CopyToPeer, then
  // the line from KeepDump, and nothing else.
  EXPECT_EQ(stdout_, std::string("\n") + kMasterListing + "\n" +
                         "\nLocal database backuped to " + args_.dbBackupDst + "\n");
}

TEST_F(DoInitialRepTest, WithoutABackupPathTheDumpIsKeptUnderTheBackupDirectory) {
  // The expected file name holds a formatted time, so the zone is pinned along with the fake
  // clock; tzset makes the C library take up the changed TZ.
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  args_.dbBackupDst.clear();
  ASSERT_TRUE(Run());
  const std::string kept = "/var/lib/nimvex/mysql-backup/nimvex-master-db-2024-05-02T090000Z.sql";
  EXPECT_THAT(stdout_, HasSubstr("\nLocal database backuped to " + kept + "\n"));
  std::vector<std::string> local = LocalLines();
  // One more than with a backup path, because mkdir now comes before the move.
  ASSERT_EQ(local.size(), 5u);
  EXPECT_EQ(local[2], "sudo bash -c mkdir -p '/var/lib/nimvex/mysql-backup'");
  EXPECT_THAT(local[3], HasSubstr("mv -f -- "));
  EXPECT_THAT(local[3], HasSubstr(" '" + kept + "'"));
}

// By the time mv fails the replica has been started, so the run still succeeds. The user then
// depends on the message for the place of the dump.
TEST_F(DoInitialRepTest, AFailedMoveIsReportedWithWhereTheDumpStays) {
  runner_.On("mv -f", 1, "mv: cannot move\n");
  ASSERT_TRUE(Run());
  ASSERT_EQ(TempFiles().size(), 1u);
  EXPECT_THAT(stderr_, HasSubstr("MoveFileByCmd failed: exit status 1; the dump stays at " +
                                 tmp_.Join(TempFiles()[0])));
}

// One way to break the run. `arrange` is applied after the fixture has set up its good answers,
// `error` is the complete expected message, and `name` becomes part of the test's name, so it may
// hold only letters, digits and underscores.
struct FailureCase {
  std::string name;
  std::function<void(FakeRunner&, ScriptedPeer&)> arrange;
  std::string error;
};
// GoogleTest finds this through argument-dependent lookup and prints the name in place of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The peer fails the command whose command line or input holds `needle`.
std::function<void(FakeRunner&, ScriptedPeer&)> PeerFailsOn(std::string needle, std::string err) {
  // Both lambdas capture by value, because `answer` is called long after the parameters of this
  // function are gone.
  return [needle, err](FakeRunner&, ScriptedPeer& peer) {
    peer.answer = [needle, err](const ScriptedPeer::Call& c) {
      bool hit = c.input.find(needle) != std::string::npos ||
                 c.command.find(needle) != std::string::npos;
      return hit ? PeerFailure(err) : RemoteRun{};
    };
  };
}

// The needle "mysql --defaults-file" does not match the dump, where "dump" follows "mysql"
// directly. It does match the closing UNLOCK TABLES, which then gets the same answer; doInitialRep
// ignores that result, so the first error is still the one reported.
std::function<void(FakeRunner&, ScriptedPeer&)> LocalAnswers(std::string needle, int status,
                                                            std::string out, std::string err = {}) {
  return [=](FakeRunner& runner, ScriptedPeer&) { runner.On(needle, status, out, err); };
}

class DoInitialRepFailureTest : public DoInitialRepTest,
                                public ::testing::WithParamInterface<FailureCase> {};

// Whichever step breaks, the demands are the same: the exact error, no dump left behind, the
// unlock as the last local command, and no word of a kept dump.
TEST_P(DoInitialRepFailureTest, RemovesTheDumpAndUnlocks) {
  GetParam().arrange(runner_, peer_);
  Status st = Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), GetParam().error);
  EXPECT_THAT(TempFiles(), ElementsAre());
  std::vector<std::string> local = LocalLines();
  // back() on an empty vector is undefined, so the test has to stop here if no command ran.
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.back(), "UNLOCK TABLES;");
  EXPECT_THAT(stdout_, Not(HasSubstr("backuped")));
}

// The cases follow the order of the steps, and each needle must fit one step. MASTER_HOST picks
// out the final statements, since the CHANGE MASTER line inside the dump gives only a file and a
// position. In that last case the peer echoes the replication password, which must come back as
// ******.
INSTANTIATE_TEST_SUITE_P(
    EachStep, DoInitialRepFailureTest,
    ::testing::Values(
        FailureCase{"LocalStatus",
                    LocalAnswers("mysql --defaults-file", 1, "ERROR 1146 no table\n"),
                    "DB error: ERROR 1146 no table\n: exit status 1"},
        FailureCase{"EmptyStatus", LocalAnswers("mysql --defaults-file", 0, " \n"),
                    "local 'show master status' returns empty."},
        FailureCase{"UnparsableStatus", LocalAnswers("mysql --defaults-file", 0, "File: x\n"),
                    "parse failed: Column 'Position' not found\nFile: x\n\n"},
        FailureCase{"Dump", LocalAnswers("mysqldump", 2, "", "mysqldump: Error 2013\n"),
                    "dump master DB failed: exit status 2: mysqldump: Error 2013"},
        FailureCase{"DumpWithoutPosition",
                    [](FakeRunner& runner, ScriptedPeer&) {
                      // The dump command succeeds, but CREATE follows its header directly, so the
                      // search ends without a position. This handler is added after the fixture's
                      // own for mysqldump and counts on being the one that answers.
                      runner.OnCall(
                          [](const ExecRequest& r) {
                            return testing::CommandLine(r).find("mysqldump") != std::string::npos;
                          },
                          [](const ExecRequest& r) {
                            std::ofstream(r.stdout_file) << kDumpHead << "CREATE DATABASE x;\n";
                            return FakeRunner::Exited(0);
                          });
                    },
                    "dump master DB failed: no master position in the dump"},
        FailureCase{"StopSlave", PeerFailsOn("RESET SLAVE", "ERROR 2002"),
                    "stop slave failed: exit status 1: ERROR 2002"},
        FailureCase{"Import", PeerFailsOn("INSERT INTO", "ERROR 1064"),
                    "import replication to slave failed: exit status 1: ERROR 1064"},
        FailureCase{"Restart", PeerFailsOn("systemctl", "Job failed"),
                    "restart slave mariadb: exit status 1: Job failed"},
        FailureCase{"ChangeMaster", PeerFailsOn("MASTER_HOST", "MASTER_PASSWORD='reppw'\nERROR 1198"),
                    "DB slave sync error: exit status 1: MASTER_PASSWORD='******'\nERROR 1198"}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

// The account is checked before the temporary file is made and before the first statement, so
// neither node sees a command, not even the unlock.
TEST_F(DoInitialRepTest, NoReplicationAccountNoWork) {
  args_.repUser.reset();
  ASSERT_FALSE(Run());
  EXPECT_TRUE(runner_.requests().empty());
  EXPECT_TRUE(peer_.calls.empty());
}

}  // namespace
}  // namespace nvx
