// The password line through a real sshd and sudo on the "peer": the remote
// script reads it into MYSQL_PWD whole, and the input after it reaches the
// command unchanged.
#include "rt/db_password.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fixtures/scoped_env.h"
#include "fixtures/sshd_test.h"
#include "peer/peer_connect.h"
#include "peer/ssh_session.h"

namespace nvx {
namespace {

using testing::ScopedEnv;
using testing::SshdServer;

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

  // Under sudo, as the database client would run; the password shows only
  // in the environment of the command, never in its text.
  std::string script = ReadDbPasswordLine() +
                       "printf '%s\\n' \"$MYSQL_PWD\" && id -un && "
                       "env | grep -c '^MYSQL_PWD=' && cat";
  Result<std::string> out = GetSshScriptOutput(**client, input, script, true);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, password + "\nroot\n1\n" + rest);
  EXPECT_TRUE((*client)->Close());
}

}  // namespace
}  // namespace nvx
