/*
 * Runs the peer status query against a scripted runner and checks both the parsed result and the
 * command lines it issued. A successful query probes ssh access, runs the status script over ssh,
 * then asks for the local database service's state. The failure tests show at which of these steps
 * it stops and what the caller gets back.
 */
#include "rt/peer_status.h"

#include <gtest/gtest.h>

#include "base/journal.h"
#include "fixtures/fake_runner.h"
#include "rt/status_listeners.h"

namespace nvx {
namespace {

using testing::FakeRunner;

// Lines end in \r\n because ssh -tt gives the remote script a terminal, which turns each newline
// into that pair; the parser has to cope with the extra carriage return.
const char kPeerReport[] =
    "Owns virtual address:            no\r\n"
    "Self 198.51.100.12 reachable:    yes\r\n"
    "Gateway 198.51.100.1 reachable:  yes\r\n"
    "VIP 198.51.100.100 reachable:    yes\r\n"
    "Peer 198.51.100.11 reachable:    yes\r\n"
    "MN status: Stopped\r\n"
    "             Slave_IO_Running: Yes\r\n"
    "            Slave_SQL_Running: No\r\n"
    "        Seconds_Behind_Master: NULL\r\n";

class PeerStatusTest : public ::testing::Test {
 protected:
  PeerStatusTest() {
    runner_.On("pavra2-status", 0, kPeerReport);
    runner_.On("is-active", 0, "active\n");
  }

  // Declared before system_, which holds its address, so the runner is built first and destroyed
  // last.
  FakeRunner runner_;
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
  ScopedJournalCapture journal_;
};

TEST_F(PeerStatusTest, RunsTheStatusScriptAsTheExecutionUserAndParsesIt) {
  // Room for two although one status is expected: with a capacity of one, a second offer would be
  // dropped and the size check below could not notice it.
  auto queue = std::make_shared<StatusQueue>(2);
  AddStatusListener(queue);
  NodeInfo facts;
  facts.PeerIp = "fd00:5ee::12";
  facts.PeerPort = 2222;
  facts.ExecUser = "nimvex";
  Result<HaStatus> s = GetPeerStatus(facts);
  // The listener registry is shared by the whole process and a failed ASSERT_TRUE leaves the test
  // at once, so the queue is removed before the first assertion.
  RemoveStatusListener(queue);
  ASSERT_TRUE(s) << s.error().message();

  EXPECT_FALSE(s->OwnsVip);
  EXPECT_TRUE(s->PeerReachable);
  EXPECT_EQ(s->MnStatus, "stopped");
  EXPECT_TRUE(s->SlaveIoRunning);
  EXPECT_FALSE(s->SlaveSqlRunning);
  // NULL is not a number, so it maps to the unknown marker; a 0 here would read as a replica that
  // has caught up.
  EXPECT_EQ(s->DbSyncTime, kUnknownDbSyncTime);
  EXPECT_EQ(s->DbStatus, "active");  // this node's database service
  EXPECT_EQ(queue->size(), 1u);

  std::vector<ExecRequest> requests = runner_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(testing::CommandLine(requests[0]).find("sudo -u 'nimvex' ssh -o BatchMode=yes"),
            std::string::npos);
  EXPECT_NE(testing::CommandLine(requests[0]).find("-p 2222 'nimvex@fd00:5ee::12' date"),
            std::string::npos);
  // No prompt, a bounded connect and keep-alive probes: a silent peer
  // does not hang the status.
  EXPECT_EQ(requests[1].argv,
            (std::vector<std::string>{"env", "-i", "TERM=dumb", "sudo", "-u", "nimvex",
                                      "/usr/bin/ssh", "-o", "BatchMode=yes", "-o",
                                      "ConnectTimeout=5", "-o", "ServerAliveInterval=5", "-o",
                                      "ServerAliveCountMax=3", "-p", "2222", "-q", "-tt",
                                      "fd00:5ee::12", "sudo",
                                      "'/usr/local/pavra2/bin/pavra2-status'"}));
  EXPECT_FALSE(requests[1].combine_output);
}

TEST_F(PeerStatusTest, PortZeroMeansTheSshDefault) {
  NodeInfo facts;
  facts.PeerIp = "198.51.100.12";
  facts.ExecUser = "root";
  ASSERT_TRUE(GetPeerStatus(facts));
  // Index 1 is the script run, after the access probe. PeerPort was not set, yet ssh still gets an
  // explicit -p 22.
  EXPECT_NE(runner_.command_lines()[1].find("ServerAliveCountMax=3 -p 22 -q -tt 198.51.100.12 sudo"),
            std::string::npos);
}

TEST_F(PeerStatusTest, ErrorsComeBackUnchanged) {
  NodeInfo facts;
  facts.PeerIp = "198.51.100.12";
  facts.ExecUser = "nimvex";
  // BatchMode occurs in the probe's command line, so the probe itself fails; 255 is the status ssh
  // uses for its own errors.
  runner_.On("BatchMode", 255, "", "Permission denied (publickey).\n");
  Result<HaStatus> s = GetPeerStatus(facts);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "access nimvex@198.51.100.12:22 exit status 255");
  EXPECT_EQ(runner_.command_lines().size(), 1u);  // no ssh run after a failed probe

  // The probe now succeeds, so the 255 expected below can only come from the script run. Its
  // message has no "access" prefix, which tells the two failures apart.
  runner_.On("BatchMode", 0, "");
  runner_.On("pavra2-status", 255, "", "Connection closed\n");
  s = GetPeerStatus(facts);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 255");
}

TEST_F(PeerStatusTest, ScriptRunKeepsBothBuffersOnFailure) {
  runner_.On("pavra2-mysql", 1, "partial\r\n", "sudo: no tty\r\n");
  // The bracketed IPv6 form is split: 2200 goes to -p and the bare address becomes the host, while
  // the role is passed to the script as a quoted argument.
  PeerScriptRun run = ShowPeerStatusWithRoleAndUser(
      "[fd00:5ee::12]:2200", "/usr/local/pavra2/bin/pavra2-mysql", "master", "root", true);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.out, "partial\r\n");
  EXPECT_EQ(run.err, "sudo: no tty\r\n");
  EXPECT_NE(runner_.command_lines().back().find("-p 2200 -q -tt fd00:5ee::12 sudo "
                                                "'/usr/local/pavra2/bin/pavra2-mysql' 'master'"),
            std::string::npos);
}

// ssh would read a host that begins with a dash as an option, so the call must fail before any
// command is run, the probe included.
TEST_F(PeerStatusTest, HostThatLooksLikeAnOptionIsRefused) {
  PeerScriptRun run = ShowPeerStatusWithRoleAndUser("-oProxyCommand=touch /tmp/x", "/bin/true",
                                                    "", "root", false);
  ASSERT_TRUE(run.error);
  EXPECT_NE(run.error->message().find("invalid peer address"), std::string::npos);
  EXPECT_TRUE(runner_.command_lines().empty());
}

}  // namespace
}  // namespace nvx
