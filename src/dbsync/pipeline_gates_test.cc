/*
 * Checks the gates' verdicts, error texts and exact command lines against a scripted local runner
 * and a scripted SSH client. Tests that run commands register an answer under a fragment of the
 * command with On, call the gate, then inspect what the fake recorded. The password is followed
 * throughout: it must be absent from the command line and arrive unchanged through the environment
 * locally or standard input on the peer.
 */
#include "dbsync/pipeline_gates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeRunner;
using testing::FakeSshClient;

// The space, both kinds of quote and "$$", which a shell expands to its process ID, would show up
// as a changed password if it were ever parsed as shell text.
constexpr char kPassword[] = "pa$$ 'word\"";

TEST(SizeStatsTest, ParsesTheFirstField) {
  // A case without `bytes` expects a failure with the text in `error`. The two longest numbers are
  // the largest int64_t value, which is accepted, and the next one up, which is refused rather
  // than wrapped or clamped.
  struct Case {
    std::string out;
    std::optional<int64_t> bytes;
    std::string error;
  } cases[] = {
      {"0\n", 0, ""},
      {"  2147483648\t\n", 2147483648, ""},
      {"9223372036854775807\n", 9223372036854775807, ""},
      {"123 456\n", 123, ""},
      {"", std::nullopt, "empty size stats output"},
      {" \n\t", std::nullopt, "empty size stats output"},
      {"NULL\n", std::nullopt, "parse max table bytes: \"NULL\" is not a 64-bit decimal number"},
      {"9223372036854775808", std::nullopt,
       "parse max table bytes: \"9223372036854775808\" is not a 64-bit decimal number"},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = parseDbSizeStatsOutput(c.out);
    if (c.bytes) {
      // ASSERT leaves the test here, so a failed result is never dereferenced on the next line.
      ASSERT_TRUE(r) << c.out << ": " << r.error().message();
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r) << c.out;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(SizeStatsTest, GateAtTheThreshold) {
  EXPECT_EQ(kSizeGateThreshold, 2147483648);
  // Both nodes sit one byte below the limit. The cases after it put exactly the limit on one node
  // at a time, showing that equality counts and that either node alone is enough.
  EXPECT_FALSE(EvaluateSizeGate(2147483647, 2147483647, kSizeGateThreshold).hit);
  EXPECT_EQ(EvaluateSizeGate(2147483647, 2147483647, kSizeGateThreshold).message, "");
  SizeGate local = EvaluateSizeGate(2147483648, 0, kSizeGateThreshold);
  EXPECT_TRUE(local.hit);
  EXPECT_EQ(local.message, "size gate hit: local(max=2147483648) peer(max=0) threshold(single=2147483648)");
  EXPECT_TRUE(EvaluateSizeGate(5, 2147483648, kSizeGateThreshold).hit);
}

TEST(SizeStatsTest, LocalQueryAsTheAccountWithThePasswordOffTheCommandLine) {
  FakeRunner runner;
  ScopedSystem system({&runner, nullptr, nullptr, nullptr});
  runner.On("information_schema.TABLES", 0, "1048576\n");
  Result<int64_t> r = GetLocalDbSizeStats("nimvex_ha", kPassword);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1048576);
  ExecRequest req = runner.requests().back();
  std::string line = testing::CommandLine(req);
  // The query stands inside single quotes, so each quote of its own appears as '\'': close, an
  // escaped quote, open again.
  EXPECT_THAT(line, HasSubstr("'-N' -u 'nimvex_ha' -e 'SELECT COALESCE(MAX(data_length + index_length), 0) "
                              "FROM information_schema.TABLES WHERE table_schema IN ('\\''nimvex'\\'','\\''nimvex_rest'\\'')'"));
  EXPECT_THAT(line, Not(HasSubstr("pa$$")));
  EXPECT_EQ(req.env.at("MYSQL_PASS"), kPassword);

  // The same fragment now answers with a failure. The expected text also shows that the blanks and
  // line end around the client's message are trimmed.
  runner.On("information_schema.TABLES", 1, "", "  ERROR 1045 (28000): Access denied for user 'nimvex_ha'\n");
  r = GetLocalDbSizeStats("nimvex_ha", kPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "query local db size stats failed: ERROR 1045 (28000): Access denied for user 'nimvex_ha'");
}

TEST(SizeStatsTest, PeerQueryTakesPasswordAndQueryOnStandardInput) {
  FakeSshClient client;
  // Should the query reach the command line and match here, the empty output would be refused by
  // the parser and the test would fail.
  client.On("information_schema", FakeSshClient::Exited(0));  // never on the command line
  client.On("db_password_options", FakeSshClient::Exited(0, "77\n"));
  Result<int64_t> r = GetPeerDbSizeStats(client, "nimvex_ha", kPassword);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 77);
  ASSERT_EQ(client.calls().size(), 1u);
  const FakeSshClient::Call call = client.calls()[0];
  EXPECT_EQ(call.command.rfind("bash -c ", 0), 0u) << call.command;  // no sudo
  EXPECT_THAT(call.command, Not(HasSubstr("pa$$")));
  EXPECT_THAT(call.command, HasSubstr("-u '\\''nimvex_ha'\\'' -N"));
  // The order matters: the script consumes the password line and leaves the client the query that
  // follows.
  EXPECT_EQ(call.input, std::string(kPassword) + "\nSELECT COALESCE(MAX(data_length + index_length), 0) FROM "
                        "information_schema.TABLES WHERE table_schema IN ('nimvex','nimvex_rest')\n");

  client.On("db_password_options", FakeSshClient::Exited(1, "", "ERROR 2002: Can't connect"));
  r = GetPeerDbSizeStats(client, "nimvex_ha", kPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "query peer db size stats failed: exit status 1: ERROR 2002: Can't connect");
  // Exit status 0 is not enough: "abc" gets through the SSH call and is then refused by the
  // parser.
  client.On("db_password_options", FakeSshClient::Exited(0, "abc\n"));
  EXPECT_FALSE(GetPeerDbSizeStats(client, "nimvex_ha", kPassword));
}

TEST(RemoteBackupTest, UsableOnlyWithASizeAboveZero) {
  struct Case {
    RemoteRun run;
    bool usable;
  } cases[] = {
      {FakeSshClient::Exited(0, "52311\n"), true},
      {FakeSshClient::Exited(0, "0\n"), false},
      {FakeSshClient::Exited(0, " \n"), false},
      {FakeSshClient::Exited(1, "", "stat: cannot statx"), false},
  };
  for (const Case& c : cases) {
    // A fresh client for each case keeps the count of one command below valid.
    FakeSshClient client;
    client.On("stat -c", c.run);
    EXPECT_EQ(validateRemoteBackup(client, "/tmp/nimvex-backup-db-x.gz"), c.usable) << c.run.out;
    ASSERT_EQ(client.commands().size(), 1u);
    EXPECT_THAT(client.commands()[0], HasSubstr("sudo bash -c"));
    EXPECT_THAT(client.commands()[0], HasSubstr("stat -c %s '\\''/tmp/nimvex-backup-db-x.gz'\\'' 2>/dev/null"));
  }
}

TEST(RemoteBackupTest, RecoverPipesTheBackupIntoTheClient) {
  FakeSshClient client;
  // No answer is registered yet, so this call relies on the fake reporting success by default.
  Status ok = tryAutoRecover(client, "nimvex_ha", kPassword, "/tmp/b.gz");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(client.calls().size(), 1u);
  EXPECT_THAT(client.calls()[0].command, HasSubstr("sudo bash -c"));
  // --defaults-file comes directly after the program name because the MySQL client accepts it only
  // as the first option. Setting sql_log_bin to 0 keeps the restored statements out of the peer's
  // binary log, and so out of replication.
  EXPECT_THAT(client.calls()[0].command, HasSubstr("zcat '\\''/tmp/b.gz'\\'' | mysql --defaults-file=<(db_password_options) "
                                                          "'\\''--init-command=SET SESSION sql_log_bin=0'\\'' -u '\\''nimvex_ha'\\''"));
  EXPECT_THAT(client.calls()[0].command, Not(HasSubstr("pa$$")));
  EXPECT_EQ(client.calls()[0].input, std::string(kPassword) + "\n");

  client.On("zcat", FakeSshClient::Exited(1, "", "ERROR 1064 (42000) at line 3"));
  Status failed = tryAutoRecover(client, "nimvex_ha", kPassword, "/tmp/b.gz");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 1: ERROR 1064 (42000) at line 3");
  // The line break makes CheckDbPassword refuse the password before any command is sent.
  EXPECT_FALSE(tryAutoRecover(client, "nimvex_ha", "two\nlines", "/tmp/b.gz"));
}

TEST(PeerMysqlAliveTest, RunsTheDatabaseScriptAtThePeersSshAddress) {
  struct Case {
    std::string ip;
    int port;
    // The first case records port 0 and expects the fallback to 22; the second has a port of its
    // own and an IPv6 address, which is passed without brackets.
    std::string address;
  } cases[] = {{"198.51.100.12", 0, "-p 22 -q -tt 198.51.100.12 sudo '/usr/local/pavra2/bin/pavra2-mysql' 'master'"},
               {"fd00::12", 2222, "-p 2222 -q -tt fd00::12 sudo '/usr/local/pavra2/bin/pavra2-mysql' 'master'"}};
  for (const Case& c : cases) {
    FakeRunner runner;
    ScopedSystem system({&runner, nullptr, nullptr, nullptr});
    NodeInfo facts;
    facts.PeerIp = c.ip;
    InstallRecord record;
    record.PeerPort = c.port;
    runner.On("pavra2-mysql", 0, "                   MySQL status:   mysqld is alive\n");
    EXPECT_TRUE(isPeerMysqlAlive(facts, record));
    EXPECT_THAT(runner.command_lines().back(), HasSubstr(c.address));
    // The script ends with status 0 when the database does not answer.
    runner.On("pavra2-mysql", 0, "                   MySQL status:   not alived\n");
    // "not alived" contains "alive", so a search for that word alone would succeed here; only the
    // full phrase "mysqld is alive" tells the two answers apart.
    EXPECT_FALSE(isPeerMysqlAlive(facts, record));
    runner.On("pavra2-mysql", 1, "", "ERROR 2002 (HY000): Can't connect to local server\n");
    EXPECT_FALSE(isPeerMysqlAlive(facts, record));
    // An SSH probe that fails is a dead peer too.
    runner.On("date", 255, "");
    EXPECT_FALSE(isPeerMysqlAlive(facts, record));
  }
}

}  // namespace
}  // namespace nvx
