#include "hamon/isolation_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/silent_listener.h"
#include "hamon/watch_test_env.h"

namespace nvx::hamon {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

// The gateway answers while `gateway_answers_` says so, the database peer's
// port while `link_answers_` does; rounds run a second apart.
class IsolationWatchTest : public WatchTest {
 protected:
  IsolationWatchTest()
      : prober_([this](const std::string& address, int port, std::chrono::milliseconds) {
          probed_.push_back(fmt::format("{}:{}", address, port));
          return link_answers_;
        }) {
    runner_.OnCall([](const ExecRequest& r) { return Line(r) == "ping -c 1 -w 1 172.20.0.1"; },
                   [this](const ExecRequest&) { return testing::FakeRunner::Exited(gateway_answers_ ? 0 : 1); });
  }

  // Rounds over `seconds`; the seconds (since the first of them) at which
  // the node was fenced.
  std::vector<int> Rounds(IsolationWatch& w, int seconds) {
    std::vector<int> fenced_at;
    for (int t = 0; t < seconds; ++t) {
      int before = Count("stop_node");
      w.Round();
      if (Count("stop_node") > before) fenced_at.push_back(t);
      clock_.Advance(std::chrono::seconds(1));
    }
    return fenced_at;
  }

  bool gateway_answers_ = true;
  bool link_answers_ = true;
  std::vector<std::string> probed_;
  ScopedTcpProber prober_;
};

TEST_F(IsolationWatchTest, NodeCutFromGatewayAndDatabasePeerIsFencedOnceAfterTheSilence) {
  MnMonitor m(d_);
  IsolationWatch w(d_, m);
  EXPECT_THAT(Rounds(w, 3), IsEmpty());
  gateway_answers_ = false;
  link_answers_ = false;
  // The last answer came at 2; silent for 6 s at 8. Its replica may still
  // look done: the watch asks the link, not the replica.
  EXPECT_EQ(Rounds(w, 20), std::vector<int>{5});
  EXPECT_TRUE(m.hasFencer());
  EXPECT_EQ(Count("systemctl stop keepalived"), 1);
  EXPECT_THAT(Journal(1), Contains("gateway [172.20.0.1] silent for 6 s and database peer [172.20.0.4] "
                                   "unreachable, stopping MN."));
  EXPECT_THAT(probed_, Contains("172.20.0.4:3306"));
}

TEST_F(IsolationWatchTest, BlipsAndASilentGatewayWithTheDatabasePeerInReachFenceNothing) {
  struct Case {
    const char* name;
    std::vector<bool> gateway;  // per second
    bool link;
  };
  const Case cases[] = {
      {"five silent seconds, link dead", {false, false, false, false, false, true, true, true, true, true}, false},
      {"blips that never last six seconds",
       {false, false, false, false, true, false, false, false, false, false, true, false, false}, false},
      {"gateway silent for good, database peer answers", std::vector<bool>(30, false), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MnMonitor m(d_);
    IsolationWatch w(d_, m);
    link_answers_ = c.link;
    int before = Count("stop_node");
    for (bool answers : c.gateway) {
      gateway_answers_ = answers;
      w.Round();
      clock_.Advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(Count("stop_node"), before);
    EXPECT_FALSE(m.hasFencer());
  }
}

TEST_F(IsolationWatchTest, SilenceCountsAfreshOnceTheMainLoopLiftsTheFence) {
  MnMonitor m(d_);
  IsolationWatch w(d_, m);
  gateway_answers_ = false;
  link_answers_ = false;
  EXPECT_EQ(Rounds(w, 10), std::vector<int>{6});
  // Fenced, the watch waits for the main loop.
  EXPECT_THAT(Rounds(w, 30), IsEmpty());
  gateway_answers_ = true;
  m.checkNetwork(d_.opts.dev, d_.opts.ip, d_.opts.gw, d_.opts.vip, "", d_.sys_info);
  EXPECT_FALSE(m.hasFencer());
  EXPECT_EQ(Count("systemctl restart keepalived"), 1);
  // Silent since the last fenced round.
  gateway_answers_ = false;
  EXPECT_EQ(Rounds(w, 10), std::vector<int>{5});
}

TEST_F(IsolationWatchTest, MainLoopDoesNotFenceANodeTheWatchFencedMeanwhile) {
  MnMonitor m(d_);
  // The main loop's own gateway probes fail while the replica lags; the
  // watch fenced the node before its retries ran out.
  SetPing("172.20.0.1", false);
  SetLocal(true, "Running", false);
  ASSERT_TRUE(m.fenceUnlessFenced());
  m.checkNetwork(d_.opts.dev, d_.opts.ip, d_.opts.gw, d_.opts.vip, "", d_.sys_info);
  EXPECT_EQ(Count("stop_node"), 1);
  EXPECT_FALSE(m.fenceUnlessFenced());
}

// The real probe on loopback: a listener answers, a closed port refuses,
// and both prove the path.
TEST(TcpAnswersTest, ListeningAndClosedPortsBothAnswer) {
  int port = 0;
  {
    testing::SilentListener listener;
    port = listener.port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(TcpAnswers("127.0.0.1", port, std::chrono::seconds(1)));
  }
  EXPECT_TRUE(TcpAnswers("127.0.0.1", port, std::chrono::seconds(1)));
  EXPECT_FALSE(TcpAnswers("not an address", port, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace nvx::hamon
