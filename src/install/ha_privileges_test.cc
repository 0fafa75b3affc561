#include "install/ha_privileges.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "base/system.h"
#include "fixtures/capture_stdout.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/scoped_env.h"
#include "fixtures/typed_answers.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::CaptureStdout;
using testing::FakeRunner;
using testing::FakeSshClient;
using testing::TypedAnswers;

// Its error number makes isDbRootAuthError true, which is what sends the flow on to the next
// password. The closing newline is trimmed from the resulting messages.
constexpr char kDenied[] =
    "ERROR 1045 (28000): Access denied for user 'root'@'localhost' (using password: YES)\n";

TEST(HasRequiredPrivilegesTest, NeedsLockTablesReplicationClientAndProcess) {
  // The three rights are spread over two lines, as the server prints global and per-database
  // grants, so the search must cover the whole text.
  EXPECT_TRUE(hasRequiredPrivileges(
      "GRANT PROCESS, REPLICATION CLIENT ON *.* TO `nimvex_ha`@`localhost`\n"
      "GRANT SELECT, LOCK TABLES ON `nimvex`.* TO `nimvex_ha`@`localhost`\n"));
  EXPECT_TRUE(hasRequiredPrivileges("grant lock tables, replication client, process on *.*"));
  EXPECT_TRUE(hasRequiredPrivileges(
      "GRANT PROCESS, BINLOG MONITOR ON *.* TO `nimvex_ha`@`localhost`\n"
      "GRANT SELECT, LOCK TABLES ON `nimvex`.* TO `nimvex_ha`@`localhost`\n"));
  // An account of an older install.
  EXPECT_FALSE(hasRequiredPrivileges(
      "GRANT REPLICATION CLIENT ON *.* TO `nimvex_ha`@`localhost`\n"
      "GRANT SELECT, LOCK TABLES ON `nimvex`.* TO `nimvex_ha`@`localhost`\n"));
  // This text and the next each hold just one of the needed rights.
  EXPECT_FALSE(hasRequiredPrivileges("GRANT REPLICATION CLIENT ON *.* TO `nimvex_ha`@`%`"));
  EXPECT_FALSE(hasRequiredPrivileges("GRANT LOCK TABLES ON `nimvex`.* TO `nimvex_ha`@`%`"));
  // The server prints this for a full grant, but the search looks for the rights by name and finds
  // none of them, so the account counts as falling short.
  EXPECT_FALSE(hasRequiredPrivileges("GRANT ALL PRIVILEGES ON *.* TO `nimvex_ha`@`%`"));
  EXPECT_FALSE(hasRequiredPrivileges(""));
}

TEST(IsDbRootAuthErrorTest, Table) {
  // The rows separate the rules. The second matches by error number alone, the third by "access
  // denied" with root, and the fourth by "using password: yes" although it names another account.
  // The fifth has "access denied" but neither root nor a sent password, so it is not a match.
  struct Case {
    const char* message;
    bool auth;
  } cases[] = {
      {"grant privileges on local failed: exit status 1: ERROR 1045 (28000): Access denied", true},
      {"error 1045", true},
      {"Access denied for user 'root'@'localhost'", true},
      {"access denied for user 'nimvex_ha'@'localhost' (using password: yes)", true},
      {"Access denied for user 'nimvex_ha'@'localhost' (using password: NO)", false},
      {"ERROR 2002 (HY000): Can't connect to local server through socket", false},
      {"ERROR 1064 (42000): You have an error in your SQL syntax", false},
      {"exit status 1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isDbRootAuthError(Error(c.message)), c.auth) << c.message;
}

TEST(GrantHaPrivilegesTest, LocalStatementsGoOnStdinWithValuesQuoted) {
  FakeRunner runner;
  // The scope takes the runner's address, so the runner is declared first and outlives it.
  ScopedSystem scope(System{&runner, nullptr, nullptr, nullptr});

  ASSERT_TRUE(grantHaPrivileges("r00t pw", "nimvex_ha", "it's", nullptr));

  // The first form was accepted, so there must be no second run with the plain one.
  ASSERT_EQ(runner.requests().size(), 1u);
  const ExecRequest r = runner.requests()[0];
  // The root password travels in the environment and the SQL on standard input, which keeps both
  // off the command line that other processes can list.
  EXPECT_EQ(r.env.at("MYSQL_PASS"), "r00t pw");
  EXPECT_THAT(testing::CommandLine(r), Not(HasSubstr("r00t")));
  EXPECT_THAT(testing::CommandLine(r), Not(HasSubstr("GRANT")));
  // The C++ literal 'it\\'s' is it\'s on the wire, the escaped form of the password it's.
  const std::string to = "TO 'nimvex_ha'@'localhost' IDENTIFIED BY 'it\\'s'; ";
  // Comparing the full text pins the order of the statements, the repeated target after each grant
  // and the flush at the end.
  EXPECT_EQ(r.stdin_data,
            "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, INDEX, CREATE VIEW, SHOW "
            "VIEW, TRIGGER, EVENT ON nimvex.* " + to +
            "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, INDEX, CREATE VIEW, SHOW "
            "VIEW, TRIGGER, EVENT ON nimvex_rest.* " + to +
            "GRANT REPLICATION CLIENT ON *.* " + to +
            "GRANT LOCK TABLES ON nimvex.* " + to +
            "GRANT LOCK TABLES ON nimvex_rest.* " + to +
            "GRANT PROCESS ON *.* " + to + "FLUSH PRIVILEGES;");
}

TEST(GrantHaPrivilegesTest, ARefusedIdentifiedByFallsBackToAnyHostAndAFailureShowsTheClient) {
  FakeRunner runner;
  // Only statements with IDENTIFIED BY are refused; the plain form falls through to the runner's
  // default answer, which is success.
  runner.OnCall(
      [](const ExecRequest& r) { return r.stdin_data.find("IDENTIFIED BY") != std::string::npos; },
      [](const ExecRequest&) {
        // The message quotes the account's password, as a real syntax error can, though here the
        // second form succeeds and the error is dropped.
        return FakeRunner::Exited(1, "ERROR 1064 (42000): syntax near 'IDENTIFIED BY 's3cret''\n");
      });
  ScopedSystem scope(System{&runner, nullptr, nullptr, nullptr});

  ASSERT_TRUE(grantHaPrivileges("root-pw", "nimvex_ha", "s3cret", nullptr));
  ASSERT_EQ(runner.requests().size(), 2u);
  // The second request is the fallback, sent after the first was refused.
  const std::string plain = runner.requests()[1].stdin_data;
  EXPECT_THAT(plain, HasSubstr("GRANT LOCK TABLES ON nimvex_rest.* TO 'nimvex_ha'@'%'; "));
  EXPECT_THAT(plain, HasSubstr("GRANT REPLICATION CLIENT ON *.* TO 'nimvex_ha'@'%'; "));
  EXPECT_THAT(plain, Not(HasSubstr("IDENTIFIED")));
  // Without IDENTIFIED BY the account's password has no place in the statements at all.
  EXPECT_THAT(plain, Not(HasSubstr("s3cret")));

  // Both refused: the error and what the client said, no password in it.
  runner.On("mysql", 1, "ERROR 1044 (42000): denied to s3cret and root-pw\n");
  Status st = grantHaPrivileges("root-pw", "nimvex_ha", "s3cret", nullptr);
  ASSERT_FALSE(st);
  // Both the root and the account password are masked, the client's newline is trimmed, and the
  // exit status comes first.
  EXPECT_EQ(st.error().message(), "exit status 1: ERROR 1044 (42000): denied to ****** and ******");
}

TEST(GrantHaPrivilegesTest, OnThePeerTheLastRunsErrorIsReturned) {
  FakeSshClient peer;
  // Each run on the peer gets this answer, so both grant forms fail.
  peer.On("mysql", FakeSshClient::Exited(1, "", "ERROR 1045 (28000): Access denied\n"));

  Status st = grantHaPrivileges("root-pw", "nimvex_ha", "s3cret", &peer);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1: ERROR 1045 (28000): Access denied");
  // A refused login is retried with the plain form like any other failure, hence two calls for one
  // wrong password.
  ASSERT_EQ(peer.calls().size(), 2u);
  // On the peer the root password is the first line of the input and the SQL follows it.
  EXPECT_THAT(peer.calls()[0].input, StartsWith("root-pw\nGRANT SELECT"));
  EXPECT_THAT(peer.calls()[0].input, HasSubstr("IDENTIFIED BY 's3cret'"));
  EXPECT_THAT(peer.calls()[1].input, HasSubstr("TO 'nimvex_ha'@'%'; "));
  // The command itself must stay free of the password, in the fallback call as well as in the
  // first.
  for (const auto& call : peer.calls()) EXPECT_THAT(call.command, Not(HasSubstr("root-pw")));
}

TEST(CheckHaPrivilegesStatusTest, LogsInAsTheAccountAndNamesTheNode) {
  FakeRunner runner;
  // USAGE means the account can log in but holds no rights, so the check succeeds and its value is
  // false.
  runner.On("mysql", 0, "GRANT USAGE ON *.* TO `nimvex_ha`@`localhost`\n");
  ScopedSystem scope(System{&runner, nullptr, nullptr, nullptr});
  FakeSshClient peer;
  peer.On("mysql", FakeSshClient::Exited(1, "", "ERROR 1045 (28000): Access denied\n"));

  Result<bool> local = checkHaPrivilegesStatus("nimvex_ha", "s3cret", nullptr);
  ASSERT_TRUE(local);
  EXPECT_FALSE(*local);
  EXPECT_EQ(runner.requests()[0].stdin_data, "SHOW GRANTS FOR CURRENT_USER;");
  EXPECT_THAT(testing::CommandLine(runner.requests()[0]),
              HasSubstr("mysql --defaults-file=<(db_password_options) -u 'nimvex_ha'"));
  // The check logs in with the account's own password; no root password takes part.
  EXPECT_EQ(runner.requests()[0].env.at("MYSQL_PASS"), "s3cret");

  Result<bool> remote = checkHaPrivilegesStatus("nimvex_ha", "s3cret", &peer);
  ASSERT_FALSE(remote);
  // The word "remote" comes from the non-null client pointer, and the text after the status is
  // what the peer's client wrote as its error output.
  EXPECT_EQ(remote.error().message(),
            "check remote nimvex_ha privileges failed: exit status 1: ERROR 1045 (28000): Access "
            "denied");
}

TEST(PromptDbRootPasswordHiddenTest, AnswersAndTheirErrors) {
  // The rows show trimming at both ends, a last line accepted without its newline, a lone carriage
  // return that trims to an empty answer, and end of input before any character. The last two fail
  // with different messages, because only the last is a read error.
  struct Case {
    const char* typed;
    const char* answer;  // nullptr: an error
    const char* error;
  } cases[] = {
      {"  secret pw \n", "secret pw", nullptr},
      {"last line without end", "last line without end", nullptr},
      {"\r\n", nullptr, "empty MySQL/MariaDB root password"},
      {"", nullptr, "read MySQL/MariaDB root password failed: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    TypedAnswers typed(c.typed);
    CaptureStdout out;
    Result<std::string> got = promptDbRootPasswordHidden("password: ");
    // The line end is expected in the failing rows too, so that whatever is printed next starts on
    // its own line.
    EXPECT_EQ(out.text(), "password: \n");
    if (c.answer) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.answer);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// On a real terminal the typed password is not echoed, and the terminal's
// echo is back on afterwards.
TEST(ReadHiddenLineTest, TerminalEchoIsOffWhileReadingAndRestoredAfter) {
  // What is written to the master side arrives on the slave side as if typed, and what the
  // terminal echoes comes back to the master. O_NOCTTY keeps it from becoming the test's
  // controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  // The slave side can be opened only after it has been granted and unlocked.
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // Echo is forced on first; otherwise finding it off during the read, or on afterwards, would
  // prove nothing.
  before.c_lflag |= ECHO | ICANON;
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &before), 0);

  // A placeholder that the reader thread overwrites, so this thread must not look at it before the
  // join.
  Result<std::string> line = Fail(Error("not read"));
  std::thread reader([&] { line = ReadHiddenLine(slave); });
  // Typed once the echo is off.
  for (int i = 0; i < 500; ++i) {
    // The settings are polled up to 500 times with 10 ms between, about 5 seconds, so a reader
    // that never turns echo off cannot hang the loop.
    termios now{};
    ::tcgetattr(slave, &now);
    if (!(now.c_lflag & ECHO)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Written any earlier, the line could be echoed before the reader had changed the settings. The
  // newline is part of it because the terminal hands over whole lines.
  ASSERT_EQ(::write(master, "hush\n", 5), 5);
  // After the join the line is complete and the terminal settings have been put back.
  reader.join();

  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "hush");
  // Echoed characters would be readable on the master side, so a poll that times out after 100 ms
  // with 0 means that none came back.
  pollfd echoed{master, POLLIN, 0};
  EXPECT_EQ(::poll(&echoed, 1, 100), 0) << "the password was echoed";
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  ::close(slave);
  ::close(master);
}

// A node answers the admin account's check and root's grants by the
// password each run carries; the peer accepts everything.
class CheckAndGrantTest : public ::testing::Test {
 protected:
  CheckAndGrantTest() {
    // This rule matches each local run, and its answer is worked out at call time from the members
    // below, so a test can change them after construction.
    runner_.OnCall([](const ExecRequest&) { return true; },
                   [this](const ExecRequest& r) {
                     // The check has to be told apart by its SQL before passwords are compared: it
                     // carries adm-pw, which would otherwise be refused as a wrong root password.
                     if (r.stdin_data.rfind("SHOW GRANTS", 0) == 0) {
                       return FakeRunner::Exited(0, grants_);
                     }
                     if (r.env.at("MYSQL_PASS") == root_password_) return FakeRunner::Exited(0);
                     return FakeRunner::Exited(1, failure_);
                   });
    args_.admUser = {"nimvex_ha", "adm-pw"};
  }

  // Lists the root passwords tried on this node, in order. A refused password also causes a
  // plain-form run, so only runs with IDENTIFIED BY are counted, which gives one entry for each
  // attempt.
  void ExpectRootGrantsTried(const std::vector<std::string>& passwords) {
    std::vector<std::string> tried;
    for (const ExecRequest& r : runner_.requests()) {
      if (r.stdin_data.find("GRANT SELECT") != std::string::npos &&
          r.stdin_data.find("IDENTIFIED BY") != std::string::npos) {
        tried.push_back(r.env.at("MYSQL_PASS"));
      }
    }
    EXPECT_EQ(tried, passwords);
  }

  FakeRunner runner_;
  // Initialised after runner_, whose address it takes, and destroyed before it.
  ScopedSystem scope_{System{&runner_, nullptr, nullptr, nullptr}};
  // Fixes the default password for the length of each test, so the machine's own environment
  // cannot change the outcome.
  testing::ScopedEnv default_password_{"NIMVEX_DEFAULT_DB_ROOT_PASSWORD", "factory-pw"};
  FakeSshClient peer_;
  InstallArgs args_;
  // With these defaults the check falls short and factory-pw is refused, so a test that changes
  // nothing gets as far as the prompt.
  std::string grants_ = "GRANT USAGE ON *.* TO `nimvex_ha`@`localhost`\n";
  std::string root_password_ = "right-pw";
  std::string failure_ = kDenied;
};

TEST_F(CheckAndGrantTest, AGivenPasswordGrantsAtOnce) {
  args_.DbRootPass = "right-pw";
  CaptureStdout out;
  ASSERT_TRUE(checkAndGrantHaPrivileges(args_, peer_));
  // No "checking" line may appear, since a given password skips the check.
  EXPECT_EQ(out.text(), "dbpass provided, granting nimvex_ha privileges ...\n");
  ExpectRootGrantsTried({"right-pw"});
  // One call on the peer means that it took the first grant form and was not asked for its own
  // grants.
  ASSERT_EQ(peer_.calls().size(), 1u);
  EXPECT_THAT(peer_.calls()[0].input, StartsWith("right-pw\nGRANT"));
}

TEST_F(CheckAndGrantTest, SufficientGrantsOnBothNodesGrantNothing) {
  grants_ = "GRANT RELOAD, PROCESS, REPLICATION CLIENT ON *.* TO `nimvex_ha`@`localhost`\n"
            "GRANT LOCK TABLES ON `nimvex`.* TO `nimvex_ha`@`localhost`\n";
  // The peer must list the same rights, because the check passes only if both nodes do.
  peer_.On("mysql", FakeSshClient::Exited(0, grants_));
  CaptureStdout out;
  ASSERT_TRUE(checkAndGrantHaPrivileges(args_, peer_));
  EXPECT_EQ(out.text(),
            "checking nimvex_ha privileges ...\n"
            "nimvex_ha privileges are already sufficient, skip granting\n");
  // An empty list: root never logged in to grant anything on this node.
  ExpectRootGrantsTried({});
  EXPECT_EQ(args_.DbRootPass, "");
}

TEST_F(CheckAndGrantTest, TheDefaultPasswordIsTriedFirstAndKept) {
  // Root's password now equals the default one, so the first grant attempt succeeds.
  root_password_ = "factory-pw";
  CaptureStdout out;
  ASSERT_TRUE(checkAndGrantHaPrivileges(args_, peer_));
  EXPECT_EQ(out.text(),
            "checking nimvex_ha privileges ...\n"
            "nimvex_ha privileges are insufficient, trying default database root password ...\n");
  ExpectRootGrantsTried({"factory-pw"});
  // The accepted default is handed back through the arguments, just as a typed password would be.
  EXPECT_EQ(args_.DbRootPass, "factory-pw");
}

TEST_F(CheckAndGrantTest, ATypedPasswordThatWorksIsKept) {
  TypedAnswers typed("wrong-pw\nright-pw\n");
  CaptureStdout out;
  ASSERT_TRUE(checkAndGrantHaPrivileges(args_, peer_));
  EXPECT_EQ(out.text(),
            "checking nimvex_ha privileges ...\n"
            "nimvex_ha privileges are insufficient, trying default database root password ...\n"
            "default database root password failed\n"
            "please input MySQL/MariaDB root password: \n"
            "grant failed, please retry MySQL/MariaDB root password: \n");
  // The order shows that the default comes before the operator's answers and that no password is
  // tried twice.
  ExpectRootGrantsTried({"factory-pw", "wrong-pw", "right-pw"});
  EXPECT_EQ(args_.DbRootPass, "right-pw");
}

TEST_F(CheckAndGrantTest, TwoWrongPasswordsEndTheRepair) {
  // The third answer would be accepted, but it must stay unread because the loop ends after two.
  TypedAnswers typed("wrong-1\nwrong-2\nright-pw\n");
  CaptureStdout out;
  Status st = checkAndGrantHaPrivileges(args_, peer_);
  ASSERT_FALSE(st);
  // The prefixes show the path of the error: the attempt count from the flow, then the node, the
  // exit status and the client's own text.
  EXPECT_EQ(st.error().message(),
            "grant nimvex_ha privileges failed after 2 interactive password attempts: grant "
            "privileges on local failed: exit status 1: ERROR 1045 (28000): Access denied for "
            "user 'root'@'localhost' (using password: YES)");
  ExpectRootGrantsTried({"factory-pw", "wrong-1", "wrong-2"});
  EXPECT_EQ(args_.DbRootPass, "");
}

TEST_F(CheckAndGrantTest, AnEmptyAnswerEndsAtOnce) {
  // The empty first answer ends the flow, so the correct one after it is never read.
  TypedAnswers typed("\nright-pw\n");
  CaptureStdout out;
  Status st = checkAndGrantHaPrivileges(args_, peer_);
  ASSERT_FALSE(st);
  // The prompt's error is returned as it is, without the prefix about two attempts.
  EXPECT_EQ(st.error().message(), "empty MySQL/MariaDB root password");
  ExpectRootGrantsTried({"factory-pw"});
}

TEST_F(CheckAndGrantTest, FailuresThatAreNotAboutThePasswordAreNotRetried) {
  // This text matches none of the login patterns, so the flow must stop after the default password
  // instead of prompting.
  failure_ = "ERROR 2002 (HY000): Can't connect to local server through socket\n";
  CaptureStdout out;
  Status st = checkAndGrantHaPrivileges(args_, peer_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "default database root password failed: grant privileges on local failed: exit "
            "status 1: ERROR 2002 (HY000): Can't connect to local server through socket");

  // The same after a typed password.
  failure_ = kDenied;
  TypedAnswers typed("other-pw\n");
  // This rule must win over the fixture's catch-all. The default password is still refused as a
  // login, which leads to the prompt, and only the typed one gets past the login to a different
  // failure.
  runner_.OnCall(
      [](const ExecRequest& r) { return r.env.at("MYSQL_PASS") == "other-pw"; },
      [](const ExecRequest&) { return FakeRunner::Exited(1, "ERROR 1146: no table\n"); });
  st = checkAndGrantHaPrivileges(args_, peer_);
  ASSERT_FALSE(st);
  // After a typed password such an error comes back without a further prefix, unlike the one after
  // the default password above.
  EXPECT_EQ(st.error().message(),
            "grant privileges on local failed: exit status 1: ERROR 1146: no table");
}

TEST_F(CheckAndGrantTest, ThePeerIsGrantedOnlyAfterThisNode) {
  // This node accepts the default password, so the failure can only come from the peer.
  root_password_ = "factory-pw";
  peer_.On("mysql", FakeSshClient::Exited(1, "", "ERROR 2013: Lost connection\n"));
  CaptureStdout out;
  Status st = checkAndGrantHaPrivileges(args_, peer_);
  ASSERT_FALSE(st);
  // The "remote" prefix proves that the local grants had already gone through.
  EXPECT_EQ(st.error().message(),
            "default database root password failed: grant privileges on remote failed: exit "
            "status 1: ERROR 2013: Lost connection");
  // The password worked on this node, but it is stored only once both nodes have been granted.
  EXPECT_EQ(args_.DbRootPass, "");
}

}  // namespace
}  // namespace nvx
