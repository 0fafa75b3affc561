// The monitor daemon on the two lab nodes, installed as a pair and run by
// its unit with short timings: a holder cut from its gateway and its
// replication source is fenced (a blip of a few seconds is not) and comes
// back as backup once healed, so is a holder whose cable is pulled, a killed
// management node is restarted after the VIP moved to the peer, a hung one
// makes the holder demote after the configured failed checks, a frozen
// database neither stops the daemon's rounds nor a fence, a stop
// during the wait for the replica ends the daemon cleanly, and a killed or
// frozen keepalived or a holder powered off leaves the VIP on one node and
// the pair with a standby.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "fixtures/lab.h"
#include "fixtures/lab_pair.h"
#include "fixtures/prometheus_text.h"

namespace nvx::hamon {
namespace {

using testing::Exec;
using testing::LabRun;
using testing::Trimmed;
using testing::WaitFor;

[[maybe_unused]] const auto* const kLab = ::testing::AddGlobalTestEnvironment(
    new testing::LabEnvironment(NVX_LAB, NVX_BIN_DIR));

// A fence takes at most 4 gateway probes of 5 s after the round that first
// misses them, a demotion for a hung node with the timings below two node
// checks; each check reads the local and the peer's status, which takes
// tens of seconds on a loaded machine.
constexpr auto kLimit = std::chrono::seconds(180);

const char kGatewayDrop[] = "iptables -w -I OUTPUT -d 198.51.100.1 -j DROP";
const char kGatewayUndrop[] = "iptables -w -D OUTPUT -d 198.51.100.1 -j DROP";
const char kMysql[] = "mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf -e ";
const char kMnPids[] = "ps ax | awk '/appName[=]nimvex/{print $1}'";
const char kThawDatabase[] = "pid=$(pidof mariadbd) && kill -CONT $pid";
const char kThawKeepalived[] = "for pid in $(pidof keepalived); do kill -CONT $pid; done";
// keepalived's main process, and its VRRP child.
const char kKeepalivedMain[] = "pgrep -o -x keepalived";
const char kKeepalivedVrrp[] = "pgrep -x -P \"$(pgrep -o -x keepalived)\" keepalived | head -n 1";

// The node's clock in seconds since the epoch: a mark for journal reads.
std::string NodeNow(const std::string& node) { return Trimmed(Exec(node, "date +%s").output); }

// The daemon's journal entries on `node` since the mark, one per line.
std::string Journal(const std::string& node, const std::string& since) {
  return Exec(node, "journalctl -q -o cat -t nimvex-hamon --since @" + since).output;
}

bool JournalHas(const std::string& node, const std::string& since, const std::string& text) {
  return Journal(node, since).find(text) != std::string::npos;
}

std::string MnPids(const std::string& node) { return Trimmed(Exec(node, kMnPids).output); }

bool Active(const std::string& node, const std::string& unit) {
  return Trimmed(Exec(node, "systemctl is-active " + unit).output) == "active";
}

std::string Other(const std::string& node) { return node == "A" ? "B" : "A"; }

std::string NodeIp(const std::string& node) { return node == "A" ? testing::kLabNodeAIp : testing::kLabNodeBIp; }

// The holder's replication from `peer` cut (and put back) at the holder.
std::string ReplicationRule(const std::string& verb, const std::string& peer) {
  return "iptables -w " + verb + " OUTPUT -d " + NodeIp(peer) + " -p tcp --dport 3306 -j DROP";
}
// The rule, and the replica's I/O thread started again behind it: it
// reconnects into the cut at once ("Connecting") instead of noticing the
// dead connection after the database's network time-out (60 s), as it
// would in time.
std::string ReplicationDrop(const std::string& peer) {
  return ReplicationRule("-I", peer) + " && " + kMysql + "'STOP SLAVE IO_THREAD; START SLAVE IO_THREAD'";
}
std::string ReplicationUndrop(const std::string& peer) { return ReplicationRule("-D", peer); }

class HamonLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::LabPairOptions options;
    options.holder = "A";
    options.check_interval = "1";
    options.check_timeout = "2";
    options.check_retries = "2";
    options.base_interval = "5";
    options.max_interval = "10";
    Status up = testing::SetUpLabPair(options);
    ASSERT_TRUE(up) << up.error().message();
  }

  void TearDown() override {
    testing::Lab({"heal"});
    for (const char* node : {"A", "B"}) {
      Exec(node, std::string(kThawDatabase) + "; " + kThawKeepalived + "; " + kGatewayUndrop + "; rm -f /run/nimvex/api-answer; " + kMysql +
                     "'START SLAVE'");
    }
    testing::TearDownLabPair();
  }

  // The node that holds the VIP once both daemons watch (past the wait for
  // the replica), both management nodes run, and the holder's daemon has
  // seen its management node answer. Each daemon starts its management
  // node after demoting its node when it holds the VIP, so the VIP may
  // move once or twice before the pair settles.
  std::string WaitForSteadyPair(const std::string& since) {
    std::string holder;
    auto steady = [&] {
      std::string h = testing::LabVipHolder();
      if (h != "A" && h != "B") return false;
      bool ready = !MnPids("A").empty() && !MnPids("B").empty() &&
                   JournalHas(h, since, "nimvex-server is ready, skip demote...") &&
                   JournalHas(Other(h), since, "localOut disk:");
      bool settled = ready && h == holder;
      holder = h;
      return settled;
    };
    bool settled = WaitFor(steady, kLimit);
    EXPECT_TRUE(settled) << "pair not steady; VIP on '" << testing::LabVipHolder() << "'\nA:\n"
                         << Journal("A", since) << "B:\n"
                         << Journal("B", since);
    return settled ? holder : "";
  }
};

TEST_F(HamonLabTest, GatewayLossFencesTheHolderAndHealingBringsItBackAsBackup) {
  std::string holder = WaitForSteadyPair(NodeNow("A"));
  ASSERT_NE(holder, "");
  std::string other = Other(holder);
  std::string cut_rules = std::string(kGatewayDrop) + " && " + ReplicationRule("-I", other);
  std::string heal_rules = std::string(kGatewayUndrop) + " && " + ReplicationUndrop(other);

  // A blip of three seconds fences nothing: the isolation watch waits six.
  std::string blip = NodeNow(holder);
  LabRun blipped = Exec(holder, cut_rules + " && sleep 3 && " + heal_rules);
  ASSERT_EQ(blipped.exit_code, 0) << blipped.output;
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_FALSE(JournalHas(holder, blip, "stopping MN.")) << Journal(holder, blip);
  EXPECT_TRUE(Active(holder, "keepalived"));

  // Cut from its gateway and from its replication source for good, the
  // holder is fenced although its replica still looks done (it would
  // notice the dead link only after the database's network time-out of
  // 60 s), and the VIP moves to the peer.
  std::string cut = NodeNow(holder);
  auto cut_at = std::chrono::steady_clock::now();
  LabRun drop = Exec(holder, cut_rules);
  ASSERT_EQ(drop.exit_code, 0) << drop.output;
  // Well below the replica's time-out; the benchmarks measure the seconds.
  ASSERT_TRUE(WaitFor([&] { return testing::LabVipHolder() == other; }, std::chrono::seconds(45)))
      << "VIP on '" << testing::LabVipHolder() << "'\n"
      << Journal(holder, cut);
  std::cout << "VIP on the peer "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cut_at).count()
            << " s after the cut\n";
  EXPECT_TRUE(JournalHas(holder, cut, "and database peer [" + NodeIp(other) + "] unreachable, stopping MN."))
      << Journal(holder, cut);
  EXPECT_TRUE(WaitFor([&] { return !Active(holder, "keepalived"); }, kLimit))
      << "keepalived still runs on the fenced node";
  EXPECT_TRUE(WaitFor([&] { return MnPids(holder).empty(); }, kLimit))
      << "the management node still runs on the fenced node";
  // Fenced, the node does not start its management node again.
  EXPECT_FALSE(JournalHas(holder, cut, "nimvex-server down, starting it ..."))
      << Journal(holder, cut);

  std::string heal = NodeNow(holder);
  LabRun undrop = Exec(holder, heal_rules);
  ASSERT_EQ(undrop.exit_code, 0) << undrop.output;
  ASSERT_TRUE(WaitFor(
      [&] { return JournalHas(holder, heal, "network recovered, restart keepalived"); }, kLimit))
      << Journal(holder, heal);
  EXPECT_TRUE(WaitFor([&] { return Active(holder, "keepalived"); }, kLimit));
  // The management-node watch brings the management node back, without a
  // demotion: the node is backup now.
  EXPECT_TRUE(WaitFor([&] { return !MnPids(holder).empty(); }, kLimit)) << Journal(holder, heal);
  std::string after_heal = Journal(holder, heal);
  EXPECT_NE(after_heal.find("nimvex-server down, starting it ..."), std::string::npos)
      << after_heal;
  EXPECT_EQ(after_heal.find("demote current node as backup"), std::string::npos) << after_heal;
  EXPECT_EQ(testing::LabVipHolder(), other);
}

// The holder's cable pulled: keepalived sees no carrier and gives the VIP
// up, the peer takes it, and the holder's monitor, with neither gateway
// nor replication source in reach, fences the node so that its management
// node does not run on alone.
TEST_F(HamonLabTest, PulledCableFencesTheHolder) {
  std::string holder = WaitForSteadyPair(NodeNow("A"));
  ASSERT_NE(holder, "");
  std::string other = Other(holder);

  std::string cut = NodeNow(holder);
  LabRun pulled = testing::Lab({"cut", holder});
  ASSERT_EQ(pulled.exit_code, 0) << pulled.output;

  EXPECT_TRUE(WaitFor([&] { return testing::LabVipHolder() == other; }, kLimit))
      << "VIP on '" << testing::LabVipHolder() << "'";
  // The isolation watch fences it, or the main loop's gateway retries do.
  ASSERT_TRUE(WaitFor([&] { return JournalHas(holder, cut, "unreachable, stopping MN."); }, kLimit))
      << Journal(holder, cut);
  EXPECT_TRUE(WaitFor([&] { return !Active(holder, "keepalived"); }, kLimit));
  EXPECT_TRUE(WaitFor([&] { return MnPids(holder).empty(); }, kLimit)) << Journal(holder, cut);

  std::string heal = NodeNow(holder);
  LabRun healed = testing::Lab({"heal"});
  ASSERT_EQ(healed.exit_code, 0) << healed.output;
  EXPECT_TRUE(WaitFor(
      [&] { return JournalHas(holder, heal, "network recovered, restart keepalived"); }, kLimit))
      << Journal(holder, heal);
  EXPECT_TRUE(WaitFor([&] { return Active(holder, "keepalived"); }, kLimit));
  EXPECT_TRUE(WaitFor([&] { return !MnPids(holder).empty(); }, kLimit)) << Journal(holder, heal);
  EXPECT_EQ(testing::LabVipHolder(), other);
}

TEST_F(HamonLabTest, KilledManagementNodeOnTheHolderIsRestartedAfterTheVipMoved) {
  std::string holder = WaitForSteadyPair(NodeNow("A"));
  ASSERT_NE(holder, "");
  std::string other = Other(holder);
  std::string pid = MnPids(holder);
  ASSERT_EQ(pid.find('\n'), std::string::npos) << pid;

  std::string kill = NodeNow(holder);
  LabRun killed = Exec(holder, "kill -9 " + pid);
  ASSERT_EQ(killed.exit_code, 0) << killed.output;

  EXPECT_TRUE(WaitFor([&] { return testing::LabVipHolder() == other; }, kLimit))
      << "VIP on '" << testing::LabVipHolder() << "'\n"
      << Journal(holder, kill);
  EXPECT_TRUE(WaitFor(
      [&] {
        std::string now = MnPids(holder);
        return !now.empty() && now != pid;
      },
      kLimit))
      << Journal(holder, kill);
  std::string journal = Journal(holder, kill);
  size_t down = journal.find("nimvex mn is down, last pid = " + pid);
  size_t demote = journal.find("nimvex-server down, demote current node as backup...");
  size_t starting = journal.find("nimvex-server down, starting it ...");
  ASSERT_NE(down, std::string::npos) << journal;
  ASSERT_NE(demote, std::string::npos) << journal;
  ASSERT_NE(starting, std::string::npos) << journal;
  EXPECT_LT(down, demote);
  EXPECT_LT(demote, starting);
  // nopreempt: the restarted node stays backup.
  EXPECT_FALSE(WaitFor([&] { return testing::LabVipHolder() != other; }, std::chrono::seconds(10)));
}

TEST_F(HamonLabTest, HungManagementNodeMakesTheHolderDemote) {
  std::string holder = WaitForSteadyPair(NodeNow("A"));
  ASSERT_NE(holder, "");
  std::string other = Other(holder);

  std::string hang = NodeNow(holder);
  LabRun hung = Exec(holder, "mkdir -p /run/nimvex && echo hang > /run/nimvex/api-answer");
  ASSERT_EQ(hung.exit_code, 0) << hung.output;

  EXPECT_TRUE(WaitFor([&] { return testing::LabVipHolder() == other; }, kLimit))
      << "VIP on '" << testing::LabVipHolder() << "'\n"
      << Journal(holder, hang);
  std::string journal = Journal(holder, hang);
  EXPECT_NE(journal.find("Local node check failed: failed to get local node response, because: "
                         "nimvex-server request timeout.... Failure count: 1"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("Failure count: 2"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Check nimvex mn's failureCount exceeds 2, reset to 0"), std::string::npos)
      << journal;
  EXPECT_NE(journal.find("nimvex-server unknown, demote current node as backup..."),
            std::string::npos)
      << journal;
  // The process itself never went away: no restart.
  EXPECT_EQ(journal.find("nimvex-server down, starting it ..."), std::string::npos) << journal;
}

// The rounds since the mark: each ends with the disk figure.
int Rounds(const std::string& node, const std::string& since) {
  std::string journal = Journal(node, since);
  int n = 0;
  for (size_t at = journal.find("localOut disk:"); at != std::string::npos;
       at = journal.find("localOut disk:", at + 1)) {
    ++n;
  }
  return n;
}

// The holder's database frozen (SIGSTOP: it accepts connections and never
// answers) and its gateway lost: the status reads give up within their
// limits, so the daemon keeps its rounds and fences the node, whose
// replica no longer reports itself synchronised.
TEST_F(HamonLabTest, FrozenDatabaseStopsNeitherTheRoundsNorTheFence) {
  std::string holder = WaitForSteadyPair(NodeNow("A"));
  ASSERT_NE(holder, "");

  std::string freeze = NodeNow(holder);
  LabRun frozen =
      Exec(holder, "pid=$(pidof mariadbd) && kill -STOP $pid && " + std::string(kGatewayDrop));
  ASSERT_EQ(frozen.exit_code, 0) << frozen.output;

  ASSERT_TRUE(WaitFor(
      [&] {
        return JournalHas(holder, freeze, "gateway [198.51.100.1] still unreachable, stopping MN.");
      },
      kLimit))
      << Journal(holder, freeze);
  // Fenced, with the database still frozen: the rounds go on every 5
  // seconds or so.
  std::string fenced = NodeNow(holder);
  EXPECT_TRUE(WaitFor([&] { return Rounds(holder, fenced) >= 4; }, std::chrono::seconds(60)))
      << Journal(holder, fenced);
  EXPECT_TRUE(WaitFor([&] { return !Active(holder, "keepalived"); }, kLimit))
      << "keepalived still runs on the fenced node";

  // The service check may have restarted the frozen database meanwhile:
  // whatever runs now is thawed, if anything.
  std::string thaw = NodeNow(holder);
  Exec(holder, kThawDatabase);
  LabRun healed = Exec(holder, kGatewayUndrop);
  ASSERT_EQ(healed.exit_code, 0) << healed.output;
  EXPECT_TRUE(WaitFor(
      [&] { return JournalHas(holder, thaw, "network recovered, restart keepalived"); }, kLimit))
      << Journal(holder, thaw);
}

TEST_F(HamonLabTest, StopDuringTheWaitForTheReplicaEndsCleanly) {
  // A's replica stops receiving while B stays in sync: A's daemon waits.
  LabRun stop = Exec("A", "systemctl stop nimvex-ha");
  ASSERT_EQ(stop.exit_code, 0) << stop.output;
  // The replication link cut, not the slave stopped: the service check
  // would start a stopped slave again.
  LabRun drop = Exec("A", ReplicationDrop("B"));
  ASSERT_EQ(drop.exit_code, 0) << drop.output;
  ASSERT_TRUE(WaitFor(
      [] {
        return Exec("A", std::string(kMysql) + "'SHOW SLAVE STATUS\\G'").output.find(
                   "Slave_IO_Running: Yes") == std::string::npos;
      },
      kLimit))
      << "the replica still receives";

  // Under the unit: started, waiting, stopped; the main loop never ran.
  std::string start = NodeNow("A");
  LabRun started = Exec("A", "systemctl start nimvex-ha");
  ASSERT_EQ(started.exit_code, 0) << started.output;
  ASSERT_TRUE(WaitFor([&] { return JournalHas("A", start, "replica still in progress"); }, kLimit))
      << Journal("A", start);
  LabRun stopped = Exec("A", "systemctl stop nimvex-ha");
  ASSERT_EQ(stopped.exit_code, 0) << stopped.output;
  std::string journal = Journal("A", start);
  EXPECT_NE(journal.find("service stopped upon signal: terminated"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("localOut disk:"), std::string::npos) << journal;
  EXPECT_FALSE(Active("A", "nimvex-ha"));

  // By hand, with the unit's command line and a notification socket of
  // our own: READY=1, then STOPPING=1 at SIGTERM, and exit status 0.
  const char kByHand[] = R"PY(
import os, signal, socket, subprocess, sys, time
path = "/run/hamon-lab-notify"
if os.path.exists(path):
    os.unlink(path)
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
line = [l[len("ExecStart="):].strip() for l in open("/etc/systemd/system/nimvex-ha.service")
        if l.startswith("ExecStart=")][0]
daemon = subprocess.Popen(["sh", "-c", "exec " + line], env=dict(os.environ, NOTIFY_SOCKET=path),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
states = []
def drain(seconds):
    sock.settimeout(seconds)
    try:
        while True:
            states.append(sock.recv(4096).decode().strip())
    except socket.timeout:
        pass
deadline = time.time() + 90
waiting = False
while time.time() < deadline and not waiting:
    drain(0.2)
    out = subprocess.run(["journalctl", "-q", "-o", "cat", "_PID=%d" % daemon.pid],
                         capture_output=True, text=True).stdout
    waiting = "replica still in progress" in out
print("waiting:", waiting)
daemon.send_signal(signal.SIGTERM)
try:
    code = daemon.wait(60)
except subprocess.TimeoutExpired:
    daemon.kill()
    code = "none"
drain(0.5)
print("states:", " ".join(states))
print("exit:", code)
os.unlink(path)
)PY";
  LabRun by_hand = Exec("A", "python3 -", kByHand);
  ASSERT_EQ(by_hand.exit_code, 0) << by_hand.output;
  EXPECT_NE(by_hand.output.find("waiting: True"), std::string::npos) << by_hand.output;
  EXPECT_NE(by_hand.output.find("states: READY=1 STOPPING=1\n"), std::string::npos)
      << by_hand.output;
  EXPECT_NE(by_hand.output.find("exit: 0\n"), std::string::npos) << by_hand.output;
}

// A counter of the node's exporter (0 when absent or unreadable).
double Counter(const std::string& node, const std::string& name) {
  LabRun scrape = Exec(node, "curl -sS -g --max-time 10 http://" + NodeIp(node) + ":18081/metrics");
  if (scrape.exit_code != 0) return 0;
  auto families = testing::ParseExposition(scrape.output);
  auto it = families.find(name);
  if (it == families.end() || it->second.samples.empty()) return 0;
  return it->second.samples.front().value;
}

// keepalived's main process killed on the holder: the peer takes the VIP
// and the holder's monitor starts keepalived again, so that the pair has
// a standby. Then the new holder's VRRP child frozen: the other node takes
// the VIP while the frozen one keeps it on its interface; the frozen
// node's monitor sees the VIP on both nodes, gives it up and restarts its
// keepalived, so that one node holds it again. Last, that holder powered
// off: the standby takes the VIP and serves the management node's API
// through it, and the booted node comes back as standby.
TEST_F(HamonLabTest, KeepalivedFaultsAndAPowerCutLeaveOneHolderAndAStandby) {
  std::string first = WaitForSteadyPair(NodeNow("A"));
  ASSERT_NE(first, "");
  std::string second = Other(first);

  std::string kill = NodeNow(first);
  LabRun killed = Exec(first, std::string("kill -KILL \"$(") + kKeepalivedMain + ")\"");
  ASSERT_EQ(killed.exit_code, 0) << killed.output;
  EXPECT_TRUE(WaitFor([&] { return testing::LabVipHolder() == second; }, kLimit))
      << "VIP on '" << testing::LabVipHolder() << "'";
  ASSERT_TRUE(WaitFor([&] { return JournalHas(first, kill, "restarting keepalived"); }, kLimit))
      << Journal(first, kill);
  EXPECT_TRUE(JournalHas(first, kill, "keepalived is not running")) << Journal(first, kill);
  EXPECT_TRUE(WaitFor([&] { return Active(first, "keepalived"); }, kLimit));
  // nopreempt: the restarted node stays standby.
  EXPECT_FALSE(WaitFor([&] { return testing::LabVipHolder() != second; }, std::chrono::seconds(5)))
      << "VIP on '" << testing::LabVipHolder() << "'";
  EXPECT_GE(Counter(first, "nimvex_ha_keepalived_restarts_total"), 1);

  std::string freeze = NodeNow(second);
  LabRun frozen = Exec(second, std::string("kill -STOP \"$(") + kKeepalivedVrrp + ")\"");
  ASSERT_EQ(frozen.exit_code, 0) << frozen.output;
  // The standby takes the VIP once the adverts stop, while the frozen node
  // may keep it on its interface until its monitor acts: either the watch
  // finds the frozen process first, or it finds the VIP on both nodes.
  // Either way one node holds the VIP in the end.
  auto both_seconds = std::chrono::steady_clock::duration::zero();
  auto last = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string holders = testing::LabVipHolder();
        auto now = std::chrono::steady_clock::now();
        if (holders == "AB") both_seconds += now - last;
        last = now;
        return holders == first && JournalHas(second, freeze, "restarting keepalived");
      },
      kLimit))
      << "VIP on '" << testing::LabVipHolder() << "'\n"
      << Journal(second, freeze);
  EXPECT_TRUE(WaitFor([&] { return Active(second, "keepalived"); }, kLimit)) << Journal(second, freeze);
  EXPECT_EQ(Exec(second, "ps -o stat= -C keepalived | grep -c '^T'").output, "0\n")
      << "a frozen keepalived is left on " << second;
  // One holder from now on, and the pair keeps its standby.
  EXPECT_FALSE(WaitFor([&] { return testing::LabVipHolder() != first; }, std::chrono::seconds(5)))
      << "VIP on '" << testing::LabVipHolder() << "'";
  EXPECT_GE(Counter(second, "nimvex_ha_keepalived_restarts_total"), 1);
  auto two_holders = both_seconds;
  std::cout << "VIP on both nodes for about "
            << std::chrono::duration_cast<std::chrono::seconds>(two_holders).count()
            << " s after the VRRP child froze\n";

  LabRun crashed = testing::Lab({"crash", first});
  ASSERT_EQ(crashed.exit_code, 0) << crashed.output;
  EXPECT_TRUE(WaitFor([&] { return testing::LabVipHolder() == second; }, kLimit))
      << "VIP on '" << testing::LabVipHolder() << "'";
  std::string api = std::string("curl -sS -g --max-time 3 http://") + testing::kLabVip + ":8080/";
  EXPECT_TRUE(WaitFor([&] { return Exec(second, api).output.find("\"ready\": true") != std::string::npos; }, kLimit))
      << Exec(second, api).output;
  LabRun booted = testing::Lab({"boot", first});
  ASSERT_EQ(booted.exit_code, 0) << booted.output;
  EXPECT_TRUE(WaitFor([&] { return Active(first, "nimvex-ha") && Active(first, "keepalived"); }, kLimit))
      << Exec(first, "journalctl -q -o cat -t nimvex-hamon | tail -20").output;
  EXPECT_FALSE(WaitFor([&] { return testing::LabVipHolder() != second; }, std::chrono::seconds(5)))
      << "VIP on '" << testing::LabVipHolder() << "'";
}

}  // namespace
}  // namespace nvx::hamon
