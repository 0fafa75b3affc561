// The privilege repair on two throwaway database servers, one standing for
// this node and one for the peer: the grants really reach both, a wrong
// root password is refused as one, and the default password is tried
// before the operator is asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "base/system.h"
#include "fixtures/capture_stdout.h"
#include "fixtures/db_client_seams.h"
#include "fixtures/mariadb_server.h"
#include "fixtures/scoped_env.h"
#include "fixtures/typed_answers.h"
#include "install/ha_privileges.h"

namespace nvx {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CaptureStdout;
using testing::MariaDbServer;
using testing::TypedAnswers;

constexpr char kAdmin[] = "nimvex_ha";
// The quotes and the trailing backslash make quoting mistakes visible: left unescaped, the
// backslash would swallow the closing quote of the SQL literal.
constexpr char kAdminPass[] = "adm 'pw' \\";

// Both servers are started once and shared by the tests, while the account, the fakes and the
// arguments are made anew for each test.
class HaPrivilegesComponentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::MariaDbOptions here, there;
    here.name = "local";
    here.log_bin = false;
    there.name = "peer";
    there.server_id = 2;
    there.log_bin = false;
    auto servers = MariaDbServer::StartAll({here, there});
    // A failed start is kept as text and servers_ stays null, so that SetUp can fail each test
    // with the reason.
    if (!servers) {
      start_error_ = new std::string(servers.error().message());
      return;
    }
    servers_ = new std::vector<std::unique_ptr<MariaDbServer>>(std::move(*servers));
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }

  void SetUp() override {
    // The message is evaluated only when the assertion fails, which is the case where start_error_
    // is set.
    ASSERT_TRUE(servers_) << *start_error_;
    runner_ = std::make_unique<testing::LocalDbRunner>(local().socket());
    // From here on local database runs go to the first server's socket; the peer client below does
    // the same for the second.
    scoped_ = std::make_unique<ScopedSystem>(System{runner_.get(), nullptr, nullptr, nullptr});
    peer_ = std::make_unique<testing::LocalPeerClient>(peer().socket());
    for (MariaDbServer* s : {&local(), &peer()}) {
      // The servers outlive a test, so accounts left by the previous one must go, in both host
      // forms that the grants can create.
      ASSERT_TRUE(s->Query("DROP USER IF EXISTS 'nimvex_ha'@'localhost', 'nimvex_ha'@'%';"));
    }
    args_.admUser = {kAdmin, kAdminPass};
  }

  MariaDbServer& local() { return *(*servers_)[0]; }
  MariaDbServer& peer() { return *(*servers_)[1]; }
  // The tests use this password on both nodes, so the two servers have to share it.
  std::string Root() { return local().root_password(); }

  // An admin account as an older install left it: data rights and
  // REPLICATION CLIENT, no LOCK TABLES.
  void OldAdminAccount(MariaDbServer& s) {
    // After C++ unescaping the literal reads 'adm \'pw\' \\', which the server takes as the value
    // of kAdminPass.
    ASSERT_TRUE(s.Query(
        "CREATE USER 'nimvex_ha'@'localhost' IDENTIFIED BY 'adm \\'pw\\' \\\\';\n"
        "GRANT SELECT, INSERT, UPDATE, DELETE ON nimvex.* TO 'nimvex_ha'@'localhost';\n"
        "GRANT REPLICATION CLIENT ON *.* TO 'nimvex_ha'@'localhost';\n"));
  }
  std::string Grants(MariaDbServer& s) {
    auto rows = s.Query("SHOW GRANTS FOR 'nimvex_ha'@'localhost';");
    // An error comes back as text too, so a test can match the server's "There is no such grant".
    return rows ? *rows : rows.error().message();
  }
  // The grant line of the account on `on` ("*.*", "`nimvex`.*").
  std::string GrantOn(MariaDbServer& s, const std::string& on) {
    std::istringstream lines(Grants(s));
    std::string line;
    while (std::getline(lines, line)) {
      // The words on both sides pin the whole object name. Without a matching line the result is
      // empty and the HasSubstr expectations on it fail.
      if (line.find(" ON " + on + " TO ") != std::string::npos) return line;
    }
    return "";
  }
  void ExpectRepaired(MariaDbServer& s) {
    SCOPED_TRACE(s.name());
    EXPECT_THAT(GrantOn(s, "`nimvex`.*"), HasSubstr("LOCK TABLES"));
    EXPECT_THAT(GrantOn(s, "`nimvex_rest`.*"), HasSubstr("LOCK TABLES"));
    // The old account had no rights at all on nimvex_rest, so TRIGGER there shows that the data
    // grants arrived and not just LOCK TABLES.
    EXPECT_THAT(GrantOn(s, "`nimvex_rest`.*"), HasSubstr("TRIGGER"));
    // Named BINLOG MONITOR since MariaDB 10.5.
    EXPECT_THAT(GrantOn(s, "*.*"),
                AnyOf(HasSubstr("REPLICATION CLIENT"), HasSubstr("BINLOG MONITOR")));
    EXPECT_THAT(GrantOn(s, "*.*"), HasSubstr("PROCESS"));
  }

  static std::vector<std::unique_ptr<MariaDbServer>>* servers_;
  static std::string* start_error_;
  // Declared before scoped_, which holds its raw pointer: members are destroyed in reverse order,
  // so the override ends before the runner goes.
  std::unique_ptr<testing::LocalDbRunner> runner_;
  std::unique_ptr<ScopedSystem> scoped_;
  std::unique_ptr<testing::LocalPeerClient> peer_;
  InstallArgs args_;
};

std::vector<std::unique_ptr<MariaDbServer>>* HaPrivilegesComponentTest::servers_ = nullptr;
std::string* HaPrivilegesComponentTest::start_error_ = nullptr;

TEST_F(HaPrivilegesComponentTest, AnAccountWithoutLockTablesIsRepairedWithTheDefaultPassword) {
  OldAdminAccount(local());
  OldAdminAccount(peer());
  // The real root password serves as the default one, so the repair must succeed without a prompt.
  testing::ScopedEnv default_password("NIMVEX_DEFAULT_DB_ROOT_PASSWORD", Root());
  ASSERT_THAT(Grants(local()), Not(HasSubstr("LOCK TABLES")));
  auto before = areHaPrivilegesSufficient(kAdmin, kAdminPass, *peer_);
  // The account can log in, so the check has to succeed with the value false instead of failing.
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_FALSE(*before);

  CaptureStdout out;
  Status st = checkAndGrantHaPrivileges(args_, *peer_);
  ASSERT_TRUE(st) << st.error().message();

  // The exact text also proves that no prompt was printed.
  EXPECT_EQ(out.text(),
            "checking nimvex_ha privileges ...\n"
            "nimvex_ha privileges are insufficient, trying default database root password ...\n");
  EXPECT_EQ(args_.DbRootPass, Root());
  ExpectRepaired(local());
  ExpectRepaired(peer());
  auto after = areHaPrivilegesSufficient(kAdmin, kAdminPass, *peer_);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(*after);

  // A second run finds nothing to do.
  CaptureStdout again;
  // The first run stored the password here. Left in place, it would send the second run down the
  // given-password path, which skips the check.
  args_.DbRootPass.clear();
  ASSERT_TRUE(checkAndGrantHaPrivileges(args_, *peer_));
  EXPECT_THAT(again.text(),
              HasSubstr("nimvex_ha privileges are already sufficient, skip granting"));
  // Nothing was granted, so no root password was tried or stored.
  EXPECT_EQ(args_.DbRootPass, "");
}

TEST_F(HaPrivilegesComponentTest, AWrongRootPasswordIsAnAuthenticationError) {
  // This node refuses the login first, so the error carries the local prefix.
  Status st = grantHaPrivilegesOnBothNodes("not-the-password", kAdmin, kAdminPass, *peer_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("grant privileges on local failed: "));
  EXPECT_THAT(st.error().message(), HasSubstr("ERROR 1045"));
  EXPECT_THAT(st.error().message(), Not(HasSubstr("not-the-password")));
  // The prefix added on the way up must not hide the login error from the search.
  EXPECT_TRUE(isDbRootAuthError(st.error()));

  // On the peer alike.
  Status remote = grantHaPrivileges("not-the-password", kAdmin, kAdminPass, peer_.get());
  ASSERT_FALSE(remote);
  EXPECT_TRUE(isDbRootAuthError(remote.error())) << remote.error().message();
  // SetUp dropped the account, and a refused root login must not have created it.
  EXPECT_THAT(Grants(peer()), HasSubstr("There is no such grant"));
}

TEST_F(HaPrivilegesComponentTest, TheOperatorsPasswordIsAskedWhenTheDefaultOneIsRefused) {
  // Only this node gets the old account. Its check already gives false, so the peer's missing
  // account does not show until the grants create it.
  OldAdminAccount(local());
  testing::ScopedEnv default_password("NIMVEX_DEFAULT_DB_ROOT_PASSWORD", "factory-default");
  // Three passwords are tried in turn: factory-default and typo are refused, and the second typed
  // answer is accepted.
  TypedAnswers typed("typo\n" + Root() + "\n");

  CaptureStdout out;
  Status st = checkAndGrantHaPrivileges(args_, *peer_);
  ASSERT_TRUE(st) << st.error().message();

  // Each prompt is followed directly by a line end, since the typed text is never shown.
  EXPECT_THAT(out.text(), HasSubstr("default database root password failed\n"
                                    "please input MySQL/MariaDB root password: \n"
                                    "grant failed, please retry MySQL/MariaDB root password: \n"));
  EXPECT_EQ(args_.DbRootPass, Root());
  // The account the peer lacked is made there, with its password.
  ExpectRepaired(local());
  ExpectRepaired(peer());
  // Logging in with kAdminPass on the peer proves that its quotes and backslash survived the trip
  // into the SQL there.
  auto works = checkHaPrivilegesStatus(kAdmin, kAdminPass, peer_.get());
  ASSERT_TRUE(works) << works.error().message();
  EXPECT_TRUE(*works);
}

TEST_F(HaPrivilegesComponentTest, TwoWrongAnswersEndTheRepair) {
  OldAdminAccount(local());
  testing::ScopedEnv default_password("NIMVEX_DEFAULT_DB_ROOT_PASSWORD", "factory-default");
  TypedAnswers typed("typo\nanother typo\n");

  CaptureStdout out;
  Status st = checkAndGrantHaPrivileges(args_, *peer_);
  ASSERT_FALSE(st);
  // The text after the count is the last attempt's error, which stopped at this node.
  EXPECT_THAT(st.error().message(),
              HasSubstr("grant nimvex_ha privileges failed after 2 interactive password attempts: "
                        "grant privileges on local failed: "));
  // A refused password must not be left in the arguments for later steps to use.
  EXPECT_EQ(args_.DbRootPass, "");
  EXPECT_THAT(Grants(local()), Not(HasSubstr("LOCK TABLES")));
}

TEST_F(HaPrivilegesComponentTest, AGivenRootPasswordGrantsWithoutChecking) {
  // Neither server has the account at this point, so the grants have to create it as well.
  args_.DbRootPass = Root();
  CaptureStdout out;
  Status st = checkAndGrantHaPrivileges(args_, *peer_);
  ASSERT_TRUE(st) << st.error().message();
  // The missing "checking" line shows that the account's own grants were not read.
  EXPECT_EQ(out.text(), "dbpass provided, granting nimvex_ha privileges ...\n");
  ExpectRepaired(local());
  ExpectRepaired(peer());
}

}  // namespace
}  // namespace nvx
