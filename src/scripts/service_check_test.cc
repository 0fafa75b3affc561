#include "scripts/service_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/system.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The password mixes a single quote, a blank, "$", a double quote and a backslash, each of which a
// shell would treat specially if the quoting slipped.
const BasicCredential kCredential{"nimvex_ha", "Kq7m'Z2 pX$9\"sL\\w"};

ExecResult RunCommand(std::vector<std::string> argv) {
  ExecRequest req;
  req.argv = std::move(argv);
  // Joins the tool's error stream to `out`, the text that the failing expectations print.
  req.combine_output = true;
  return ProcessRunner().Run(req);
}

// A failed build is recorded as a non-fatal failure and yields an empty string, so the caller goes
// on and its own text checks fail too.
std::string Render(const ServiceCheckCtx& ctx) {
  Result<std::string> r = ctx.BuildConf();
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::string();
}

TEST(ServiceCheckCtxTest, NewFillsTheModel) {
  ServiceCheckCtx ctx = NewServiceCheckCtx("/var/log/nimvex/nx-vip-198.51.100.10.log", kCredential);
  EXPECT_EQ(ctx.VrrpScriptPath, "/usr/local/pavra2/bin");
  EXPECT_EQ(ctx.VrrpNotifierName, "nx-keepalived-notify");
  EXPECT_EQ(ctx.AdmUsername, "nimvex_ha");
  // A single quote cannot stand inside a single-quoted word, so it is written as '\'': close the
  // word, add an escaped quote, open it again. Everything else, "$" and backslash included, stays
  // literal.
  EXPECT_EQ(ctx.AdmPasswordShellLiteral, "'Kq7m'\\''Z2 pX$9\"sL\\w'");
  EXPECT_EQ(ctx.VrrpLogPath, "/var/log/nimvex/nx-vip-198.51.100.10.log");
  EXPECT_EQ(ctx.TimeoutCommand, "/usr/bin/timeout");
  EXPECT_EQ(ctx.NetworkProbeTimeout, 2);
  EXPECT_EQ(ctx.DatabaseCommandTimeout, 3);
  EXPECT_EQ(ctx.ServiceCommandTimeout, 5);
  EXPECT_EQ(ctx.CommandKillGrace, 1);
}

TEST(ServiceCheckCtxTest, ScriptHeadCarriesTheModel) {
  std::string script = Render(NewServiceCheckCtx("/var/log/nimvex/nx-vip-198.51.100.10.log", kCredential));
  // The shebang has to be the very first bytes of the file for the kernel to honour it, hence
  // StartsWith and not HasSubstr.
  EXPECT_THAT(script, StartsWith("#!/bin/bash\n# This file is auto-generated, edit with caution!\n"
                                 "PATH=\"/bin:/usr/bin:/sbin:/usr/sbin:\"\nexport PATH\n"));
  // The line breaks on both sides make this match a whole line. With umask 037 a file requested as
  // 0666 is created as 0640.
  EXPECT_THAT(script, HasSubstr("\numask 037\n"));
  EXPECT_THAT(script, HasSubstr("\nMYSQL_USER='nimvex_ha'\n"));
  EXPECT_THAT(script, HasSubstr("\nMYSQL_PASS='Kq7m'\\''Z2 pX$9\"sL\\w'\n"));
  // From the model's limit of 3 and grace of 1: timeout sends TERM after 3 seconds and KILL 1
  // second later.
  EXPECT_THAT(script, HasSubstr("\nDB_TIMEOUT=('/usr/bin/timeout' -k 1s 3s)\n"));
  EXPECT_THAT(script, HasSubstr("SERVICE_CMD=('/usr/bin/timeout' -k 1s 5s systemctl)"));
  EXPECT_THAT(script, HasSubstr("\nLOG_FILE='/var/log/nimvex/nx-vip-198.51.100.10.log'\n"));
  // Two quoted words with a bare slash between them join into one shell word, the path
  // /usr/local/pavra2/bin/nx-keepalived-notify.
  EXPECT_THAT(script, HasSubstr("\nNOTIFIER='/usr/local/pavra2/bin'/'nx-keepalived-notify'\n"));
  EXPECT_THAT(script, HasSubstr("\nPAVRA2_BIN='/usr/local/bin/pavra2'\n"));
  EXPECT_THAT(script, HasSubstr("\nDBSYNC_LOCK_FILE='/var/run/pavra2-dbsync.lock'\n"));
}

// The password appears once, in its assignment, and reaches the clients
// only in their option file: no password option on any command line. Every
// client call runs under the time limit and gives up on a silent connect.
TEST(ServiceCheckCtxTest, PasswordStaysOffCommandLines) {
  std::string script = Render(NewServiceCheckCtx("/var/log/x.log", kCredential));
  std::string literal = PasswordShellLiteral(kCredential.Password);
  size_t first = script.find(literal);
  // Fatal on purpose: npos + 1 wraps to 0, and the next search would then start over from the
  // beginning.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(script.find(literal, first + 1), std::string::npos);
  EXPECT_THAT(script, Not(HasSubstr("--password")));
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    // Limited to lines naming the clients, since " -p" is an ordinary option of other commands.
    // "mysqladmin" contains "mysql" and is covered as well.
    if (line.find("mysql") != std::string::npos) {
      EXPECT_THAT(line, Not(HasSubstr(" -p")));
    }
  }
  // The process substitution hands the client only a file path, so that is all its argument list
  // shows. The option must come first, because the client accepts --defaults-file only there.
  EXPECT_THAT(script, HasSubstr("\"${DB_TIMEOUT[@]}\" mysql --defaults-file=<(db_password_options) "
                                "--connect-timeout=5 -s --user=\"$MYSQL_USER\" \"$@\"\n"));
  EXPECT_THAT(script, HasSubstr("\"${DB_TIMEOUT[@]}\" mysqladmin --defaults-file=<(db_password_options) "
                                "--connect-timeout=5 --user=\"$MYSQL_USER\" \"$@\"\n"));
}

// Odd values must not break the script: each is one shell word.
TEST(ServiceCheckCtxTest, ScriptIsValidBashAndShellcheckClean) {
  testing::TempDir dir;
  struct Variant {
    const char* name;
    ServiceCheckCtx ctx;
  } variants[] = {
      {"default", NewServiceCheckCtx("/var/log/nimvex/nx-vip-198.51.100.10.log", kCredential)},
      {"empty password", NewServiceCheckCtx("/var/log/nimvex/nx-vip-fd00:5ee::100.log", {"nimvex_ha", ""})},
      {"odd values", NewServiceCheckCtx("/var/log/nim vex/it's $x.log", {"o'dd \"user\"", "a b"})},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    std::string path = dir.Write("pavra2-service-check", Render(v.ctx));
    // With -n bash parses the file and runs none of it.
    ExecResult syntax = RunCommand({"bash", "-n", path});
    EXPECT_FALSE(syntax.error) << syntax.out;
    ExecResult lint = RunCommand({"shellcheck", "--shell=bash", "--severity=style", path});
    // Tells a missing tool apart from lint findings, and ends the test before an unstarted run
    // could be judged.
    ASSERT_TRUE(lint.started) << "shellcheck is not installed";
    EXPECT_FALSE(lint.error) << lint.out;
  }
}

}  // namespace
}  // namespace nvx
