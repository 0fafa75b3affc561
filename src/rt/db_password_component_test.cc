// The password on its way to a real database client: through a real sshd
// and sudo on the "peer" as the first input line, and from the shell into
// the client's own option file, where it wins over the node's.
#include "rt/db_password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/system.h"
#include "fixtures/mariadb_server.h"
#include "fixtures/scoped_env.h"
#include "fixtures/sshd_test.h"
#include "fixtures/temp_dir.h"
#include "peer/peer_connect.h"
#include "peer/ssh_session.h"

namespace nvx {
namespace {

using testing::ScopedEnv;
using testing::SshdServer;

// A string literal for SQL.
std::string SqlLiteral(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

class DbPasswordSshTest : public testing::SshdTest {};

TEST_F(DbPasswordSshTest, PeerScriptReadsThePasswordLineAndPassesTheRestOn) {
  ScopedEnv home("HOME", server().client_home());
  Result<SshClientPtr> client = getSshClient(SshdServer::kTestUser, "127.0.0.1", "", port());
  ASSERT_TRUE(client) << client.error().message();

  const std::string password = std::string(SshdServer::kTestPassword) + " $(id) `id` \\n \"q\"";
  std::string rest = "first line\nsecond $HOME line\n";
  for (int i = 0; i < 5000; ++i) rest += "0123456789abcdef\n";
  std::istringstream source(rest);
  PasswordFirstInput input(password, source);

  // Under sudo, as the database client would run; the password shows in no
  // command's text, and the shell keeps it to itself (not exported).
  std::string script = ReadDbPasswordLine() +
                       "printf '%s\\n' \"$MYSQL_PASS\" && id -un && "
                       "{ env | grep -c '^MYSQL_PASS=' || true; } && cat";
  Result<std::string> out = GetSshScriptOutput(**client, input, script, true);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, password + "\nroot\n0\n" + rest);
  EXPECT_TRUE((*client)->Close());
}

// Passwords the option file would take apart if written as they are
// (quotes, backslashes before the letters it reads as escapes, '#', blanks
// at either end, option file syntax), all logging in while the user's
// ~/.my.cnf, which the client reads last by itself, names a wrong password
// and the server's socket.
TEST(DbPasswordOptionFileTest, AnyPasswordLogsInAndWinsOverTheNodesOptionFiles) {
  Result<std::unique_ptr<testing::MariaDbServer>> server = testing::MariaDbServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  testing::TempDir home;
  home.Write(".my.cnf", "[client]\nsocket=" + (*server)->socket() +
                            "\npassword=wrong\n[mysql]\npassword=wrong\n");
  ScopedEnv env("HOME", home.path());

  const std::vector<std::string> passwords = {
      "plain",     "a\\b",       "a\"b",    "a'b",         "x\"#y",      "a#b", " lead",
      "trail ",    "\\",         "\"",      "'",           "\\n\\t\\s",  "a\\\"b", "\\\\",
      "end\\",     "\"quoted\"", "'q'",     "tab\there",   "#",          "",    "$HOME`id`",
      "[client]",  "!include /etc/passwd",  "x=y",         "ünï©ödé ✓",
  };
  for (const std::string& password : passwords) {
    SCOPED_TRACE("password: [" + password + "]");
    ASSERT_TRUE((*server)->Query("CREATE OR REPLACE USER 'u'@'localhost' IDENTIFIED BY " +
                                 SqlLiteral(password) + ";"));
    ExecRequest request;
    request.argv = {"bash", "-c",
                    DbPasswordFunction() + DbClientWords("mysql") +
                        " -u u -N -e 'SELECT CURRENT_USER()'"};
    request.env = DbPasswordEnv(password);
    request.combine_output = true;
    ExecResult run = ProcessRunner().Run(request);
    EXPECT_FALSE(run.error) << run.out;
    EXPECT_EQ(run.out, "u@localhost\n");
  }
}

}  // namespace
}  // namespace nvx
