// The replication re-point of upgrade-ha with the database clients of both
// nodes replaced: which slave gets which statement in which order, what a
// failure stops, and where the root password travels.
#include "upgrade/update_db_rep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/system.h"
#include "fixtures/capture_stdout.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeRunner;
using testing::FakeSshClient;

// The quote would be escaped if the password went through a shell word, so the tests search for
// "r00t", which comes before it and survives quoting.
const char kPassword[] = "r00t'pw";

// Matches both "stop slave;" and "start slave;", which keeps the runs that only read a binary log
// position out of the log.
bool IsSql(const std::string& statements) {
  return statements.find("slave;") != std::string::npos;
}

// The peer's connection, logging the statements its database client gets
// (after the password line) into the run's one log.
class LoggingPeer : public FakeSshClient {
 public:
  explicit LoggingPeer(std::vector<std::string>& log) : log_(log) {}
  RemoteRun Exec(const std::string& command, std::istream& input,
                 const OutputSink& on_stdout) override {
    // The base class runs first because it reads the stream and records the call; the statements
    // are then taken from that record.
    RemoteRun run = FakeSshClient::Exec(command, input, on_stdout);
    const std::string sent = calls().back().input;
    size_t line_end = sent.find('\n');
    // The first line is the password, so only what follows it is examined and logged.
    if (line_end != std::string::npos && IsSql(sent.substr(line_end + 1))) {
      log_.push_back("peer: " + sent.substr(line_end + 1));
    }
    return run;
  }

 private:
  std::vector<std::string>& log_;
};

// Both nodes' database clients and the peer connection of one run.
struct Repoint {
  // The two nodes report different positions, 000009/777 here and 000004/120 on the peer, so a
  // start on the wrong node's position would show in the log. The peer's lines end in "\r\n", and
  // the '\r' must not reach the file name in the statement.
  Repoint() {
    args_.DbRootPass = kPassword;
    args_.dbThisIp = "203.0.113.11";
    args_.dbPeerIp = "203.0.113.12";
    runner_.On("pavra2-mysql", 0, "File: mysql-bin.000009\nPosition: 777\n");
    client_->On("pavra2-mysql master", FakeSshClient::Exited(0, "File: mysql-bin.000004\r\nPosition: 120\r\n"));
    // Logs each local statement batch before choosing its result, so a failing one is counted too.
    // The result is looked up by the exact text, with exit status 0 for anything not arranged.
    runner_.OnCall([](const ExecRequest& r) { return IsSql(r.stdin_data); },
                   [this](const ExecRequest& r) {
                     log_.push_back("local: " + r.stdin_data);
                     return local_sql_.count(r.stdin_data) ? local_sql_[r.stdin_data]
                                                           : FakeRunner::Exited(0);
                   });
  }

  Status Update() {
    Status st = doUpdateDbRep(args_, peer_);
    shown_ = out_.text();
    return st;
  }

  InstallArgs args_;
  FakeRunner runner_;
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
  // Both nodes write to this one log, which is what makes the order between them testable.
  // `client_` keeps a reference to it, so it must be declared earlier.
  std::vector<std::string> log_;
  std::map<std::string, ExecResult> local_sql_;
  std::shared_ptr<LoggingPeer> client_ = std::make_shared<LoggingPeer>(log_);
  SshClientWrapper peer_ = NewSshWrapper(client_, false, "nvx", "198.51.100.12", 22);
  testing::CaptureStdout out_;
  std::string shown_;
};

// The local slave is pointed at dbPeerIp with the peer's 000004/120, the peer's slave at dbThisIp
// with 000009/777. Both stops come before the first start, and each start batch stops its slave
// again before CHANGE MASTER.
TEST(UpdateDbRepTest, StopsBothSlavesThenStartsEachOnTheOtherNodesCurrentPosition) {
  Repoint t;
  Status st = t.Update();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(
      t.log_,
      ElementsAre("local: stop slave;", "peer: stop slave;",
                  "local: stop slave;CHANGE MASTER TO MASTER_HOST='203.0.113.12', "
                  "MASTER_LOG_FILE='mysql-bin.000004', MASTER_LOG_POS=120, "
                  "MASTER_CONNECT_RETRY=10;start slave;",
                  "peer: stop slave;CHANGE MASTER TO MASTER_HOST='203.0.113.11', "
                  "MASTER_LOG_FILE='mysql-bin.000009', MASTER_LOG_POS=777, "
                  "MASTER_CONNECT_RETRY=10;start slave;"));

  // The password reaches the local client through its environment and the
  // peer's on the session's first input line; no command line, no output.
  for (const ExecRequest& r : t.runner_.requests()) {
    EXPECT_THAT(testing::CommandLine(r), Not(HasSubstr("r00t")));
    if (IsSql(r.stdin_data)) {
      // Looks for the password as the value of any variable, whatever its name.
      bool in_env = false;
      for (const auto& [name, value] : r.env) in_env = in_env || value == kPassword;
      EXPECT_TRUE(in_env) << testing::CommandLine(r);
    }
  }
  for (const FakeSshClient::Call& c : t.client_->calls()) {
    EXPECT_THAT(c.command, Not(HasSubstr("r00t")));
    if (IsSql(c.input)) {
      EXPECT_THAT(c.input, StartsWith(std::string(kPassword) + "\n"));
    }
  }
  EXPECT_THAT(t.shown_, Not(HasSubstr("r00t")));
}

// The counts show how far each run got. When the peer's position can't be read, both stops have
// run but no start was sent, giving 2; when the local one can't be read, the local start has run
// as well, giving 3.
TEST(UpdateDbRepTest, TheFirstFailureEndsItWithTheStepNamed) {
  struct Case {
    const char* name;
    std::function<void(Repoint&)> arrange;
    std::string want_prefix;
    size_t statements_run;  // including the failing one
  };
  // Each `arrange` changes one answer of a fresh Repoint, so the steps before the failing one
  // still succeed.
  const Case cases[] = {
      {"local stop",
       [](Repoint& t) {
         t.local_sql_["stop slave;"] =
             FakeRunner::Exited(1, "ERROR 1045 (28000): Access denied for user 'root'@'localhost'\n");
       },
       "stop local db replication failed: exit status 1: ERROR 1045", 1},
      {"peer stop",
       [](Repoint& t) {
         t.client_->On("mysql", FakeSshClient::Exited(1, "", "ERROR 2002 (HY000): no socket"));
       },
       "stop peer db replication failed: ", 2},
      {"peer position unreadable",
       [](Repoint& t) {
         t.client_->On("pavra2-mysql master", FakeSshClient::Exited(1, "", "no such file"));
       },
       "start local db replication failed: remote pavra2-mysql: ", 2},
      {"local position unreadable",
       [](Repoint& t) { t.runner_.On("pavra2-mysql", 1, "", "no such file"); },
       "strat peer db replication failed: ", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repoint t;
    c.arrange(t);
    Status st = t.Update();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith(c.want_prefix));
    EXPECT_EQ(t.log_.size(), c.statements_run);
    EXPECT_THAT(st.error().message(), Not(HasSubstr("r00t")));
  }
}

// The wrapper has no client, so the peer could not be reached after a local stop. An empty request
// list shows that the refusal comes before this node's database client is run at all.
TEST(UpdateDbRepTest, WithoutALibraryConnectionNothingIsStopped) {
  Repoint t;
  SshClientWrapper keys_only = NewSshWrapper(nullptr, true, "nvx", "198.51.100.12", 22);
  Status st = doUpdateDbRep(t.args_, keys_only);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("no SSH library connection"));
  EXPECT_THAT(t.runner_.requests(), IsEmpty());
}

}  // namespace
}  // namespace nvx
