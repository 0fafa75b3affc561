// The replicating pair that the database tests stand on: it must really
// replicate both ways, and its break helpers must leave the errors they
// promise.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "base/system.h"

#include "fixtures/mariadb_pair.h"

namespace nvx::testing {
namespace {

TEST(MariaDbPairTest, ReplicatesRowsBothWays) {
  auto pair = SharedMariaDbPair();
  ASSERT_TRUE(pair) << pair.error().message();
  MariaDbPair& p = **pair;

  ASSERT_TRUE(p.a().Query("CREATE DATABASE both_ways;\n"
                          "CREATE TABLE both_ways.t (id INT AUTO_INCREMENT PRIMARY KEY, origin CHAR(1));\n"
                          "INSERT INTO both_ways.t (origin) VALUES ('a');\n"));
  // The table must have reached b before b inserts into it, or that insert would fail.
  ASSERT_TRUE(p.WaitInSync()) << "a -> b";
  ASSERT_TRUE(p.b().Query("INSERT INTO both_ways.t (origin) VALUES ('b');\n"));
  auto synced = p.WaitInSync();
  ASSERT_TRUE(synced) << synced.error().message();

  // Offsets 1 and 2 with increment 2: each side's keys stay its own.
  for (MariaDbServer* s : {&p.a(), &p.b()}) {
    // Both servers must list both rows: a's insert took id 1 and b's took id 2.
    auto rows = s->Query("SELECT id, origin FROM both_ways.t ORDER BY id;\n");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, "1\ta\n2\tb\n") << "on " << s->name();
  }
}

TEST(MariaDbPairTest, BreakHelpersLeaveTheirErrorsAndResetHeals) {
  auto pair = SharedMariaDbPair();
  ASSERT_TRUE(pair) << pair.error().message();
  MariaDbPair& p = **pair;

  // The conflicting row stops the thread that applies changes, while the one that fetches them
  // keeps running, hence No beside Yes.
  auto dup = p.BreakWithDuplicateKey(p.b());
  ASSERT_TRUE(dup) << dup.error().message();
  EXPECT_EQ(dup->at("Slave_SQL_Running"), "No");
  EXPECT_EQ(dup->at("Slave_IO_Running"), "Yes");
  EXPECT_NE(dup->at("Last_SQL_Error").find("Duplicate entry"), std::string::npos);
  EXPECT_FALSE(p.Healthy());

  // Breaks the other side while b is still broken, so the reset below has to heal two different
  // faults. 1236 is the server's error for a failed read of the source's binary log.
  auto purged = p.BreakWithPurgedBinlog(p.a());
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(purged->at("Slave_IO_Running"), "No");
  EXPECT_EQ(purged->at("Last_IO_Errno"), "1236");

  auto reset = p.Reset();
  ASSERT_TRUE(reset) << reset.error().message();
  EXPECT_TRUE(p.Healthy());
  // Empty output means that no database of this name is left on a after the reset.
  auto left = p.a().Query("SHOW DATABASES LIKE 'nvx_fixture';\n");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "");
}

TEST(MariaDbServerTest, RootNeedsThePasswordFromTheOptionFile) {
  MariaDbOptions options;
  options.name = "lone";
  options.log_bin = false;
  auto server = MariaDbServer::Start(options);
  ASSERT_TRUE(server) << server.error().message();
  MariaDbServer& s = **server;
  // value_or turns a failed query into a plain mismatch.
  EXPECT_EQ(s.Query("SELECT @@port, @@server_id;\n").value_or(""),
            std::to_string(s.port()) + "\t1\n");

  // Without the option file the client gets in neither by socket nor by TCP.
  ExecRequest req;
  // The client accepts --no-defaults only as its first option; it keeps other option files from
  // supplying a password.
  req.argv = {"mariadb", "--no-defaults", "-uroot", "--socket=" + s.socket(), "-e", "SELECT 1"};
  EXPECT_TRUE(ProcessRunner().Run(req).error);
  req.argv = {"mariadb", "--no-defaults", "-uroot", "-h127.0.0.1", "--protocol=tcp",
              "-P" + std::to_string(s.port()), "-e", "SELECT 1"};
  EXPECT_TRUE(ProcessRunner().Run(req).error);

  // Copied now because s refers to the object that the reset below destroys.
  pid_t pid = s.pid();
  std::string dir = s.datadir();
  server->reset();
  // Signal 0 delivers nothing and just tests whether the process exists. A child that has exited
  // but was not waited for would still count as existing.
  EXPECT_NE(::kill(pid, 0), 0) << "server still running after the fixture went";
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace nvx::testing
