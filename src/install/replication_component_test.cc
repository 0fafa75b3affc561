// The replication setup of the install between two throwaway MariaDB
// servers: "local" here, "peer" behind a connection whose commands run on
// this machine against the second server. Each server listens on its own
// loopback address at the standard port, as the nodes of a pair do.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/system.h"
#include "fixtures/db_client_seams.h"
#include "fixtures/fake_runner.h"
#include "fixtures/mariadb_server.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "install/db_client.h"
#include "install/initial_replication.h"
#include "install/replication_accounts.h"
#include "install/slave_status.h"
#include "utils/random.h"

namespace nvx {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::LocalDbRunner;
using testing::LocalPeerClient;
using testing::MariaDbServer;
using testing::ScopedEnv;
using testing::TempDir;

// Two servers at 127.0.N.1:3306 and 127.0.N.2:3306.
struct Pair {
  std::unique_ptr<MariaDbServer> local, peer;
  std::string local_ip, peer_ip;
};

Result<Pair> StartPair() {
  Error last("not started");
  for (int attempt = 0; attempt < 3; ++attempt) {
    int n = 2 + static_cast<int>(static_cast<unsigned char>(KernelRandom().Bytes(1)[0]) % 240);
    Pair p{nullptr, nullptr, fmt::format("127.0.{}.1", n), fmt::format("127.0.{}.2", n)};
    testing::MariaDbOptions a, b;
    a.name = "local";
    a.extra_args = {"--bind-address=" + p.local_ip, "--port=3306"};
    b.name = "peer";
    b.server_id = 2;
    b.extra_args = {"--bind-address=" + p.peer_ip, "--port=3306"};
    auto servers = MariaDbServer::StartAll({a, b});
    if (!servers) {
      last = servers.error();
      continue;
    }
    p.local = std::move((*servers)[0]);
    p.peer = std::move((*servers)[1]);
    return p;
  }
  return Fail(last);
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// Waits until the query gives `want` on the server.
Result<std::string> AwaitRows(MariaDbServer& server, const std::string& query,
                              const std::string& want) {
  Result<std::string> got = Failf("not asked");
  for (int i = 0; i < 150; ++i) {
    got = server.Query(query);
    if (got && *got == want) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return got;
}

TEST(ReplicationComponentTest, AccountsCopyAndReplicationBothWays) {
  Result<Pair> started = StartPair();
  ASSERT_TRUE(started) << started.error().message();
  MariaDbServer& local = *started->local;
  MariaDbServer& peer = *started->peer;

  // The master's data, and data of the peer's own that the copy replaces.
  ASSERT_TRUE(local.Query(
      "CREATE DATABASE nimvex; CREATE DATABASE nimvex_rest;"
      "CREATE TABLE nimvex.ManagementNodeVO (uuid VARCHAR(32) PRIMARY KEY);"
      "INSERT INTO nimvex.ManagementNodeVO VALUES ('old-node');"
      "CREATE TABLE nimvex.VmInstanceVO (id INT PRIMARY KEY, name TEXT);"
      "INSERT INTO nimvex.VmInstanceVO VALUES (1, 'vm-1'), (2, 'vm-2');"
      "CREATE TABLE nimvex_rest.RestAPIVO (id INT PRIMARY KEY);"
      "INSERT INTO nimvex_rest.RestAPIVO VALUES (7);"));
  ASSERT_TRUE(peer.Query(
      "CREATE DATABASE nimvex;"
      "CREATE TABLE nimvex.VmInstanceVO (id INT PRIMARY KEY, name TEXT);"
      "INSERT INTO nimvex.VmInstanceVO VALUES (1, 'stale');"));

  LocalDbRunner runner(local.socket());
  runner.On("systemctl restart mariadb", [&](const ExecRequest&) {
    Status st = local.Restart();
    return st ? testing::FakeRunner::Exited(0) : testing::FakeRunner::Exited(1, st.error().message());
  });
  LocalPeerClient client(peer.socket());
  client.On("systemctl restart mariadb", [&] {
    Status st = peer.Restart();
    RemoteRun run;
    if (!st) run = RemoteRun{"", st.error().message(), Error("exit status 1", "exit-status")};
    return run;
  });
  TempDir backups, tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  ScopedSystem scope(System{&runner, nullptr, nullptr, nullptr});

  InstallArgs args;
  args.DbRootPass = local.root_password();
  args.repUser = BasicCredential{"nimvex_slave", RandomString(16)};
  args.admUser = BasicCredential{"nimvex_ha", RandomString(16)};
  args.dbThisIp = started->local_ip;
  args.dbPeerIp = started->peer_ip;
  args.syncTimeout = 30;
  args.dbBackupDst = backups.Join("nimvex-backup-db-2024-05-02T090000Z.gz");

  // The master keeps being written while it is copied: a change made
  // after the copy's snapshot must reach the peer once, one made before it
  // never again.
  ASSERT_TRUE(local.Query("CREATE TABLE nimvex.counter (id INT PRIMARY KEY, n INT);"
                          "INSERT INTO nimvex.counter VALUES (1, 0);"));
  std::atomic<bool> writing{true};
  std::atomic<int> writes{0};
  auto writer = [&] {
    while (writing) {
      if (local.Query("UPDATE nimvex.counter SET n = n + 1 WHERE id = 1;")) ++writes;
    }
  };

  ::testing::internal::CaptureStdout();
  Status st = createRepUser(args, client);
  if (st) {
    std::thread busy(writer);
    st = doInitialRep(args, client);
    writing = false;
    busy.join();
  }
  if (st) st = waitSlaveStatus(args, [&] { return getRemoteSlaveStatus(args, client); });
  if (st) st = waitLocalStatus(args, client);
  if (st) st = waitSlaveStatus(args, [&] { return getLocalSlaveStatus(args); });
  std::string shown = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message() << "\n" << shown;

  // Both accounts, with their grants, on both servers; each logs in with
  // its password.
  const std::string kAccounts =
      "SELECT CONCAT(User, '@', Host) FROM mysql.user WHERE User LIKE 'nimvex%' ORDER BY 1;";
  for (MariaDbServer* s : {&local, &peer}) {
    Result<std::string> accounts = s->Query(kAccounts);
    ASSERT_TRUE(accounts) << accounts.error().message();
    EXPECT_EQ(*accounts, "nimvex_ha@localhost\nnimvex_slave@%\nnimvex_slave@localhost\n")
        << s->name();
    Result<std::string> grants = s->Query("SHOW GRANTS FOR 'nimvex_ha'@'localhost';");
    ASSERT_TRUE(grants);
    // MariaDB 10.5 and later show REPLICATION CLIENT as BINLOG MONITOR.
    EXPECT_THAT(*grants, AllOf(HasSubstr("SUPER"), HasSubstr("RELOAD"), HasSubstr("LOCK TABLES"),
                               AnyOf(HasSubstr("REPLICATION CLIENT"), HasSubstr("BINLOG MONITOR"))));
    EXPECT_THAT(*grants, HasSubstr("ON `nimvex`.*"));
    EXPECT_THAT(*grants, HasSubstr("ON `nimvex_rest`.*"));
    Result<std::string> rep = s->Query("SHOW GRANTS FOR 'nimvex_slave'@'%';");
    ASSERT_TRUE(rep);
    EXPECT_THAT(*rep, HasSubstr("GRANT REPLICATION SLAVE ON *.*"));
  }
  SqlRun admin = RunLocalSql({"nimvex_ha", args.admUser.Password}, "SHOW GRANTS FOR CURRENT_USER;");
  EXPECT_FALSE(admin.error) << admin.output;
  SqlRun peer_admin = RunPeerSql(client, {"nimvex_ha", args.admUser.Password}, "SELECT 1;");
  EXPECT_FALSE(peer_admin.error) << peer_admin.error->message();

  // The peer holds the master's data; the old registrations are gone on
  // both.
  for (const char* q : {"SELECT * FROM nimvex.VmInstanceVO ORDER BY id;",
                        "SELECT * FROM nimvex_rest.RestAPIVO;",
                        "SELECT COUNT(*) FROM nimvex.ManagementNodeVO;"}) {
    EXPECT_EQ(peer.Query(q).value_or("?"), local.Query(q).value_or("!")) << q;
  }
  EXPECT_EQ(peer.Query("SELECT name FROM nimvex.VmInstanceVO WHERE id=1;").value_or(""), "vm-1\n");
  EXPECT_EQ(local.Query("SELECT COUNT(*) FROM nimvex.ManagementNodeVO;").value_or(""), "0\n");

  // Every write of the master counted once on the peer.
  EXPECT_GT(writes.load(), 10);
  Result<std::string> counted = local.Query("SELECT n FROM nimvex.counter;");
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, std::to_string(writes.load()) + "\n");
  EXPECT_EQ(AwaitRows(peer, "SELECT n FROM nimvex.counter;", *counted).value_or("<error>"),
            *counted);

  // Replication runs both ways.
  ASSERT_TRUE(local.Query("INSERT INTO nimvex.VmInstanceVO VALUES (3, 'from-local');"));
  EXPECT_EQ(AwaitRows(peer, "SELECT name FROM nimvex.VmInstanceVO WHERE id=3;", "from-local\n")
                .value_or("<error>"),
            "from-local\n");
  ASSERT_TRUE(peer.Query("INSERT INTO nimvex.VmInstanceVO VALUES (4, 'from-peer');"));
  EXPECT_EQ(AwaitRows(local, "SELECT name FROM nimvex.VmInstanceVO WHERE id=4;", "from-peer\n")
                .value_or("<error>"),
            "from-peer\n");

  // No password on any command line, here or on the peer.
  const std::vector<std::string> secrets = {args.DbRootPass, args.repUser->Password,
                                            args.admUser.Password};
  for (const ExecRequest& r : runner.requests()) {
    for (const std::string& s : secrets) {
      EXPECT_THAT(testing::CommandLine(r), Not(HasSubstr(s)));
    }
  }
  for (const LocalPeerClient::Call& c : client.calls()) {
    for (const std::string& s : secrets) EXPECT_THAT(c.command, Not(HasSubstr(s)));
  }
  for (const std::string& s : secrets) EXPECT_THAT(shown, Not(HasSubstr(s)));

  // The dump ended where the backup path says, nothing stayed behind.
  EXPECT_THAT(shown, HasSubstr("\nLocal database backuped to " + args.dbBackupDst + "\n"));
  Result<std::string> dump = RealFileSystem().ReadFile(args.dbBackupDst);
  ASSERT_TRUE(dump) << dump.error().message();
  EXPECT_THAT(*dump, HasSubstr("CHANGE MASTER TO MASTER_LOG_FILE='mysql-bin."));
  EXPECT_THAT(*dump, HasSubstr("'vm-1'"));
  EXPECT_TRUE(Entries(tmp.path()).empty());
}

}  // namespace
}  // namespace nvx
