#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "base/system.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/stand_in_runner.h"
#include "fixtures/temp_dir.h"
#include "install/change_ip.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nvx::testing::FakeSshClient;

std::string Message(const Status& s) { return s ? "" : s.error().message(); }

// This node runs the scripts for real with stand-in systemctl and
// nimvex-ctl that log their words (one call a line, words separated by
// "|") and fail while a file named after them ("fail-systemctl",
// "fail-nimvex-ctl") holds a word of their arguments. The peer is a fake
// connection.
class ChangeIpNodeStepsTest : public ::testing::Test {
 protected:
  ChangeIpNodeStepsTest() {
    for (const char* program : {"systemctl", "nimvex-ctl"}) {
      // The call is logged before the refusal test, so a refused call still appears in LocalCalls.
      // Only the first argument is compared, literally and as a whole line: "stop" refuses
      // `systemctl stop keepalived` but lets `systemctl disable nimvex-ha` through.
      runner_.AddProgram(program, fmt::format(
                                      "line={}\nfor a in \"$@\"; do line=\"$line|$a\"; done\n"
                                      "echo \"$line\" >> {}\n"
                                      "if [ -e {} ] && grep -qxF -- \"$1\" {}; then\n"
                                      "  echo \"{} refused $1\" >&2; exit 1\nfi\n",
                                      program, log_.Join("calls"), log_.Join(fail(program)),
                                      log_.Join(fail(program)), program));
    }
    peer_ = std::make_shared<FakeSshClient>();
  }

  static std::string fail(const std::string& program) { return "fail-" + program; }
  void FailHere(const std::string& program, const std::string& first_word) {
    log_.Write(fail(program), first_word + "\n");
  }
  std::vector<std::string> LocalCalls() {
    std::vector<std::string> calls;
    // If no program has run, there is no file to read and the result is an empty list.
    std::istringstream lines(RealFileSystem().ReadFile(log_.Join("calls")).value_or(""));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
  }
  std::string PeerCommands() {
    std::string all;
    for (const std::string& c : peer_->commands()) all += c + "\n";
    return all;
  }
  // Built on the current peer_, so a test that replaces peer_ has to make a new wrapper
  // afterwards.
  SshClientWrapper Wrapper() { return NewSshWrapper(peer_, false, "admin", "198.51.100.13", 22); }

  testing::TempDir log_;
  testing::StandInRunner runner_;
  // Takes the address of runner_, which therefore has to be declared first: it is built before
  // this member and destroyed after it.
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
  std::shared_ptr<FakeSshClient> peer_;
};

TEST_F(ChangeIpNodeStepsTest, StopTakesBothNodesDownWhateverTheServicesSay) {
  FailHere("systemctl", "stop");  // a monitor or keepalived already stopped
  Status st = stopPairForChangeIp(*peer_);
  ASSERT_TRUE(st) << Message(st);
  // Both systemctl stops are refused, yet the disable and the later calls still follow and the
  // status is good.
  EXPECT_THAT(LocalCalls(), ElementsAre("systemctl|stop|nimvex-ha", "systemctl|disable|nimvex-ha",
                                        "systemctl|stop|keepalived", "nimvex-ctl|stop"));
  std::string peer = PeerCommands();
  // The separators are semicolons, so on the peer too a failing stop does not keep the next
  // command from running.
  EXPECT_THAT(peer, HasSubstr("systemctl stop nimvex-ha; systemctl disable nimvex-ha; "
                              "systemctl stop keepalived"));
  EXPECT_THAT(peer, HasSubstr("nimvex-ctl stop"));
}

TEST_F(ChangeIpNodeStepsTest, APlatformThatWillNotStopEndsTheStep) {
  FailHere("nimvex-ctl", "stop");
  Status st = stopPairForChangeIp(*peer_);
  EXPECT_THAT(Message(st),
              StartsWith("stop nimvex-server failed: local command: nimvex-ctl stop: "));
  EXPECT_THAT(Message(st), HasSubstr("nimvex-ctl refused stop"));

  // No call has "none" as its first argument, so the local stop now succeeds and the run gets as
  // far as the peer's refusal.
  log_.Write(fail("nimvex-ctl"), "none\n");
  peer_->On("nimvex-ctl stop", FakeSshClient::Exited(1, "", "still running"));
  st = stopPairForChangeIp(*peer_);
  EXPECT_THAT(Message(st),
              StartsWith("stop nimvex-server failed: remote command: nimvex-ctl stop: "));
}

TEST_F(ChangeIpNodeStepsTest, BothPlatformsAndUisUseTheirLocalDatabase) {
  SshClientWrapper wrapper = Wrapper();
  Status st = useLocalDatabaseOnBothNodes(*peer_, wrapper);
  ASSERT_TRUE(st) << Message(st);
  EXPECT_THAT(LocalCalls(),
              ElementsAre("nimvex-ctl|configure|DB.url=jdbc:mysql://127.0.0.1:3306",
                          "nimvex-ctl|config_ui|--db-url|jdbc:mysql://127.0.0.1:3306"));
  std::string peer = PeerCommands();
  EXPECT_THAT(peer, HasSubstr("nimvex-ctl configure "));
  EXPECT_THAT(peer, HasSubstr("DB.url=jdbc:mysql://127.0.0.1:3306"));
  EXPECT_THAT(peer, HasSubstr("nimvex-ctl config_ui --db-url jdbc:mysql://127.0.0.1:3306"));
}

TEST_F(ChangeIpNodeStepsTest, ALocalDatabaseStepThatFailsSaysWhichSetting) {
  // Each row makes one command fail on one node; an empty string means that node refuses nothing.
  struct Case {
    const char* refused;  // nimvex-ctl's first word refused here
    const char* peer_refuses;
    const char* message;
  } cases[] = {
      {"configure", "", "configure DB.url failed: local command: "},
      {"", "nimvex-ctl configure", "configure DB.url failed: remote command: "},
      {"config_ui", "", "configure nimvex.ui dburl failed: local command: nimvex-ctl: "},
      {"", "nimvex-ctl config_ui",
       "configure nimvex.ui dburl failed: remote command: nimvex-ctl: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new client for each row, so that the refusal prepared for one row cannot answer in the
    // next.
    peer_ = std::make_shared<FakeSshClient>();
    // An empty word writes a blank line, which matches no call that has a first argument.
    log_.Write(fail("nimvex-ctl"), std::string(c.refused) + "\n");
    if (*c.peer_refuses) peer_->On(c.peer_refuses, FakeSshClient::Exited(1, "", "refused"));
    SshClientWrapper wrapper = Wrapper();
    Status st = useLocalDatabaseOnBothNodes(*peer_, wrapper);
    EXPECT_THAT(Message(st), StartsWith(c.message));
  }
}

}  // namespace
}  // namespace nvx
