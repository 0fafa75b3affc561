// The database client against throwaway MariaDB servers: this node's client
// through the command seam, the peer's through a connection whose commands
// run here against a second server. Passwords that a shell or SQL would
// take apart still log in, none of them shows in a command, and none that
// an option file of the node holds takes their place.
#include "install/db_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/system.h"
#include "fixtures/db_client_seams.h"
#include "fixtures/fake_runner.h"
#include "fixtures/mariadb_server.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "rt/db_backup.h"
#include "rt/temp_file.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::LocalDbRunner;
using testing::LocalPeerClient;
using testing::MariaDbServer;

// Blanks, both quotes, a backslash, shell expansions and SQL comment marks.
const std::string kOddPassword = "o d'd\"\\$(id)`id`;-- #%";

// Two servers serve the whole suite, while the runner and the peer client are new for each test,
// so the recorded commands belong to one test alone. What a test creates in a database stays there
// for the tests after it.
class DbClientComponentTest : public ::testing::Test {
 protected:
  // A failed start is only noted here; SetUp then fails each test with the noted message.
  static void SetUpTestSuite() {
    testing::MariaDbOptions a, b;
    a.name = "local";
    b.name = "peer";
    // The differing id lets a query show which server answered: 1 is this node's, 2 the peer's.
    b.server_id = 2;
    auto servers = MariaDbServer::StartAll({a, b});
    if (!servers) {
      start_error_ = servers.error().message();
      return;
    }
    local_ = std::move((*servers)[0]);
    peer_ = std::move((*servers)[1]);
    // Both servers get the same account, its password written through SqlQuote, so each login as
    // odd also depends on that escaping being right.
    for (MariaDbServer* s : {local_.get(), peer_.get()}) {
      Result<std::string> made = s->Query(
          "CREATE USER 'odd'@'localhost' IDENTIFIED BY " + SqlQuote(kOddPassword) + ";");
      if (!made) start_error_ = made.error().message();
    }
  }
  static void TearDownTestSuite() {
    local_.reset();
    peer_.reset();
  }
  void SetUp() override { ASSERT_TRUE(local_ && peer_) << start_error_; }

  // No request to run a program and no peer command holds a secret.
  void ExpectNoSecretInCommands(const std::vector<std::string>& secrets) {
    // Local runs are recorded by the runner and peer runs by the peer client, so both lists have
    // to be searched.
    for (const ExecRequest& r : runner_.requests()) {
      for (const std::string& s : secrets) {
        EXPECT_THAT(testing::CommandLine(r), Not(HasSubstr(s)));
      }
    }
    for (const LocalPeerClient::Call& c : peer_client_.calls()) {
      for (const std::string& s : secrets) EXPECT_THAT(c.command, Not(HasSubstr(s)));
    }
  }

  static inline std::unique_ptr<MariaDbServer> local_, peer_;
  static inline std::string start_error_;
  // Members are built before SetUp can stop the test, so they must cope with servers that never
  // started; hence the empty socket path.
  LocalDbRunner runner_{local_ ? local_->socket() : ""};
  LocalPeerClient peer_client_{peer_ ? peer_->socket() : ""};
  // Declared after runner_, whose address it holds, so that it is destroyed first.
  ScopedSystem scope_{System{&runner_, nullptr, nullptr, nullptr}};
};

TEST_F(DbClientComponentTest, LogsInOnBothNodesWithAnyPassword) {
  // The same login is used on the peer below, so both servers must have the same root password.
  const DbLogin root{"root", local_->root_password()};
  const DbLogin odd{"odd", kOddPassword};

  // With -N the client leaves out the column names, so the output is the row alone, its two values
  // separated by a tab.
  SqlRun here = RunLocalSql(root, "SELECT @@server_id, CURRENT_USER();", {"-s", "-N"});
  ASSERT_FALSE(here.error) << here.output;
  EXPECT_EQ(here.output, "1\troot@localhost\n");
  here = RunLocalSql(odd, "SELECT CURRENT_USER();", {"-s", "-N"});
  ASSERT_FALSE(here.error) << here.output;
  EXPECT_EQ(here.output, "odd@localhost\n");

  // No -s is needed for tab-separated output here: the client's input is not a terminal, so it
  // runs in batch mode.
  SqlRun there = RunPeerSql(peer_client_, root, "SELECT @@server_id, CURRENT_USER();", {"-N"});
  ASSERT_FALSE(there.error) << there.error->message();
  EXPECT_EQ(there.output, "2\troot@localhost\n");
  there = RunPeerSql(peer_client_, odd, "SELECT CURRENT_USER();", {"-N"});
  ASSERT_FALSE(there.error) << there.error->message();
  EXPECT_EQ(there.output, "odd@localhost\n");

  ExpectNoSecretInCommands({kOddPassword, local_->root_password()});
}

// The server's words turn up in different places: a local run keeps standard error in its output,
// while a peer run carries it in the error message.
TEST_F(DbClientComponentTest, WrongPasswordAndBadStatementsFailWithTheServersWords) {
  SqlRun here = RunLocalSql({"odd", "wrong"}, "SELECT 1;");
  ASSERT_TRUE(here.error);
  EXPECT_THAT(here.output, HasSubstr("Access denied for user 'odd'@'localhost'"));

  SqlRun there = RunPeerSql(peer_client_, {"odd", "wrong"}, "SELECT 1;");
  ASSERT_TRUE(there.error);
  EXPECT_THAT(there.error->message(), HasSubstr("Access denied for user 'odd'@'localhost'"));

  // A failing statement stops the rest.
  there = RunPeerSql(peer_client_, {"root", local_->root_password()},
                     "SELECT * FROM no_such_db.t; CREATE DATABASE never_made;");
  ASSERT_TRUE(there.error);
  EXPECT_THAT(there.error->message(), HasSubstr("ERROR 1146"));
  // Asks the server directly. An empty answer means the CREATE DATABASE after the failing SELECT
  // never ran, since the client quits at the first error unless told to go on.
  Result<std::string> dbs = peer_->Query("SHOW DATABASES LIKE 'never_made';");
  ASSERT_TRUE(dbs);
  EXPECT_EQ(*dbs, "");
}

TEST_F(DbClientComponentTest, SqlQuotedValuesArriveUnchanged) {
  // Holds both quotes, a backslash, a line break, LIKE wildcards and a comment mark.
  const std::string value = "a'b\\c\"d\n%_;-- e";
  // HEX keeps the client's own output escaping out of the comparison: in batch mode it would print
  // the line break and the backslash as escape sequences.
  SqlRun run = RunLocalSql({"root", local_->root_password()},
                           "SELECT HEX(" + SqlQuote(value) + ");", {"-s", "-N"});
  ASSERT_FALSE(run.error) << run.output;
  std::string hex;
  // The unsigned type keeps each byte in 0 to 255 for the format; the first three characters, a'b,
  // become 612762.
  for (unsigned char c : value) hex += fmt::format("{:02X}", c);
  EXPECT_EQ(run.output, hex + "\n");
}

TEST_F(DbClientComponentTest, DumpHereLoadsOnThePeer) {
  const DbLogin root{"root", local_->root_password()};
  std::string rows;
  // The comma goes before every row but the first: (0, ...),(1, ...). 3000 rows of 200 characters
  // make 600000 bytes of text, the sum checked on the peer at the end.
  for (int i = 0; i < 3000; ++i) rows += fmt::format("{}({}, REPEAT('x', 200))", i ? "," : "", i);
  ASSERT_TRUE(local_->Query("DROP DATABASE IF EXISTS carried; CREATE DATABASE carried;"
                            "CREATE TABLE carried.t (id INT PRIMARY KEY, v TEXT);"
                            "INSERT INTO carried.t VALUES " + rows + ";"));

  Result<TempFile> dump = GetTempFile("");
  ASSERT_TRUE(dump) << dump.error().message();
  Status dumped = DumpLocalDatabases("root", local_->root_password(),
                                     {"--databases", "carried", "--single-transaction"},
                                     dump->path());
  ASSERT_TRUE(dumped) << dumped.error().message();
  // The text values alone take 600000 bytes, so a smaller file would mean rows are missing from
  // the dump.
  ASSERT_GT(dump->Size().value_or(0), 600000);
  ASSERT_TRUE(dump->Rewind());
  FileInput input(dump->fd());
  // No database has to be named: with --databases the dump carries its own CREATE DATABASE and USE
  // statements.
  Status loaded = StreamToPeerSql(peer_client_, root, input);
  (void)RealFileSystem().Remove(dump->path());
  // Checked only after the file is removed, so a failed load leaves no dump behind.
  ASSERT_TRUE(loaded) << loaded.error().message();

  Result<std::string> count = peer_->Query("SELECT COUNT(*), SUM(LENGTH(v)) FROM carried.t;");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, "3000\t600000\n");
  ExpectNoSecretInCommands({local_->root_password()});
}

// The user's ~/.my.cnf is the last option file the clients read by
// themselves; a password in it loses to the suite's on both nodes, for
// mysql and mysqldump alike, while its other settings still apply.
TEST_F(DbClientComponentTest, PasswordInAnOptionFileDoesNotWin) {
  testing::TempDir home;
  // The database setting is the control: a login alone could also mean that the file was never
  // read, but DATABASE() returning information_schema shows that it was.
  home.Write(".my.cnf",
             "[client]\npassword=wrong\n"
             "[mysql]\npassword=wrong\ndatabase=information_schema\n"
             "[mysqldump]\npassword=wrong\n");
  // The client looks for .my.cnf under HOME, and the peer's commands run on this machine too, so
  // one variable covers both sides.
  testing::ScopedEnv env("HOME", home.path());
  const DbLogin odd{"odd", kOddPassword};

  SqlRun here = RunLocalSql(odd, "SELECT CURRENT_USER(), DATABASE();", {"-s", "-N"});
  ASSERT_FALSE(here.error) << here.output;
  EXPECT_EQ(here.output, "odd@localhost\tinformation_schema\n");
  SqlRun there = RunPeerSql(peer_client_, odd, "SELECT CURRENT_USER(), DATABASE();", {"-N"});
  ASSERT_FALSE(there.error) << there.error->message();
  EXPECT_EQ(there.output, "odd@localhost\tinformation_schema\n");

  ASSERT_TRUE(local_->Query("CREATE DATABASE IF NOT EXISTS optfile;"
                            "CREATE TABLE IF NOT EXISTS optfile.kept (id INT);"));
  std::string dump = home.Join("dump.sql");
  // With --no-data the dump holds table definitions only, so the CREATE TABLE text is what proves
  // that the login worked.
  Status dumped = DumpLocalDatabases("root", local_->root_password(),
                                     {"--databases", "optfile", "--no-data"}, dump);
  ASSERT_TRUE(dumped) << dumped.error().message();
  std::ifstream in(dump);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("CREATE TABLE `kept`"));

  std::string backup = home.Join("peer-backup.gz");
  Status backed = BackupSlaveDBs(peer_client_, peer_->root_password(), backup, false);
  ASSERT_TRUE(backed) << backed.error().message();
  ASSERT_TRUE(std::filesystem::exists(backup));
  // Compressed empty input takes only a few dozen bytes, so this bound tells a real dump from an
  // empty one.
  EXPECT_GT(std::filesystem::file_size(backup), 1000u);
  ExpectNoSecretInCommands({kOddPassword, local_->root_password(), peer_->root_password()});
}

}  // namespace
}  // namespace nvx
