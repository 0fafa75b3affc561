/*
 * Tests the option parser and the daemon's start-up, main loop and stop. The option tests feed
 * word lists to ParseOptions and compare the exit code and the text written. The Serve tests
 * replace commands, files and notifications with fakes, and let a fake command's reply set the
 * stop word, since Serve does not return from its loops without one. What Serve did is then read
 * back from its return value, the recorded command lines, the notifications and the journal.
 */
#include <signal.h>

#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hamon/daemon.h"
#include "hamon/options.h"
#include "hamon/watch_test_env.h"

namespace nvx::hamon {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The output goes to a string stream, so the text meant for the user can be compared; `out` is
// overwritten on each call.
ParsedOptions Parse(const std::vector<std::string>& words, std::string* out) {
  std::ostringstream text;
  ParsedOptions p = ParseOptions("nimvex-hamon", words, text);
  *out = text.str();
  return p;
}

const std::vector<std::string> kBase = {"-peer", "172.20.0.4", "-ip",   "172.20.0.3",
                                        "-vip",  "172.20.0.2", "-dev",  "br_eth0",
                                        "-cidr", "172.20.0.0/24", "-gw", "172.20.0.1"};

// Appends to a copy of the base options, so kBase itself stays as it is.
std::vector<std::string> With(std::vector<std::string> extra, std::vector<std::string> base = kBase) {
  base.insert(base.end(), extra.begin(), extra.end());
  return base;
}

TEST(OptionsTest, UsageErrorsExitOneWithTheirText) {
  // Where a case breaks more than one rule, the expected text also fixes which check comes first.
  // With checkTimeout 0 the interval is set to -1, below the timeout: the comparison of the two
  // passes, and the test that the timeout is positive is reached.
  struct Case {
    std::vector<std::string> words;
    std::string text;
  } cases[] = {
      {{"-peer", "172.20.0.4"}, "usage: nimvex-hamon [ options ]\n\n"},
      {With({"-vip6", "fd00:5ee::2", "-ip6", "fd00:5ee::3", "-peer6", "fd00:5ee::4"}),
       "-vip6 requires -ip6, -peer6 and -cidr6\n"},
      {{"-peer", "a", "-ip", "b", "-vip", "c", "-dev", "d", "-cidr", "e"},
       "At least one of '-gw' or '-datalink' should be given\n"},
      {With({"-baseInterval", "200"}),
       "Time related parameters usage error, check baseInterval cannot be greater than maxInterval\n"},
      {With({"-checkInterval", "10", "-checkTimeout", "5"}),
       "Time related parameters usage error, check checkInterval cannot be greater than checkTimeout\n"},
      {With({"-checkRetries", "0"}),
       "Time related parameters usage error, check checkRetries must be greater than 0\n"},
      {With({"-checkTimeout", "0", "-checkInterval", "-1"}),
       "Time related parameters usage error, check checkTimeout must be greater than 0\n"},
      {With({"-checkInterval", "0"}),
       "Time related parameters usage error, check checkInterval must be greater than 0\n"},
      {With({"-flushBinLogInterval", "0"}),
       "Time related parameters usage error, check flushBinLogInterval must be greater than 0\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    ParsedOptions p = Parse(c.words, &out);
    EXPECT_FALSE(p.options) << c.text;
    EXPECT_EQ(p.exit_code, 1) << c.text;
    // Just the start is compared, so the parser may print more after the message.
    EXPECT_THAT(out, StartsWith(c.text));
  }
  std::string out;
  EXPECT_EQ(Parse({"-nosuch"}, &out).exit_code, 1);
}

TEST(OptionsTest, V4VariantsFillEmptyPrimaryOptions) {
  std::string out;
  ParsedOptions p = Parse({"-peer4", "172.20.0.4", "-ip4", "172.20.0.3", "-vip4", "172.20.0.2",
                           "-dev", "br_eth0", "-cidr4", "172.20.0.0/24", "-gw4", "172.20.0.1",
                           "-vip", "172.20.0.9"},
                          &out);
  ASSERT_TRUE(p.options) << out;
  EXPECT_EQ(p.options->peer, "172.20.0.4");
  EXPECT_EQ(p.options->gw, "172.20.0.1");
  EXPECT_EQ(p.options->vip, "172.20.0.9");
  EXPECT_EQ(p.options->checkTimeout, 10);
  EXPECT_EQ(p.options->flushBinLogInterval, 86400);
  EXPECT_EQ(p.options->Dev6(), "br_eth0");
}

TEST(OptionsTest, HelpAndVersion) {
  std::string out;
  ParsedOptions p = Parse({"-help"}, &out);
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_FALSE(p.options);
  EXPECT_THAT(out, HasSubstr("  -checkTimeout int\n    \ttimeout in seconds for checking node availability (default 10)\n"));
  EXPECT_THAT(out, HasSubstr("  -peer4 string\n    \tpeer node IPv4 address\n"));
  // The long manual is left out of plain -help and comes with -v.
  EXPECT_THAT(out, Not(HasSubstr("Nimvex HA Monitor Help")));

  p = Parse({"-help", "-v"}, &out);
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_THAT(out, HasSubstr("\n\nNimvex HA Monitor Help\n----------------------\n"));
  EXPECT_THAT(out, HasSubstr("  nextInterval = min(baseInterval * (2^failureCount), maxInterval)\n"));

  p = Parse({"-version", "-help"}, &out);
  EXPECT_EQ(p.exit_code, 0);
  // With both words given, the version text is what starts the output.
  EXPECT_THAT(out, StartsWith("version 4.6.0.0, commit "));
}

// Sets up a host on which Serve gets through its preparation: a database URL on the VIP, an
// install record, a gateway that answers and a running management process. A test then changes the
// one thing it is about.
class ServeTest : public WatchTest {
 protected:
  ServeTest() {
    d_.opts.dbPeerIp = "";
    fs_.Put(paths::kApt, "", 0755);
    fs_.Put(paths::kInstallRecord, R"({"nodeip":"172.20.0.3","peerip":"172.20.0.4","peerport":2222})");
    runner_.On("show_configuration", 0, "jdbc:mysql://172.20.0.2:3306/nimvex\n");
    SetPing("172.20.0.1", true);
    SetMnProcess(true);
  }
};

TEST_F(ServeTest, DatabaseUrlMustUseTheVip) {
  runner_.On("show_configuration", 0, "jdbc:mysql://172.20.0.3:3306/nimvex\n");
  MnMonitor m(d_);
  // The signal watcher is left out here, so no thread is started that would wait for signals
  // beyond the test.
  EXPECT_EQ(Serve(d_, m, false), 2);
  EXPECT_THAT(Journal(1), ElementsAre("DB.url: jdbc:mysql://172.20.0.3:3306/nimvex should use "
                                      "virtual IP: 172.20.0.2"));
  // Nothing was told to systemd: the URL is checked before READY=1.
  EXPECT_TRUE(notified_.empty());

  runner_.On("show_configuration", 0, "jdbc:mysql://[fd00:5ee::2]:3306/nimvex\n");
  EXPECT_TRUE(checkDbUrl("fd00:5ee::2"));
  // The closing bracket is part of the match, so ::22 is not taken for ::2.
  EXPECT_FALSE(checkDbUrl("fd00:5ee::22"));
}

TEST_F(ServeTest, FailingIpv6PreparationExitsTwo) {
  // Setting an IPv6 VIP is enough to make Serve treat the host as dual-stack and run the IPv6
  // settings.
  d_.opts.vip6 = "fd00:5ee::2";
  runner_.On("net.ipv6.bindv6only=0", 1, "");
  MnMonitor m(d_);
  EXPECT_EQ(Serve(d_, m, false), 2);
  EXPECT_THAT(Journal(1), Contains(HasSubstr("prepare IPv6 system parameters: ")));
  // The third of four settings fails, so the fourth must not have been tried.
  EXPECT_EQ(Count("net.ipv6.ip_nonlocal_bind"), 0);
}

TEST_F(ServeTest, SigtermDuringTheReplicaWaitStopsCleanly) {
  // The local replica lags behind a healthy peer: the daemon waits. A
  // SIGTERM arrives while it waits.
  SetLocal(true, "Running", false);
  // Must come before Serve starts its watcher thread, which inherits the mask. Unblocked, the
  // SIGTERM below would end the test process instead of reaching sigwait.
  BlockStopSignals();
  int waits = 0;
  runner_.OnCall([](const ExecRequest& r) { return Line(r).find("export TERM=dumb") != std::string::npos; },
                 [&](const ExecRequest&) {
                   // The second status query sends the signal and holds its reply until the
                   // watcher thread has set the stop word. The replica wait then finds it set at
                   // its next look, so the count stays at 2 whatever the threads' timing.
                   if (++waits == 2) {
                     kill(getpid(), SIGTERM);
                     while (!d_.stop.IsSet()) std::this_thread::yield();
                   }
                   return testing::FakeRunner::Exited(0, StatusReport(true, "Running", false));
                 });
  // Tasks are dropped, so no monitor runs beside the test. The signal watcher starts its own
  // thread and is not affected.
  d_.hooks.start_task = [](std::function<void()>) {};
  MnMonitor m(d_);
  EXPECT_EQ(Serve(d_, m, true), 0);
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(d_.stop.Name(), "terminated");
  // READY=1 is there although the replica never caught up: it is sent before the wait.
  EXPECT_THAT(notified_, ElementsAre("READY=1", "STOPPING=1"));
  EXPECT_TRUE(Logged("service stopped upon signal: terminated"));
  // The main loop never ran.
  EXPECT_EQ(Count("appName"), 0);
  ASSERT_TRUE(d_.record);
  EXPECT_EQ(d_.record->PeerPort, 2222);
  // Start-up order: kernel settings, then keepalived disabled and started.
  std::vector<std::string> lines = runner_.command_lines();
  // Gives the index of the first command line that holds the text, or -1 when there is none.
  auto at = [&](const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_LT(at("sysctl -w net.ipv4.ip_forward=1"), at("sysctl -w net.ipv4.ip_nonlocal_bind=1"));
  EXPECT_LT(at("ip_nonlocal_bind=1"), at("systemctl disable keepalived"));
  EXPECT_LT(at("systemctl disable keepalived"), at("systemctl start keepalived"));
}

TEST_F(ServeTest, MainLoopRunsItsWatchesEveryFiveSecondsUntilTheStop) {
  // No database peer, no data link, the replica caught up: no wait.
  SetMnProcess(true);
  int rounds = 0;
  runner_.OnCall([](const ExecRequest& r) { return Line(r).find("appName[=]nimvex") != std::string::npos; },
                 [&](const ExecRequest&) {
                   // The process lookup is made once per round, so it serves as the round counter;
                   // the third one sets the stop word.
                   if (++rounds == 3) d_.stop.Set("interrupt");
                   return testing::FakeRunner::Exited(0, "4711\n");
                 });
  d_.hooks.start_task = [](std::function<void()>) {};
  // Both the loaded record and its file are taken away, to show that Serve runs on without them.
  d_.record.reset();
  fs_.Remove(paths::kInstallRecord);
  MnMonitor m(d_);
  EXPECT_EQ(Serve(d_, m, false), 0);
  EXPECT_EQ(rounds, 3);
  // Three rounds have two full pauses of five seconds between them; the pause after the third ends
  // at once because the stop word is set. The time is counted by the fake clock.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(10));
  EXPECT_THAT(Journal(1), Contains(HasSubstr("HA config[path: /etc/pavra2.conf] not found: ")));
  EXPECT_TRUE(Logged("service stopped upon signal: interrupt"));
}

}  // namespace
}  // namespace nvx::hamon
