#include "hamon/keepalived_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hamon/keepalived_health.h"
#include "hamon/watch_test_env.h"
#include "metrics/exporter.h"

namespace nvx::hamon {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kHealthyPs[] = "  812 Ss\n  813 S\n";

// A node whose keepalived, interface addresses and state log the test
// sets; `ip addr del` takes the address off the interface, and a restart
// brings a sound keepalived up when `heal_on_restart_` says so. Every
// kill, address removal and restart is noted with the seconds since the
// test began.
class KeepalivedWatchTest : public WatchTest {
 protected:
  KeepalivedWatchTest() : start_(clock_.Steady()) {
    runner_.OnCall([](const ExecRequest& r) { return Line(r) == "systemctl is-active keepalived"; },
                   [this](const ExecRequest&) {
                     return testing::FakeRunner::Exited(unit_ == "active" ? 0 : 3, unit_ + "\n");
                   });
    // ps lists "PID STAT" of ps_ in this PID namespace, the process
    // itself, and a frozen keepalived of a container.
    runner_.OnCall(
        [](const ExecRequest& r) { return Line(r).starts_with("ps -o pid=,pidns=,stat=,comm= -C keepalived -p "); },
        [this](const ExecRequest& r) {
          std::string out = fmt::format("{} 4026531836 Sl nimvex-hamon\n777 4026532448 T keepalived\n", r.argv.back());
          std::istringstream listed(ps_);
          for (std::string pid, stat; listed >> pid >> stat;) {
            out += fmt::format("{} 4026531836 {} keepalived\n", pid, stat);
          }
          return testing::FakeRunner::Exited(0, out);
        });
    runner_.OnCall(
        [](const ExecRequest& r) { return r.argv.size() == 6 && r.argv[0] == "ip" && r.argv[2] == "del"; },
        [this](const ExecRequest& r) {
          Note(r);
          std::string address = r.argv[3].substr(0, r.argv[3].find('/'));
          auto& held = addresses_[r.argv[5]];
          held.erase(std::remove(held.begin(), held.end(), address), held.end());
          return testing::FakeRunner::Exited(0);
        });
    runner_.OnCall([](const ExecRequest& r) { return !r.argv.empty() && r.argv[0] == "kill"; },
                   [this](const ExecRequest& r) {
                     Note(r);
                     return testing::FakeRunner::Exited(0);
                   });
    runner_.OnCall([](const ExecRequest& r) { return Line(r) == "systemctl restart keepalived"; },
                   [this](const ExecRequest& r) {
                     Note(r);
                     if (heal_on_restart_) {
                       unit_ = "active";
                       ps_ = "  900 Ss\n  901 S\n";
                     }
                     return testing::FakeRunner::Exited(0);
                   });
  }

  void HoldVip() { addresses_["br_eth0"] = {"172.20.0.3", "172.20.0.2"}; }
  bool HoldsVip() {
    const auto& held = addresses_["br_eth0"];
    return std::find(held.begin(), held.end(), "172.20.0.2") != held.end();
  }
  // Rounds of the watch 5 seconds apart over `seconds`.
  void Rounds(KeepalivedWatch& w, int seconds) {
    for (int t = 0; t < seconds; t += 5) {
      w.Round();
      clock_.Advance(std::chrono::seconds(5));
    }
  }
  void Note(const ExecRequest& r) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_.Steady() - start_).count();
    events_.push_back(fmt::format("{} {}", s, Line(r)));
  }

  std::chrono::steady_clock::time_point start_;
  std::string unit_ = "active";
  std::string ps_ = kHealthyPs;
  bool heal_on_restart_ = true;
  std::vector<std::string> events_;
};

// Samples of one of the daemon's counters (process-wide: tests compare
// before and after).
double Counter(const char* name) {
  std::vector<metrics::Sample> samples;
  metrics::DaemonMetrics().Emit("", samples);
  for (const auto& s : samples) {
    if (s.name == name) return s.value;
  }
  return -1;
}

TEST_F(KeepalivedWatchTest, StoppedKeepalivedIsRestartedAtOnceThenWithTheBackOff) {
  // Killed for good: every restart fails to bring it back.
  unit_ = "failed";
  ps_ = "";
  heal_on_restart_ = false;
  double before = Counter("nimvex_ha_keepalived_restarts_total");
  MnMonitor m(d_);
  KeepalivedWatch w(d_, m);
  Rounds(w, 240);
  // -baseInterval 30 doubled up to -maxInterval 120.
  EXPECT_THAT(events_, ElementsAreArray({"0 systemctl restart keepalived", "30 systemctl restart keepalived",
                                         "90 systemctl restart keepalived", "210 systemctl restart keepalived"}));
  EXPECT_EQ(Counter("nimvex_ha_keepalived_restarts_total") - before, 4);
  EXPECT_THAT(Journal(1), Contains("keepalived is not running (unit failed), restarting keepalived"));
}

TEST_F(KeepalivedWatchTest, KeepalivedThatRanSoundForTheLongestWaitIsRestartedAtOnceAgain) {
  unit_ = "inactive";
  ps_ = "";
  MnMonitor m(d_);
  KeepalivedWatch w(d_, m);
  Rounds(w, 125);  // restarted at 0, sound from then on
  unit_ = "failed";
  ps_ = "";
  heal_on_restart_ = false;
  Rounds(w, 30);
  EXPECT_THAT(events_, ElementsAreArray({"0 systemctl restart keepalived", "125 systemctl restart keepalived"}));
}

TEST_F(KeepalivedWatchTest, FrozenOrStoppedKeepalivedOutsideAConflict) {
  struct Case {
    const char* name;
    std::string unit, ps;
    bool fenced;
    std::vector<std::string> events;
  } cases[] = {
      {"frozen VRRP child", "active", "  812 Ss\n  813 T\n", false,
       {"0 kill -KILL 813", "0 systemctl restart keepalived"}},
      // The child outlived its killed parent, frozen.
      {"failed unit, orphan frozen", "failed", "  813 T\n", false,
       {"0 kill -KILL 813", "0 systemctl restart keepalived"}},
      {"active unit without a process", "active", "", false, {"0 systemctl restart keepalived"}},
      {"fenced", "inactive", "", true, {}},
      {"on its way up", "activating", "  812 Ss\n", false, {}},
      {"systemctl silent", "", kHealthyPs, false, {}},
      // Only the container's keepalived is frozen.
      {"sound", "active", kHealthyPs, false, {}},
  };
  for (const Case& c : cases) {
    unit_ = c.unit;
    ps_ = c.ps;
    events_.clear();
    start_ = clock_.Steady();
    MnMonitor m(d_);
    if (c.fenced) m.doFencer();
    KeepalivedWatch w(d_, m);
    Rounds(w, 25);
    EXPECT_THAT(events_, ElementsAreArray(c.events)) << c.name;
  }
}

struct ConflictCase {
  const char* name;
  std::string unit, ps;
  std::string state_log;  // empty: none
  std::string priority;
  bool peer_holds;
  bool fenced;
  // Within 60 s of rounds.
  std::vector<std::string> events;
  bool holds_after;
  // A keepalived that is not running gives the VIP up before the peer's
  // status is read: no conflict is seen.
  bool conflict_seen = true;
};

void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }

class VipConflictTest : public KeepalivedWatchTest, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(VipConflictTest, EndsWithOneHolder) {
  const ConflictCase& c = GetParam();
  unit_ = c.unit;
  ps_ = c.ps;
  if (!c.state_log.empty()) fs_.Put(paths::kKeepalivedStatusLog, c.state_log);
  fs_.Put(paths::kKeepalivedConf, testing::KeepalivedConf(c.priority));
  SetPeer(c.peer_holds, "Running", true);
  HoldVip();
  double conflicts = Counter("nimvex_ha_vip_conflicts_total");
  MnMonitor m(d_);
  if (c.fenced) {
    m.doFencer();
    events_.clear();
  }
  KeepalivedWatch w(d_, m);
  Rounds(w, 60);
  EXPECT_THAT(events_, ElementsAreArray(c.events));
  EXPECT_EQ(HoldsVip(), c.holds_after);
  // One conflict, however many rounds it lasted.
  bool seen = c.peer_holds && c.conflict_seen;
  EXPECT_EQ(Counter("nimvex_ha_vip_conflicts_total") - conflicts, seen ? 1 : 0);
  if (seen) {
    EXPECT_THAT(Journal(1), Contains("VIP [172.20.0.2] held by this node and by the peer [172.20.0.4]"));
  } else if (!c.peer_holds) {
    EXPECT_THAT(Journal(1), IsEmpty());
  }
  // A node that gave the VIP up ends its clients' sessions, once.
  EXPECT_EQ(sessions_ended_, c.holds_after ? 0 : 1);
}

const char kMasterLog[] =
    "2024-05-02 08:00:00, 172.20.0.2, BACKUP\n2024-05-02 08:10:00, 172.20.0.2, MASTER\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, VipConflictTest,
    ::testing::Values(
        ConflictCase{"SingleHolder", "active", kHealthyPs, kMasterLog, "100", false, false, {}, true},
        ConflictCase{"FrozenHere",
                     "active",
                     "  812 Ss\n  813 T\n",
                     kMasterLog,
                     "100",
                     true,
                     false,
                     {"0 kill -KILL 813", "0 ip addr del 172.20.0.2/32 dev br_eth0",
                      "0 systemctl restart keepalived"},
                     false,
                     false},
        ConflictCase{"StoppedHere",
                     "failed",
                     "",
                     kMasterLog,
                     "100",
                     true,
                     false,
                     {"0 ip addr del 172.20.0.2/32 dev br_eth0", "0 systemctl restart keepalived"},
                     false,
                     false},
        // Master no more by its own record, yet the address stayed.
        ConflictCase{"NotMasterHere",
                     "active",
                     kHealthyPs,
                     std::string(kMasterLog) + "2024-05-02 08:20:00, 172.20.0.9, MASTER\n"
                                               "2024-05-02 08:30:00, 172.20.0.2, BACKUP\n",
                     "100",
                     true,
                     false,
                     {"0 ip addr del 172.20.0.2/32 dev br_eth0", "0 systemctl restart keepalived"},
                     false},
        // Both sound: VRRP has three rounds, then the lower priority yields.
        ConflictCase{"BothSoundLowerPriorityYields",
                     "active",
                     kHealthyPs,
                     kMasterLog,
                     "99",
                     true,
                     false,
                     {"15 ip addr del 172.20.0.2/32 dev br_eth0", "15 systemctl restart keepalived"},
                     false},
        ConflictCase{"BothSoundHigherPriorityStays", "active", kHealthyPs, kMasterLog, "100", true, false, {},
                     true},
        // No state log: nothing says keepalived is not master.
        ConflictCase{"BothSoundWithoutStateLog", "active", kHealthyPs, "", "100", true, false, {}, true},
        // The fence stopped keepalived; the address left behind goes, and
        // keepalived stays stopped.
        ConflictCase{"FencedHere",
                     "inactive",
                     "",
                     kMasterLog,
                     "100",
                     true,
                     true,
                     {"0 ip addr del 172.20.0.2/32 dev br_eth0"},
                     false}),
    [](const ::testing::TestParamInfo<ConflictCase>& p) { return std::string(p.param.name); });

TEST_F(KeepalivedWatchTest, ClientSessionsEndEachTimeTheVipLeavesThisNode) {
  SetPeer(false, "Running", true);
  MnMonitor m(d_);
  KeepalivedWatch w(d_, m);
  Rounds(w, 20);
  EXPECT_EQ(sessions_ended_, 0) << "never held";
  HoldVip();
  Rounds(w, 20);
  EXPECT_EQ(sessions_ended_, 0) << "held";
  // VRRP moves it to the peer between two rounds.
  addresses_["br_eth0"] = {"172.20.0.3"};
  Rounds(w, 20);
  EXPECT_EQ(sessions_ended_, 1);
  HoldVip();
  Rounds(w, 10);
  addresses_["br_eth0"] = {"172.20.0.3"};
  Rounds(w, 10);
  EXPECT_EQ(sessions_ended_, 2);
  EXPECT_THAT(Journal(4), Contains("VIP left this node, ended 1 client database sessions"));

  // Dual stack: the sessions stay while either VIP does.
  d_.opts.vip6 = "fd00:5ee::2";
  d_.opts.ip6 = "fd00:5ee::3";
  addresses_["br_eth0"] = {"172.20.0.3", "fd00:5ee::3", "172.20.0.2", "fd00:5ee::2"};
  Rounds(w, 10);
  addresses_["br_eth0"] = {"172.20.0.3", "fd00:5ee::3", "172.20.0.2"};
  Rounds(w, 10);
  EXPECT_EQ(sessions_ended_, 2);
  addresses_["br_eth0"] = {"172.20.0.3", "fd00:5ee::3"};
  Rounds(w, 10);
  EXPECT_EQ(sessions_ended_, 3);
}

TEST_F(KeepalivedWatchTest, UnreadablePeerIsNoConflict) {
  HoldVip();
  SetPeerSilent();
  fs_.Put(paths::kKeepalivedConf, testing::KeepalivedConf("99"));
  MnMonitor m(d_);
  KeepalivedWatch w(d_, m);
  Rounds(w, 60);
  EXPECT_THAT(events_, IsEmpty());
  EXPECT_TRUE(HoldsVip());
}

TEST_F(KeepalivedWatchTest, DualStackConflictOnTheSecondFamilyGivesThatAddressUp) {
  d_.opts.vip6 = "fd00:5ee::2";
  d_.opts.ip6 = "fd00:5ee::3";
  addresses_["br_eth0"] = {"172.20.0.3", "fd00:5ee::3", "fd00:5ee::2"};
  // The peer holds the IPv6 VIP only.
  std::string report = StatusReport(false, "Running", true) +
                       "\nIPv6 Status:\n-------------\n" + fmt::format("{:<32} {}\n", "Owns virtual address:", "yes");
  runner_.OnCall([](const ExecRequest& r) { return IsPeer(r, "pavra2-status"); },
                 [report](const ExecRequest&) { return testing::FakeRunner::Exited(0, report); });
  // Backup for it by its own record, yet the address stayed.
  fs_.Put(paths::kKeepalivedStatusLog, "2024-05-02 08:00:00, fd00:5ee::2, BACKUP\n");
  MnMonitor m(d_);
  KeepalivedWatch w(d_, m);
  Rounds(w, 10);
  EXPECT_THAT(events_, ElementsAreArray({"0 ip addr del fd00:5ee::2/128 dev br_eth0", "0 systemctl restart keepalived"}));
  EXPECT_THAT(Journal(1), Contains(HasSubstr("VIP [fd00:5ee::2] held by both nodes")));
  // It held no other VIP: its clients' sessions end.
  EXPECT_EQ(sessions_ended_, 1);
}

TEST(KeepalivedStateLog, LastLineForTheVipByValue) {
  const std::string log =
      "2024-05-02 08:00:00, fd00:5ee::2, MASTER\n"
      "garbage without commas\n"
      "2024-05-02 08:01:00, 172.20.0.2, MASTER\n"
      "2024-05-02 08:02:00, FD00:5EE:0::2, BACKUP\n"
      "2024-05-02 08:03:00, 172.20.0.22, FAULT\n";
  EXPECT_EQ(LastRecordedState(log, "fd00:5ee::2"), "BACKUP");
  EXPECT_EQ(LastRecordedState(log, "172.20.0.2"), "MASTER");
  EXPECT_EQ(LastRecordedState(log, "172.20.0.9"), "");
}

}  // namespace
}  // namespace nvx::hamon
