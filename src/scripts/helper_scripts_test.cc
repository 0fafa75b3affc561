/*
 * Checks the text of the generated scripts without a database: against golden files, with shell
 * checks for the shell each one is meant for, and by reading the account back. The HA status tests
 * start from the same single-family script and change one thing each. The credential tests write
 * scripts to a temporary directory and compare what the reader returns with the values that went
 * in, and for passwords also with what bash makes of them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system.h"
#include "fixtures/script_checks.h"
#include "fixtures/temp_dir.h"
#include "scripts/ha_status_script.h"
#include "scripts/mysql_status_script.h"
#include "rt/replication_credentials.h"
#include "scripts/vimpeer_script.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The password holds a single quote so that every script built from this base exercises the
// quoting. The port differs from the default 22, which makes an unwanted reset visible.
HaStatusScript SingleStack() {
  HaStatusScript script = NewHaStatusScript("br_eth0", "198.51.100.1", "198.51.100.12",
                                            "198.51.100.10", {"nimvex_ha", "pa'ss"},
                                            "198.51.100.11");
  script.SetPeerPort(2222);
  return script;
}

TEST(HaStatusScriptTest, SingleStack) {
  HaStatusScript script = SingleStack();
  // A single quote cannot stand inside single quotes, so the literal closes them, adds an escaped
  // quote and opens them again: pa'ss becomes 'pa'\''ss'.
  EXPECT_EQ(script.AdmPasswordShellLiteral, "'pa'\\''ss'");
  Result<std::string> text = script.BuildScript();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(testing::MatchesScriptGolden("helper/pavra2-status-single", *text));
  EXPECT_TRUE(testing::PassesShellChecks(*text, "bash"));
  EXPECT_THAT(*text, Not(HasSubstr("SECONDARY")));
}

TEST(HaStatusScriptTest, DualStack) {
  HaStatusScript script = SingleStack();
  // The port 0 is there to trigger the fallback to 22, and the empty gateway covers a family
  // without one.
  script.SetSecondary("IPv6", "br_eth0", "", "fd00:1::12", "fd00:1::10", "fd00:1::11", 0);
  ASSERT_TRUE(script.Secondary);
  EXPECT_EQ(script.Secondary->PeerPort, 22);
  Result<std::string> text = script.BuildScript();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(testing::MatchesScriptGolden("helper/pavra2-status-dual", *text));
  EXPECT_TRUE(testing::PassesShellChecks(*text, "bash"));
}

TEST(HaStatusScriptTest, PeerPortOnlyWhenPositive) {
  HaStatusScript script = SingleStack();
  // Neither call may touch the 2222 set by SingleStack, nor put the default back.
  script.SetPeerPort(0);
  script.SetPeerPort(-1);
  EXPECT_EQ(script.PeerPort, 2222);
}

TEST(HaStatusScriptTest, UserNameThatNeedsQuotingIsRefused) {
  HaStatusScript script = SingleStack();
  // The field is public and accepts any text, so the refusal comes from BuildScript. The double
  // quote alone would end the MYSQL_USER string early.
  script.AdmUsername = "ha\"; rm -rf /";
  EXPECT_FALSE(script.BuildScript());
}

TEST(MysqlScriptsTest, StatusAndFlush) {
  Result<std::string> status =
      NewMysqlStatusScript("198.51.100.12", "198.51.100.11", "198.51.100.10", "br_eth0",
                           "nimvex_ha", "pw")
          .BuildScript();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(testing::MatchesScriptGolden("helper/pavra2-mysql", *status));
  EXPECT_TRUE(testing::PassesShellChecks(*status, "bash"));

  Result<std::string> flush = NewMysqlBinLogRefreshScript("nimvex_ha", "pw").BuildScripts();
  ASSERT_TRUE(flush) << flush.error().message();
  EXPECT_TRUE(testing::MatchesScriptGolden("helper/pavra2-mysql-flush-binlog", *flush));
  EXPECT_TRUE(testing::PassesShellChecks(*flush, "bash"));
}

TEST(VimpeerScriptTest, Golden) {
  Result<std::string> text = BuildVimpeerScript("ops", "198.51.100.12");
  ASSERT_TRUE(text);
  EXPECT_TRUE(testing::MatchesScriptGolden("helper/vimpeer", *text));
  EXPECT_TRUE(testing::PassesShellChecks(*text, "sh"));
}

// What bash itself makes of the script's MYSQL_PASS line.
std::string ShellValueOfPass(const std::string& script_path) {
  ExecRequest request;
  // Only the assignment line is evaluated, so the rest of the script does not run. The "_" fills
  // $0 and makes the path $1, and printf adds no newline that would spoil an exact comparison.
  request.argv = {"bash", "-c", "eval \"$(grep '^MYSQL_PASS=' \"$1\")\"; printf '%s' \"$MYSQL_PASS\"",
                  "_", script_path};
  return ProcessRunner().Run(request).out;
}

TEST(ReplicationCredentialsTest, PasswordsSurviveTheScript) {
  // Each password targets one layer: quotes and backslashes the shell literal, dollar and
  // backquote the expansion, double braces the template, and percent signs any formatting step.
  const char* passwords[] = {"plain",  "pa'ss",   "'lead",      "trail'", "''",
                             "\\'x",   "a\\b'\\", "$x`y`\"z\"", "{{not}}", "%s'%d"};
  testing::TempDir dir;
  for (const char* password : passwords) {
    SCOPED_TRACE(password);
    Result<std::string> text = NewHaStatusScript("eth0", "", "198.51.100.12", "198.51.100.10",
                                                 {"nimvex_ha", password}, "198.51.100.11")
                                   .BuildScript();
    ASSERT_TRUE(text);
    std::string path = dir.Write("pavra2-status", *text);
    Result<MysqlCredentials> read = GetMysqlReplicationCredentialsFrom(path);
    ASSERT_TRUE(read) << read.error().message();
    // The credential reader and bash have to agree on the same file; a quoting error that only one
    // of them tolerates shows up in the other comparison.
    EXPECT_EQ(read->user, "nimvex_ha");
    EXPECT_EQ(read->password, password);
    EXPECT_EQ(ShellValueOfPass(path), password);
  }
}

TEST(ReplicationCredentialsTest, MissingPieces) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* script;
    const char* user;  // null: an error is expected
    const char* password_or_error;
  };
  // With a null script the text is built in the loop, as its second line is 70000 characters long.
  // That case fails although a usable password stands on the line before.
  const Case cases[] = {
      {"no user line", "#!/bin/bash\nMYSQL_PASS='secret'\n", "root", "secret"},
      {"empty user keeps root", "MYSQL_USER=\"\"\nMYSQL_PASS='secret'\n", "root", "secret"},
      {"later password wins", "MYSQL_PASS='one'\nMYSQL_USER=\"u\"\nMYSQL_PASS=\"two\"\n", "u",
       "two"},
      {"empty password", "MYSQL_USER=\"u\"\nMYSQL_PASS=''\n", nullptr,
       "MYSQL_PASS not found in HA status script"},
      {"no password", "MYSQL_USER=\"u\"\n", nullptr, "MYSQL_PASS not found in HA status script"},
      {"line too long", nullptr, nullptr, "line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = c.script != nullptr ? c.script
                                             : "MYSQL_PASS='x'\n# " + std::string(70000, 'x') + "\n";
    Result<MysqlCredentials> read = GetMysqlReplicationCredentialsFrom(dir.Write("s", script));
    if (c.user == nullptr) {
      ASSERT_FALSE(read);
      EXPECT_THAT(read.error().message(), HasSubstr(c.password_or_error));
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->user, c.user);
    EXPECT_EQ(read->password, c.password_or_error);
  }
  // A missing file carries its own error code, so callers can tell it from a script without a
  // password.
  Result<MysqlCredentials> absent = GetMysqlReplicationCredentialsFrom(dir.Join("absent"));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().Is("not-found"));
}

TEST(ReplicationCredentialsTest, ParseVariableLines) {
  struct Case {
    const char* line;
    const char* name;
    bool assigns;
    const char* value;
  };
  // The name must be followed directly by the equals sign and start the line apart from blanks, so
  // MYSQL_USERS and an exported variable do not count. Blanks survive when the quotes open the
  // value, as in 'a b', but with a blank before the quote the result is ab. An empty value still
  // counts as an assignment.
  const Case cases[] = {
      {"  MYSQL_USER=\"nimvex_ha\"  ", "MYSQL_USER", true, "nimvex_ha"},
      {"MYSQL_USER=nimvex_ha", "MYSQL_USER", true, "nimvex_ha"},
      {"MYSQL_USERS=x", "MYSQL_USER", false, ""},
      {"export MYSQL_PASS=x", "MYSQL_PASS", false, ""},
      {"MYSQL_PASS= 'a b' ", "MYSQL_PASS", true, "ab"},
      {"MYSQL_PASS=\"\"x\"\"", "MYSQL_PASS", true, "x"},
      {"MYSQL_USER='a b'", "MYSQL_USER", true, "a b"},
      {"MYSQL_PASS=", "MYSQL_PASS", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto [value, assigns] = parseHaStatusMysqlVar(c.line, c.name);
    EXPECT_EQ(assigns, c.assigns);
    EXPECT_EQ(value, c.value);
  }
  EXPECT_EQ(parseBashSingleQuoted("'it'\\''s'"), "it's");
  // Text without quotes comes back unchanged.
  EXPECT_EQ(parseBashSingleQuoted("plain"), "plain");
}

}  // namespace
}  // namespace nvx
