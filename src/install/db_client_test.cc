// The database client's command lines, environment and input, on this node
// and on the peer: the password only in the environment or the first input
// line, statements only on standard input.
#include "install/db_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/shell.h"
#include "base/system.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "rt/db_password.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeRunner;
using testing::FakeSshClient;

// A shell would split this at the blank, run both substitutions and trip over the single quote.
// The backslash at the end would join the password to the next line if the remote read lacked -r.
constexpr char kPassword[] = "pa ss'$(touch x)`w`\\";

TEST(SqlQuoteTest, EscapesQuotesBackslashesAndNul) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "'it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"\\'", "'\\\\\\''"},
      {std::string("a\0b", 3), "'a\\0b'"},
      {"x'; DROP DATABASE nimvex; --", "'x\\'; DROP DATABASE nimvex; --'"},
  };
  for (const Case& c : cases) EXPECT_EQ(SqlQuote(c.in), c.out) << c.in;
}

// The fake runner starts no program; it records the request, so the argument list, environment and
// input can each be compared exactly.
TEST(RunLocalSqlTest, PasswordInTheShellsEnvironmentStatementsOnStdin) {
  FakeRunner runner;
  runner.On("mysql", 0, "1\n");
  ScopedSystem scope(System{&runner, nullptr, nullptr, nullptr});

  SqlRun run = RunLocalSql({"ro'ot", kPassword}, "SELECT 1;", {"-s", "-N"});
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.output, "1\n");

  std::vector<ExecRequest> requests = runner.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ExecRequest& r = requests[0];
  // By default sudo drops most of the caller's environment, so the variable has to be named to
  // reach bash; the name shows in the command, the value does not. In the user name, the quote
  // closes the string, appears escaped and opens it again.
  EXPECT_THAT(r.argv,
              ElementsAre("sudo", "--preserve-env=MYSQL_PASS", "bash", "-c",
                          DbPasswordFunction() + "exec mysql --defaults-file=<(db_password_options)"
                                                 " -u 'ro'\\''ot' '-s' '-N'"));
  EXPECT_EQ(r.env.at("MYSQL_PASS"), kPassword);
  EXPECT_EQ(r.stdin_data, "SELECT 1;");
  EXPECT_TRUE(r.combine_output);
}

// Here the error is no more than the exit status, so the reason for the failure survives only in
// the output.
TEST(RunLocalSqlTest, FailureKeepsOutputAndError) {
  FakeRunner runner;
  runner.On("mysql", 1, "ERROR 1045 (28000): Access denied\n");
  ScopedSystem scope(System{&runner, nullptr, nullptr, nullptr});

  SqlRun run = RunLocalSql({"root", "x"}, "SELECT 1;");
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "exit status 1");
  EXPECT_THAT(run.output, HasSubstr("Access denied"));
}

TEST(RunPeerSqlTest, PasswordIsTheFirstInputLineAndNeverInTheCommand) {
  FakeSshClient client;
  client.On("mysql", FakeSshClient::Exited(0, "row\n"));

  SqlRun run = RunPeerSql(client, {"root", kPassword}, "SHOW SLAVE STATUS \\G");
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.output, "row\n");

  std::vector<FakeSshClient::Call> calls = client.calls();
  ASSERT_EQ(calls.size(), 1u);
  const FakeSshClient::Call& call = calls[0];
  // The whole script is quoted once more because the remote login shell parses the command first;
  // bash has to receive it as one argument.
  EXPECT_EQ(call.command,
            "sudo bash -c " + ShellQuote(DbPasswordFunction() +
                                         "IFS= read -r MYSQL_PASS && exec mysql "
                                         "--defaults-file=<(db_password_options) -u 'root' '-s'"));
  // Exactly one line break separates password and statement, and none is added at the end.
  EXPECT_EQ(call.input, std::string(kPassword) + "\nSHOW SLAVE STATUS \\G");
}

TEST(RunPeerSqlTest, ErrorCarriesTheRemoteStandardError) {
  FakeSshClient client;
  client.On("mysql", FakeSshClient::Exited(1, "", "ERROR 1045 (28000): Access denied"));

  SqlRun run = RunPeerSql(client, {"root", "x"}, "SELECT 1;");
  ASSERT_TRUE(run.error);
  // The exit status and the remote standard error are joined by a colon, which is why the output
  // can stay empty.
  EXPECT_EQ(run.error->message(), "exit status 1: ERROR 1045 (28000): Access denied");
  EXPECT_EQ(run.output, "");
}

// Sent as it is, "two" would become the password and "lines" the start of the SQL. The stream
// variant has to refuse a carriage return in the same way.
TEST(RunPeerSqlTest, PasswordWithALineBreakIsRefusedBeforeAnythingRuns) {
  FakeSshClient client;
  SqlRun run = RunPeerSql(client, {"root", "two\nlines"}, "SELECT 1;");
  ASSERT_TRUE(run.error);
  EXPECT_THAT(run.error->message(), HasSubstr("line break"));
  EXPECT_TRUE(client.calls().empty());
  std::istringstream dump("x");
  EXPECT_FALSE(StreamToPeerSql(client, {"root", "a\rb"}, dump));
  EXPECT_TRUE(client.calls().empty());
}

TEST(StreamToPeerSqlTest, StreamsTheWholeInputAfterThePasswordLine) {
  FakeSshClient client;
  // Larger than one read of the stream, and not a multiple of it.
  std::string dump;
  // The size is tested before each append, so the dump ends with a whole statement at or just past
  // 307200 bytes.
  for (int i = 0; dump.size() < 300 * 1024; ++i) dump += fmt::format("INSERT INTO t VALUES ({});\n", i);
  std::istringstream input(dump);

  ASSERT_TRUE(StreamToPeerSql(client, {"root", kPassword}, input));
  ASSERT_EQ(client.calls().size(), 1u);
  EXPECT_EQ(client.calls()[0].input, std::string(kPassword) + "\n" + dump);
  // Quoting the script as one word turns each single quote inside it into '\'', so 'root' appears
  // in this form.
  EXPECT_THAT(client.calls()[0].command,
              HasSubstr("exec mysql --defaults-file=<(db_password_options) -u '\\''root'\\''"));
  // Unlike RunPeerSql, which defaults to -s, the stream variant passes no options of its own.
  EXPECT_THAT(client.calls()[0].command, Not(HasSubstr("-s")));
}

TEST(StreamToPeerSqlTest, FailureIsReturned) {
  FakeSshClient client;
  client.On("mysql", FakeSshClient::Exited(1, "", "ERROR 1064 at line 3"));
  std::istringstream input("garbage");
  Status st = StreamToPeerSql(client, {"root", "x"}, input);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1: ERROR 1064 at line 3");
}

TEST(SqlFailureTextTest, ErrorThenTrimmedOutputWithSecretsMaskedInEveryForm) {
  // The secret appears twice, once escaped as in a SQL literal and once plain, and both must be
  // masked. The empty secret must change nothing. Trimming removes the outer line breaks but keeps
  // the inner one.
  SqlRun run{"\nIDENTIFIED BY 'it\\'s' / it's\nERROR 1064\n", Error("exit status 1")};
  EXPECT_EQ(SqlFailureText(run, {"it's", ""}),
            "exit status 1: IDENTIFIED BY '******' / ******\nERROR 1064");
  // Output of blanks alone counts as none, so no colon follows the error.
  EXPECT_EQ(SqlFailureText(SqlRun{"  ", Error("exit status 2")}, {}), "exit status 2");
}

}  // namespace
}  // namespace nvx
