// change-ip's check of the database root password against throwaway
// MariaDB servers: this node's through the command seam, the peer's through
// a connection whose commands run here against a second server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system.h"
#include "fixtures/db_client_seams.h"
#include "fixtures/mariadb_server.h"
#include "install/change_ip.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::LocalDbRunner;
using testing::LocalPeerClient;
using testing::MariaDbServer;

std::string Message(const Status& s) { return s ? "" : s.error().message(); }

// Three servers are started once for the suite and kept in static members, while the runner, the
// peer client and the scope are built anew for each test. A start-up failure is kept in
// start_error_ and reported by SetUp, so no test body runs against a half-built set.
class ChangeIpDbRootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::MariaDbOptions a, b, c;
    a.name = "here";
    b.name = "peer";
    b.server_id = 2;
    c.name = "other";
    c.server_id = 3;
    auto servers = MariaDbServer::StartAll({a, b, c});
    if (!servers) {
      start_error_ = servers.error().message();
      return;
    }
    here_ = std::move((*servers)[0]);
    peer_ = std::move((*servers)[1]);
    other_ = std::move((*servers)[2]);
    // A peer whose root has a password of its own.
    Result<std::string> changed =
        other_->Query("ALTER USER 'root'@'localhost' IDENTIFIED BY 'peer-only';");
    if (!changed) start_error_ = changed.error().message();
  }
  static void TearDownTestSuite() {
    here_.reset();
    peer_.reset();
    other_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(here_ && peer_ && other_ && start_error_.empty()) << start_error_;
  }

  static inline std::unique_ptr<MariaDbServer> here_, peer_, other_;
  static inline std::string start_error_;
  // Members are built before SetUp runs, so a server that did not start is still null here. The
  // check keeps construction from dereferencing it and leaves the failure to SetUp.
  LocalDbRunner runner_{here_ ? here_->socket() : ""};
  LocalPeerClient peer_client_{peer_ ? peer_->socket() : ""};
  ScopedSystem scope_{System{&runner_, nullptr, nullptr, nullptr}};
};

TEST_F(ChangeIpDbRootTest, AWrongPasswordIsRefusedOnEitherNode) {
  // The throwaway servers share one root password.
  const std::string good = here_->root_password();
  ASSERT_EQ(peer_->root_password(), good);
  Status st = checkDbRootLogin(good, peer_client_);
  EXPECT_TRUE(st) << Message(st);

  // The prefix makes this differ from the right password whatever that is, and gives the text the
  // message must not repeat.
  const std::string wrong = "not-" + good;
  st = checkDbRootLogin(wrong, peer_client_);
  EXPECT_THAT(Message(st), StartsWith("database root login refused here: "));
  // 1045 is the server's access-denied error, which tells a refused login from a failed
  // connection.
  EXPECT_THAT(Message(st), HasSubstr("1045"));
  EXPECT_THAT(Message(st), Not(HasSubstr(wrong)));

  // The same password passes on this node, so the refusal can only come from the peer, where root
  // now has peer-only.
  LocalPeerClient other_peer(other_->socket());
  st = checkDbRootLogin(good, other_peer);
  EXPECT_THAT(Message(st), StartsWith("database root login refused on the peer: "));
  EXPECT_THAT(Message(st), HasSubstr("1045"));
}

TEST_F(ChangeIpDbRootTest, AServerThatDoesNotAnswerIsPassedOver) {
  LocalPeerClient down("/nonexistent/mysqld.sock");
  Status st = checkDbRootLogin(here_->root_password(), down);
  EXPECT_TRUE(st) << Message(st);
  // One call shows that the peer was tried once and then passed over, not skipped beforehand.
  EXPECT_EQ(down.calls().size(), 1u);
}

}  // namespace
}  // namespace nvx
