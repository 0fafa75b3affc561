// The two statement texts and the fallback between them.
#include "install/replication_accounts.h"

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

// Neither password occurs in an account name, so finding one in a command line or message means it
// leaked.
const BasicCredential kRep{"nimvex_slave", "R3p"};
const BasicCredential kAdm{"nimvex_ha", "Adm"};

// The whole text is compared, order included: the admin account comes first in the deletions, the
// replication account first in the creations. The replication grant has no host, unlike the admin
// grants.
TEST(RepUserStatementsTest, LocalhostAccountsWithPasswordsOnTheGrants) {
  EXPECT_EQ(repUserStatements(kRep, kAdm),
            "STOP SLAVE; RESET SLAVE ALL;\n"
            "DELETE from mysql.user WHERE user='nimvex_ha';\n"
            "DELETE from mysql.user WHERE user='nimvex_slave';\n"
            "DELETE from mysql.db WHERE user='nimvex_ha';\n"
            "DELETE from mysql.db WHERE user='nimvex_slave';\n"
            "FLUSH PRIVILEGES;\n"
            "CREATE USER 'nimvex_slave'@'localhost' IDENTIFIED BY 'R3p';\n"
            "CREATE USER 'nimvex_ha'@'localhost' IDENTIFIED BY 'Adm';\n"
            "GRANT REPLICATION SLAVE ON *.* TO 'nimvex_slave' IDENTIFIED BY 'R3p';\n"
            "GRANT SUPER ON *.* TO 'nimvex_ha'@'localhost' IDENTIFIED BY 'Adm';\n"
            "GRANT RELOAD ON *.* TO 'nimvex_ha'@'localhost' IDENTIFIED BY 'Adm';\n"
            "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, INDEX, CREATE VIEW, SHOW "
            "VIEW, TRIGGER, EVENT ON nimvex.* TO 'nimvex_ha'@'localhost' IDENTIFIED BY 'Adm';\n"
            "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, INDEX, CREATE VIEW, SHOW "
            "VIEW, TRIGGER, EVENT ON nimvex_rest.* TO 'nimvex_ha'@'localhost' IDENTIFIED BY "
            "'Adm';\n"
            "GRANT REPLICATION CLIENT ON *.* TO 'nimvex_ha'@'localhost' IDENTIFIED BY 'Adm';\n"
            "GRANT LOCK TABLES ON nimvex.* TO 'nimvex_ha'@'localhost' IDENTIFIED BY 'Adm';\n"
            "GRANT LOCK TABLES ON nimvex_rest.* TO 'nimvex_ha'@'localhost' IDENTIFIED BY 'Adm';\n"
            "GRANT PROCESS ON *.* TO 'nimvex_ha'@'localhost' IDENTIFIED BY 'Adm';\n"
            "FLUSH PRIVILEGES;\n");
}

// Here the passwords stand in CREATE USER alone, and each grant names the host '%' so that it
// meets the account just created.
TEST(RepUserStatementsTest, AnyHostAccountsWithPlainGrants) {
  EXPECT_EQ(repUserStatementsAnyHost(kRep, kAdm),
            "STOP SLAVE; RESET SLAVE ALL;\n"
            "DELETE FROM mysql.user WHERE user='nimvex_ha';\n"
            "DELETE FROM mysql.user WHERE user='nimvex_slave';\n"
            "DELETE FROM mysql.db WHERE user='nimvex_ha';\n"
            "DELETE FROM mysql.db WHERE user='nimvex_slave';\n"
            "FLUSH PRIVILEGES;\n"
            "CREATE USER 'nimvex_slave'@'%' IDENTIFIED BY 'R3p';\n"
            "CREATE USER 'nimvex_ha'@'%' IDENTIFIED BY 'Adm';\n"
            "GRANT REPLICATION SLAVE ON *.* TO 'nimvex_slave'@'%';\n"
            "GRANT SUPER ON *.* TO 'nimvex_ha'@'%';\n"
            "GRANT RELOAD ON *.* TO 'nimvex_ha'@'%';\n"
            "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, INDEX, CREATE VIEW, SHOW "
            "VIEW, TRIGGER, EVENT ON nimvex.* TO 'nimvex_ha'@'%';\n"
            "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, INDEX, CREATE VIEW, SHOW "
            "VIEW, TRIGGER, EVENT ON nimvex_rest.* TO 'nimvex_ha'@'%';\n"
            "GRANT REPLICATION CLIENT ON *.* TO 'nimvex_ha'@'%';\n"
            "GRANT LOCK TABLES ON nimvex.* TO 'nimvex_ha'@'%';\n"
            "GRANT LOCK TABLES ON nimvex_rest.* TO 'nimvex_ha'@'%';\n"
            "GRANT PROCESS ON *.* TO 'nimvex_ha'@'%';\n"
            "FLUSH PRIVILEGES;\n");
}

TEST(RepUserStatementsTest, ValuesAreSqlLiterals) {
  std::string sql = repUserStatements({"u'x", "p'\\"}, kAdm);
  EXPECT_THAT(sql, HasSubstr("WHERE user='u\\'x';"));
  EXPECT_THAT(sql, HasSubstr("CREATE USER 'u\\'x'@'localhost' IDENTIFIED BY 'p\\'\\\\';"));
}

// createRepUser runs here with a scripted runner and no file system; the runner is declared before
// the scope that points to it, so it outlives that scope.
class CreateRepUserTest : public ::testing::Test {
 protected:
  CreateRepUserTest() {
    args_.DbRootPass = "rootpw";
    args_.repUser = kRep;
    args_.admUser = kAdm;
  }
  // Statement text A (GRANT ... IDENTIFIED BY) fails, as on servers that
  // refuse that form.
  void RefuseTextA() {
    runner_.OnCall(
        [](const ExecRequest& r) {
          // The pattern spans two statements, the end of the replication grant and the start of
          // the first admin grant. The any-host text has the same password in CREATE USER, but
          // another CREATE USER follows it there, so it does not match.
          return r.stdin_data.find("IDENTIFIED BY 'R3p';\nGRANT SUPER") != std::string::npos;
        },
        [](const ExecRequest&) {
          return FakeRunner::Exited(1, "ERROR 1064 (42000) near 'IDENTIFIED BY 'Adm''\n");
        });
  }
  std::vector<std::string> Statements() {
    std::vector<std::string> out;
    // The restart is a request too and takes index 0, which puts the first SQL text at 1 and the
    // fallback at 2.
    for (const ExecRequest& r : runner_.requests()) out.push_back(r.stdin_data);
    return out;
  }

  FakeRunner runner_;
  ScopedSystem scope_{System{&runner_, nullptr, nullptr, nullptr}};
  FakeSshClient client_;
  InstallArgs args_;
};

TEST_F(CreateRepUserTest, RestartsTheLocalServerThenRunsTextAAsRoot) {
  ASSERT_TRUE(createRepUser(args_, client_));
  std::vector<ExecRequest> requests = runner_.requests();
  // An assertion, not an expectation, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(testing::CommandLine(requests[0]), "sudo bash -c systemctl restart mariadb");
  EXPECT_EQ(requests[1].stdin_data, repUserStatements(kRep, kAdm));
  // The root password travels in the environment and the account passwords on standard input,
  // since command lines can be seen in the process list.
  EXPECT_EQ(requests[1].env.at("MYSQL_PASS"), "rootpw");
  for (const ExecRequest& r : requests) {
    for (const char* secret : {"R3p", "Adm", "rootpw"}) {
      EXPECT_THAT(testing::CommandLine(r), Not(HasSubstr(secret)));
    }
  }
  // The accounts are made on this node alone; the peer is not contacted.
  EXPECT_TRUE(client_.calls().empty());
}

TEST_F(CreateRepUserTest, FallsBackToTextB) {
  RefuseTextA();
  ASSERT_TRUE(createRepUser(args_, client_));
  std::vector<std::string> sql = Statements();
  // Restart, refused text, fallback: the server is not restarted between the two attempts.
  ASSERT_EQ(sql.size(), 3u);
  EXPECT_EQ(sql[2], repUserStatementsAnyHost(kRep, kAdm));
}

TEST_F(CreateRepUserTest, BothTextsFailingNamesTheAccountsWithoutPasswords) {
  RefuseTextA();
  runner_.OnCall(
      [](const ExecRequest& r) { return r.stdin_data.find("TO 'nimvex_slave'@'%'") != std::string::npos; },
      [](const ExecRequest&) {
        return FakeRunner::Exited(1, "ERROR 1396 (HY000): CREATE USER failed; IDENTIFIED BY 'R3p'\n");
      });
  Status st = createRepUser(args_, client_);
  ASSERT_FALSE(st);
  // The message carries error 1396 of the second attempt and nothing of the first one's 1064. The
  // password the server echoed is masked, while the account names stay readable.
  EXPECT_EQ(st.error().message(),
            "DB error creating 'nimvex_ha/nimvex_slave': exit status 1: ERROR 1396 (HY000): "
            "CREATE USER failed; IDENTIFIED BY '******'");
}

TEST_F(CreateRepUserTest, FailedRestartStopsBeforeAnyStatement) {
  // The message gives the exit status without the command's output, and the single request shows
  // that no SQL was sent to a server that may be down.
  runner_.On("systemctl restart mariadb", 1, "Job failed\n");
  Status st = createRepUser(args_, client_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "restart local mariadb failed: exit status 1");
  EXPECT_EQ(runner_.requests().size(), 1u);
}

}  // namespace
}  // namespace nvx
