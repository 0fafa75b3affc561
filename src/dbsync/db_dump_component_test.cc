// The dump, the import and the slave change between two throwaway MariaDB
// servers: "local" here, "peer" behind a connection whose commands run on
// this machine against the second server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "dbsync/db_dump.h"
#include "dbsync/pipeline_gates.h"
#include "fixtures/capture_stdout.h"
#include "fixtures/db_client_seams.h"
#include "fixtures/mariadb_pair.h"
#include "fixtures/mariadb_server.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "rt/db_backup.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using testing::LocalDbRunner;
using testing::LocalPeerClient;
using testing::MariaDbServer;

// Gives each test two fresh servers. system_ is declared after runner_ and so destroyed before it,
// which means the installed System never points at a dead runner.
class DbDumpComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MariaDbOptions a, b;
    a.name = "local";
    b.name = "peer";
    // Replication refuses a master whose server id equals the slave's, so the second server needs
    // an id of its own.
    b.server_id = 2;
    auto servers = MariaDbServer::StartAll({a, b});
    ASSERT_TRUE(servers) << servers.error().message();
    local_ = std::move((*servers)[0]);
    peer_ = std::move((*servers)[1]);
    runner_ = std::make_unique<LocalDbRunner>(local_->socket());
    client_ = std::make_shared<LocalPeerClient>(peer_->socket());
    // Only the command runner is replaced; it sends the local client commands of the code under
    // test to the first server's socket.
    system_ = std::make_unique<ScopedSystem>(System{runner_.get(), nullptr, nullptr, nullptr});
  }

  // A failed query comes back as text, so a comparison fails with the server's message in it
  // instead of reading a missing value.
  std::string Rows(MariaDbServer& s, const std::string& q) {
    Result<std::string> r = s.Query(q);
    return r ? *r : "error: " + r.error().message();
  }

  std::unique_ptr<MariaDbServer> local_, peer_;
  std::unique_ptr<LocalDbRunner> runner_;
  std::shared_ptr<LocalPeerClient> client_;
  std::unique_ptr<ScopedSystem> system_;
  testing::TempDir dir_;
};

TEST_F(DbDumpComponentTest, SkippedTablesStayOutOfTheDumpAndTheRestReachesThePeer) {
  // One table to keep and both tables of group3, one in each database, so the skip is tested
  // across schemas.
  ASSERT_TRUE(local_->Query(
      "CREATE DATABASE nimvex; CREATE DATABASE nimvex_rest;"
      "CREATE TABLE nimvex.VmInstanceVO (id INT PRIMARY KEY, name TEXT);"
      "INSERT INTO nimvex.VmInstanceVO VALUES (1, 'vm-1'), (2, 'vm-2');"
      "CREATE TABLE nimvex.NotificationVO (id INT PRIMARY KEY);"
      "INSERT INTO nimvex.NotificationVO VALUES (5);"
      "CREATE TABLE nimvex_rest.RestAPIVO (id INT PRIMARY KEY);"
      "INSERT INTO nimvex_rest.RestAPIVO VALUES (7);"));
  // The peer's stale copy goes with -d.
  ASSERT_TRUE(peer_->Query(
      "CREATE DATABASE nimvex; CREATE DATABASE nimvex_rest;"
      "CREATE TABLE nimvex.VmInstanceVO (id INT PRIMARY KEY, name TEXT);"
      "INSERT INTO nimvex.VmInstanceVO VALUES (1, 'stale'), (9, 'gone');"
      "CREATE TABLE nimvex.NotificationVO (id INT PRIMARY KEY);"
      "CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=1;"));
  // Taken before the dump. Nothing writes to the local server afterwards, so the position inside
  // the dump has to be exactly this one.
  Result<std::map<std::string, std::string>> master = local_->QueryRow("SHOW MASTER STATUS");
  ASSERT_TRUE(master) << master.error().message();

  Result<TempFile> dump = GetTempFile(dir_.path());
  ASSERT_TRUE(dump);
  testing::CaptureStdout out;
  // Mode 4 leaves out NotificationVO and RestAPIVO; an empty move_dir keeps the file where it is.
  Status st = ExportMasterDatabase(*dump, "", local_->root_password(), 4);
  ASSERT_TRUE(st) << st.error().message() << out.text();
  if (st) st = ImportDatabaseToSlave(*client_, peer_->root_password(), true, *dump);
  ASSERT_TRUE(st) << st.error().message() << out.text();

  // Row 1 lost its 'stale' name and row 9 is gone, so the peer's old table was replaced and not
  // merged.
  EXPECT_EQ(Rows(*peer_, "SELECT * FROM nimvex.VmInstanceVO ORDER BY id;"), "1\tvm-1\n2\tvm-2\n");
  // The peer had a NotificationVO of its own. Its absence shows two things: the old database was
  // dropped, and the dump did not bring the table back.
  EXPECT_EQ(Rows(*peer_, "SHOW TABLES FROM nimvex;"), "VmInstanceVO\n");
  // An empty answer means that the database exists without tables; a missing database would give
  // an "error: " text instead.
  EXPECT_EQ(Rows(*peer_, "SHOW TABLES FROM nimvex_rest;"), "");
  // The dump carries the master's position; loading it set the peer's.
  Result<std::map<std::string, std::string>> slave = peer_->QueryRow("SHOW SLAVE STATUS");
  ASSERT_TRUE(slave) << slave.error().message();
  EXPECT_EQ((*slave)["Master_Log_File"], (*master)["File"]);
  EXPECT_EQ((*slave)["Read_Master_Log_Pos"], (*master)["Position"]);
  EXPECT_THAT(out.text(), ::testing::Not(HasSubstr(local_->root_password())));
}

TEST_F(DbDumpComponentTest, StartPointsThePeersSlaveAtTheMastersCurrentPosition) {
  // These writes move the master's log forward, so the position read next lies behind events the
  // slave must not replay.
  ASSERT_TRUE(local_->Query("CREATE DATABASE moved; CREATE TABLE moved.t (id INT);"
                            "INSERT INTO moved.t VALUES (1);"));
  Result<std::map<std::string, std::string>> master = local_->QueryRow("SHOW MASTER STATUS");
  ASSERT_TRUE(master) << master.error().message();
  // Stands in for ScriptMasterStatus and asks the local server directly. It also checks that
  // `remote` arrives unchanged, since that flag decides which node counts as the master.
  MasterStatusReader read_local = [&](bool remote) -> Result<MysqlMasterStatus> {
    EXPECT_TRUE(remote);
    return ParseMysqlMasterStatus(local_->QueryVertical("SHOW MASTER STATUS").value_or(""));
  };
  SshClientWrapper wrapper = NewSshWrapper(client_, false, "nimvex", "127.0.0.1", 22);
  testing::CaptureStdout out;
  Status st = ChangeSlaveReplication("start", peer_->root_password(), "127.0.0.1", wrapper, true,
                                     read_local);
  ASSERT_TRUE(st) << st.error().message() << out.text();

  Result<std::map<std::string, std::string>> slave = peer_->QueryRow("SHOW SLAVE STATUS");
  ASSERT_TRUE(slave) << slave.error().message();
  EXPECT_EQ((*slave)["Master_Host"], "127.0.0.1");
  EXPECT_EQ((*slave)["Master_Log_File"], (*master)["File"]);
  EXPECT_EQ((*slave)["Exec_Master_Log_Pos"], (*master)["Position"]);
  EXPECT_EQ((*slave)["Connect_Retry"], "10");
  // Only the SQL thread is checked: it runs even while the slave has no connection to its master,
  // and this test does not provide a working one.
  EXPECT_EQ((*slave)["Slave_SQL_Running"], "Yes");

  // The same reader is passed, but "stop" does not call it.
  ASSERT_TRUE(ChangeSlaveReplication("stop", peer_->root_password(), "127.0.0.1", wrapper, true,
                                     read_local));
  slave = peer_->QueryRow("SHOW SLAVE STATUS");
  ASSERT_TRUE(slave);
  EXPECT_EQ((*slave)["Slave_SQL_Running"], "No");
}

// The node that is copied onto its peer replicates from that peer too. The
// peer's drop and reload must not come back to it: it would lose its own
// databases, and with them every row written after the dump.
TEST(DbDumpPairTest, ThePeersRewriteNeverComesBackToTheMaster) {
  // Here the servers replicate from each other, unlike the fixture's pair, so a statement logged
  // on the peer would really travel back to the master.
  auto pair = testing::MariaDbPair::Start();
  ASSERT_TRUE(pair) << pair.error().message();
  testing::MariaDbServer& master = (*pair)->a();
  testing::MariaDbServer& peer = (*pair)->b();
  ASSERT_TRUE(master.Query("CREATE DATABASE nimvex; CREATE DATABASE nimvex_rest;"
                           "CREATE TABLE nimvex.VmInstanceVO (id INT PRIMARY KEY);"
                           "INSERT INTO nimvex.VmInstanceVO VALUES (1);"));
  // The peer gets its databases through replication. They must be there before the import, whose
  // drop statements have no IF EXISTS.
  ASSERT_TRUE((*pair)->WaitInSync());
  LocalDbRunner runner(master.socket());
  // Covers the export only, which runs on the master; the import reaches the peer through
  // `client`.
  ScopedSystem system{System{&runner, nullptr, nullptr, nullptr}};
  LocalPeerClient client(peer.socket());
  testing::TempDir dir;
  Result<TempFile> dump = GetTempFile(dir.path());
  ASSERT_TRUE(dump);
  testing::CaptureStdout out;
  ASSERT_TRUE(ExportMasterDatabase(*dump, "", master.root_password(), 0)) << out.text();
  // Row 2 is written after the dump and is therefore missing from it. Were the peer's drop and
  // reload to come back, the master would be left with row 1 alone.
  ASSERT_TRUE(master.Query("INSERT INTO nimvex.VmInstanceVO VALUES (2);"));
  Status st = ImportDatabaseToSlave(client, peer.root_password(), true, *dump);
  ASSERT_TRUE(st) << st.error().message() << out.text();

  // Whatever the peer logged has reached the master by now.
  ASSERT_TRUE((*pair)->WaitCaughtUp(master));
  Result<std::string> rows = master.Query("SELECT id FROM nimvex.VmInstanceVO ORDER BY id;");
  EXPECT_EQ(rows ? *rows : rows.error().message(), "1\n2\n");

  // The same for the restore of the peer's backup after a failed import.
  const std::string backup = dir.path() + "/backup.gz";
  // The dump client takes its password from this variable, which keeps it off the command line
  // built below.
  testing::ScopedEnv password("MYSQL_PWD", peer.root_password());
  ASSERT_EQ(std::system(("mariadb-dump --socket=" + peer.socket() +
                         " -uroot --databases nimvex nimvex_rest | gzip > " + backup)
                            .c_str()),
            0);
  // The import left the peer's slave stopped: row 3 lives on the master only.
  ASSERT_TRUE(master.Query("INSERT INTO nimvex.VmInstanceVO VALUES (3);"));
  // The backup was taken from the peer after the import and so holds row 1 only. A logged restore
  // would cost the master rows 2 and 3, which is what the last comparison looks for.
  st = tryAutoRecover(client, "root", peer.root_password(), backup);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE((*pair)->WaitCaughtUp(master));
  rows = master.Query("SELECT id FROM nimvex.VmInstanceVO ORDER BY id;");
  EXPECT_EQ(rows ? *rows : rows.error().message(), "1\n2\n3\n");
}

}  // namespace
}  // namespace nvx
