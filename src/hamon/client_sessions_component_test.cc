// Ending the clients' sessions on a real server of a replicating pair: a
// client idle in the middle of a transaction (its row lock held), a
// session of the suite's own account, and the peer's replica reading the
// binary log.
#include "hamon/client_sessions.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/system.h"
#include "fixtures/db_client_seams.h"
#include "fixtures/mariadb_pair.h"
#include "fixtures/temp_dir.h"

namespace nvx::hamon {
namespace {

using testing::MariaDbServer;

// A client program kept running with its standard input open, so that its
// session stays as the statements written to it left it.
class HeldClient {
 public:
  explicit HeldClient(const std::string& defaults_file)
      : pipe_(popen(fmt::format("exec mariadb --defaults-file={} -N >/dev/null 2>&1", defaults_file).c_str(), "w")) {}
  ~HeldClient() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  bool Send(const std::string& statements) {
    return pipe_ != nullptr && fputs(statements.c_str(), pipe_) >= 0 && fflush(pipe_) == 0;
  }

 private:
  FILE* pipe_;
};

// Polls `sql` on the server until it returns `want` (at most 10 s).
bool WaitFor(MariaDbServer& s, const std::string& sql, const std::string& want) {
  for (int i = 0; i < 100; ++i) {
    Result<std::string> got = s.Query(sql);
    if (got && *got == want + "\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(ClientSessionsComponentTest, EndsTheClientsSessionsAndTheirLocksNotTheSuitesNorTheReplicas) {
  Result<testing::MariaDbPair*> shared = testing::SharedMariaDbPair();
  ASSERT_TRUE(shared) << shared.error().message();
  testing::MariaDbPair& pair = **shared;
  MariaDbServer& a = pair.a();
  const std::string password = testing::RandomPassword();
  // Outside the binary log: the pair's other tests never see it.
  ASSERT_TRUE(a.Query("SET sql_log_bin=0;\n"
                      "CREATE DATABASE IF NOT EXISTS nvx_sessions;\n"
                      "CREATE OR REPLACE TABLE nvx_sessions.t (id INT PRIMARY KEY, v INT);\n"
                      "INSERT INTO nvx_sessions.t VALUES (1, 0);\n"
                      "CREATE OR REPLACE USER 'nvx_client'@'localhost' IDENTIFIED BY '" + password + "';\n"
                      "GRANT ALL PRIVILEGES ON nvx_sessions.* TO 'nvx_client'@'localhost';\n"));
  testing::TempDir dir;
  std::string client_cnf = dir.Join("client.cnf");
  {
    std::ofstream out(client_cnf);
    out << "[client]\nuser=nvx_client\npassword=" << password << "\nsocket=" << a.socket() << "\n";
  }
  ASSERT_TRUE(pair.WaitInSync());

  HeldClient client(client_cnf);
  ASSERT_TRUE(client.Send("BEGIN; UPDATE nvx_sessions.t SET v = 1 WHERE id = 1;\n"));
  HeldClient own(a.client_defaults_file());
  ASSERT_TRUE(own.Send("SELECT 1;\n"));
  ASSERT_TRUE(WaitFor(a, "SELECT COUNT(*) FROM information_schema.INNODB_TRX", "1"));
  ASSERT_TRUE(WaitFor(a, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE user = 'root'", "2"));

  testing::LocalDbRunner runner(a.socket());
  ScopedSystem seams({&runner, nullptr, nullptr, nullptr});
  Result<int> ended = EndClientSessions({"root", a.root_password()});
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, 1);

  // The client's transaction rolled back and its lock went with it.
  EXPECT_TRUE(WaitFor(a, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE user = 'nvx_client'", "0"));
  Result<std::string> v = a.Query(
      "SET sql_log_bin=0; SET SESSION innodb_lock_wait_timeout = 2;\n"
      "UPDATE nvx_sessions.t SET v = v + 2 WHERE id = 1; SELECT v FROM nvx_sessions.t WHERE id = 1;");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "2\n");
  // The suite's own session and the peer's replica are still there.
  EXPECT_TRUE(WaitFor(a, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE user = 'root'", "2"));
  Result<std::string> dumps =
      a.Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE command LIKE 'Binlog Dump%'");
  ASSERT_TRUE(dumps);
  EXPECT_EQ(*dumps, "1\n");
  EXPECT_TRUE(pair.Healthy());

  // Nothing left to end.
  Result<int> again = EndClientSessions({"root", a.root_password()});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 0);

  EXPECT_TRUE(a.Query("SET sql_log_bin=0; DROP USER 'nvx_client'@'localhost'; DROP DATABASE nvx_sessions;"));
}

}  // namespace
}  // namespace nvx::hamon
