// The web UI's configuration mirrored by the monitor daemons of an
// installed lab pair: a change on the holder reaches the peer and asks the
// holder's UI to reload once, the UI's scratch copy of its menu is not
// copied, a new subdirectory is watched, the start-up copy goes from the
// holder only, and a proxy change reloads the proxy, saves the firewall
// rules and makes the peer apply them, without the peer sending its own
// rules back. A copy towards a peer that stops answering gives up, and the
// directory's next change still reaches the peer. The rsync line towards
// an IPv6 peer is run for real from one node to the other.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/shell.h"
#include "fixtures/lab.h"
#include "fixtures/lab_pair.h"
#include "hamon/ui_sync.h"

namespace nvx::hamon {
namespace {

using testing::Exec;
using testing::LabRun;
using testing::Trimmed;
using testing::WaitFor;

[[maybe_unused]] const auto* const kLab = ::testing::AddGlobalTestEnvironment(
    new testing::LabEnvironment(NVX_LAB, NVX_BIN_DIR));

constexpr auto kCopyLimit = std::chrono::seconds(30);
// How long a copy or reload that must not happen is given to happen anyway.
constexpr auto kQuiet = std::chrono::seconds(6);

const std::string kHome = "/usr/local/nimvex";
const std::string kTheme = kHome + "/nimvex-ui/public/theme";
const std::string kPlugin = kHome + "/nimvex-ui/public/plugin";
const std::string kProxy = kHome + "/nimvex-ui/configs/proxy";
const std::string kRulesFile = kHome + "/nimvex-ui/configs/iptables/iptables.rules";
const std::string kReloadLog = kHome + "/logs/ui-plugin-sync.log";
const std::string kProxyLog = kHome + "/logs/nginx.log";

// A file name no earlier run on this lab used.
std::string Fresh(const std::string& stem) {
  static int n = 0;
  return fmt::format("uilab-{}-{}-{}-{}", stem, time(nullptr), getpid(), ++n);
}

bool Exists(const std::string& node, const std::string& path) {
  return Exec(node, "test -e " + ShellQuote(path)).exit_code == 0;
}

std::string Read(const std::string& node, const std::string& path) {
  return Exec(node, "cat " + ShellQuote(path) + " 2>/dev/null").output;
}

// The saved rules file without its comment lines and chain counters.
std::string SavedRules(const std::string& node) {
  return Exec(node, "grep -v '^#' " + ShellQuote(kRulesFile) + " | sed 's/ \\[[0-9]*:[0-9]*\\]$//'").output;
}

int Lines(const std::string& node, const std::string& path) {
  return std::stoi("0" + Trimmed(Exec(node, "cat " + ShellQuote(path) + " 2>/dev/null | wc -l").output));
}

void Write(const std::string& node, const std::string& path, const std::string& content) {
  LabRun r = Exec(node, "cat > " + ShellQuote(path), content);
  ASSERT_EQ(r.exit_code, 0) << path << " on " << node << ": " << r.output;
}

// Written beside the directory and moved in, the way the UI and editors
// save a file: the watch sees one change.
void MoveIn(const std::string& node, const std::string& path, const std::string& content) {
  std::string scratch = "/usr/local/nimvex/.uilab-scratch";
  LabRun r = Exec(node, "cat > " + scratch + " && mv " + scratch + " " + ShellQuote(path), content);
  ASSERT_EQ(r.exit_code, 0) << path << " on " << node << ": " << r.output;
}

void Remove(const std::string& node, const std::string& path) {
  Exec(node, "rm -rf " + ShellQuote(path));
}

// Waits until the count of lines of `path` on `node` stops at `want`: it
// must get there within the copy limit and not go past it within the quiet
// time. Returns the count seen last.
int SettledLines(const std::string& node, const std::string& path, int want) {
  int seen = 0;
  WaitFor([&] { return (seen = Lines(node, path)) >= want; }, kCopyLimit);
  if (seen != want) return seen;
  WaitFor([&] { return (seen = Lines(node, path)) > want; }, kQuiet);
  return seen;
}

class UiSyncLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::LabPairOptions options;
    options.holder = "A";
    pair_ = new Status(testing::SetUpLabPair(options));
    // The reload requests go to the platform's UI on each node.
    for (const char* node : {"A", "B"}) {
      Exec(node, "nimvex-ctl ui_status | grep -q Running || nimvex-ctl start_ui");
    }
  }

  static void TearDownTestSuite() {
    testing::TearDownLabPair();
    for (const std::string& path : made_) {
      for (const char* node : {"A", "B"}) Remove(node, path);
    }
    made_.clear();
    delete pair_;
    pair_ = nullptr;
  }

  // The pair's daemons may hand the VIP over while the platform settles:
  // the holder is the node that keeps it.
  void SetUp() override {
    ASSERT_TRUE(pair_ != nullptr && *pair_) << pair_->error().message();
    std::string holder;
    ASSERT_TRUE(WaitFor(
        [&] {
          holder = testing::LabVipHolder();
          return (holder == "A" || holder == "B") && !WaitFor([&] { return testing::LabVipHolder() != holder; }, kQuiet);
        },
        std::chrono::seconds(120)))
        << "no node keeps the VIP: " << testing::LabVipHolder();
    holder_ = holder;
    peer_ = holder == "A" ? "B" : "A";
    WaitUntilQuiet();
  }

  // Copies and reloads started by an earlier step end before the next
  // step counts them.
  void WaitUntilQuiet() const {
    for (int round = 0; round < 5; ++round) {
      int reloads = Lines(holder_, kReloadLog);
      if (!WaitFor([&] { return Lines(holder_, kReloadLog) != reloads; }, kQuiet)) return;
    }
  }

  // A path under `dir` that is removed from both nodes after the suite.
  static std::string Made(const std::string& dir, const std::string& stem) {
    made_.push_back(dir + "/" + Fresh(stem));
    return made_.back();
  }

  void RestartDaemons() const {
    for (const std::string& node : {holder_, peer_}) {
      LabRun r = Exec(node, "systemctl restart nimvex-ha");
      ASSERT_EQ(r.exit_code, 0) << "restart nimvex-ha on " << node << ": " << r.output;
    }
  }

  void StopDaemons() const {
    for (const std::string& node : {holder_, peer_}) {
      LabRun r = Exec(node, "systemctl stop nimvex-ha");
      ASSERT_EQ(r.exit_code, 0) << "stop nimvex-ha on " << node << ": " << r.output;
    }
  }

  static Status* pair_;
  static std::vector<std::string> made_;
  std::string holder_;
  std::string peer_;
};

Status* UiSyncLabTest::pair_ = nullptr;
std::vector<std::string> UiSyncLabTest::made_;

TEST_F(UiSyncLabTest, NewFileOnTheHolderReachesThePeerAndReloadsTheHolderOnce) {
  std::string path = Made(kTheme, "new") + ".json";
  int reloads = Lines(holder_, kReloadLog);
  MoveIn(holder_, path, "{\"primary\": \"#0a0\"}\n");

  EXPECT_TRUE(WaitFor([&] { return Read(peer_, path) == "{\"primary\": \"#0a0\"}\n"; }, kCopyLimit))
      << "the peer has: " << Read(peer_, path);
  EXPECT_EQ(SettledLines(holder_, kReloadLog, reloads + 1), reloads + 1) << Read(holder_, kReloadLog);
  EXPECT_EQ(testing::LabVipHolder(), holder_) << "the VIP moved during the test";

  // A file written in place (created, then closed after writing) is copied
  // as well, and its removal too.
  std::string written = Made(kPlugin, "written");
  Write(holder_, written, "plugin\n");
  EXPECT_TRUE(WaitFor([&] { return Read(peer_, written) == "plugin\n"; }, kCopyLimit));
  WaitUntilQuiet();
  Remove(holder_, written);
  EXPECT_TRUE(WaitFor([&] { return !Exists(peer_, written); }, kCopyLimit));
}

TEST_F(UiSyncLabTest, ScratchCopyOfTheMenuIsNotCopied) {
  std::string scratch = kTheme + "/menu.db~";
  made_.push_back(scratch);
  int reloads = Lines(holder_, kReloadLog);
  Write(holder_, scratch, "scratch\n");

  EXPECT_FALSE(WaitFor([&] { return Exists(peer_, scratch); }, kQuiet));
  EXPECT_EQ(Lines(holder_, kReloadLog), reloads);
  Remove(holder_, scratch);
}

TEST_F(UiSyncLabTest, NewSubdirectoryIsWatchedAndWhatIsWrittenIntoItIsCopied) {
  std::string dir = Made(kTheme, "dir");
  LabRun made = Exec(holder_, "mkdir " + ShellQuote(dir));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  ASSERT_TRUE(WaitFor([&] { return Exists(peer_, dir); }, kCopyLimit));
  // The copies of the directory itself end first.
  WaitUntilQuiet();

  std::string file = dir + "/inside.json";
  Write(holder_, file, "{\"inside\": true}\n");
  EXPECT_TRUE(WaitFor([&] { return Read(peer_, file) == "{\"inside\": true}\n"; }, kCopyLimit))
      << "the peer has: " << Read(peer_, file);
}

TEST_F(UiSyncLabTest, StartUpCopyGoesFromTheHolderOnly) {
  StopDaemons();
  std::string on_holder = Made(kTheme, "holder-only");
  std::string on_standby = Made(kTheme, "standby-only");
  Write(holder_, on_holder, "from the holder\n");
  Write(peer_, on_standby, "from the standby\n");
  RestartDaemons();
  // Which way the copy goes depends on who holds the VIP when the daemons
  // start.
  ASSERT_EQ(testing::LabVipHolder(), holder_);

  EXPECT_TRUE(WaitFor([&] { return Read(peer_, on_holder) == "from the holder\n"; }, kCopyLimit));
  // The holder's copy mirrors its directory: what only the standby had is
  // gone, and the standby sent nothing.
  EXPECT_TRUE(WaitFor([&] { return !Exists(peer_, on_standby); }, kCopyLimit));
  EXPECT_FALSE(Exists(holder_, on_standby));
}

// A rule only the holder has: its save carries it to the peer's firewall.
const char kHolderOnlyRule[] = "INPUT -s 203.0.113.77/32 -p tcp -m comment --comment uilab -j ACCEPT";

struct RuleCleanup {
  ~RuleCleanup() {
    for (const char* node : {"A", "B"}) {
      Exec(node, std::string("while iptables -w -D ") + kHolderOnlyRule + "; do :; done 2>/dev/null");
    }
  }
};

TEST_F(UiSyncLabTest, ProxyChangeReloadsTheProxySavesTheRulesAndCopiesTheProxy) {
  const std::string rule = kHolderOnlyRule;
  ASSERT_EQ(Exec(holder_, "iptables -w -A " + rule).exit_code, 0);
  RuleCleanup cleanup;
  int reloads = Lines(holder_, kProxyLog);
  std::string conf = Made(kProxy, "site") + ".conf";
  MoveIn(holder_, conf, "location /uilab/ { return 204; }\n");

  EXPECT_TRUE(WaitFor([&] { return Lines(holder_, kProxyLog) > reloads; }, kCopyLimit));
  EXPECT_EQ(Trimmed(Exec(holder_, "tail -n 1 " + kProxyLog).output),
            "reload /usr/local/nimvex/nimvex-ui/configs/nginx.conf");
  EXPECT_TRUE(WaitFor([&] { return Read(holder_, kRulesFile).find("comment uilab") != std::string::npos; },
                      kCopyLimit))
      << Read(holder_, kRulesFile);
  EXPECT_TRUE(WaitFor([&] { return Read(peer_, conf) == "location /uilab/ { return 204; }\n"; },
                      kCopyLimit));
}

// The proxy copy arriving on the peer only reloads the peer's proxy: the
// peer does not save its own firewall over the rules file, and the rules
// file arriving from the holder is applied there and not copied back.
TEST_F(UiSyncLabTest, PeerAppliesTheSavedRulesAndBothNodesAgree) {
  const std::string rule = kHolderOnlyRule;
  ASSERT_EQ(Exec(holder_, "iptables -w -A " + rule).exit_code, 0);
  RuleCleanup cleanup;
  MoveIn(holder_, Made(kProxy, "site") + ".conf", "location /uilab/ { return 204; }\n");
  EXPECT_TRUE(WaitFor([&] { return Exec(peer_, "iptables -w -C " + rule).exit_code == 0; }, kCopyLimit))
      << Exec(peer_, "iptables -w -S INPUT").output;
  // Once the nodes are quiet both hold the rule and the same saved file.
  EXPECT_FALSE(WaitFor([&] { return Exec(holder_, "iptables -w -C " + rule).exit_code != 0; }, kQuiet))
      << Exec(holder_, "iptables -w -S INPUT").output;
  // A later save on the holder (a busy machine runs one now and then)
  // changes only the file's time stamps and packet counters.
  std::string saved = SavedRules(holder_);
  EXPECT_NE(saved.find("comment uilab"), std::string::npos) << saved;
  EXPECT_EQ(saved, SavedRules(peer_));
}

// The peer's SSH server goes silent towards the holder: connections are
// accepted, and nothing it sends arrives (every segment carrying data is
// dropped at the holder). A copy made then must give up rather than hang,
// because the next copy of the same directory waits for it.
struct SilentPeerSsh {
  SilentPeerSsh(std::string node, const std::string& peer) : node_(std::move(node)) {
    rule_ = fmt::format("INPUT -s {} -p tcp --sport 22 ! --tcp-flags SYN SYN -m length --length 53:65535 -j DROP",
                        peer == "A" ? testing::kLabNodeAIp : testing::kLabNodeBIp);
    added_ = Exec(node_, "iptables -w -I " + rule_).exit_code == 0;
  }
  ~SilentPeerSsh() { Lift(); }
  void Lift() {
    if (added_) Exec(node_, "iptables -w -D " + rule_);
    added_ = false;
  }
  std::string node_;
  std::string rule_;
  bool added_ = false;
};

TEST_F(UiSyncLabTest, CopyToASilentPeerGivesUpAndTheNextChangeArrives) {
  std::string since = Trimmed(Exec(holder_, "date +%s").output);
  SilentPeerSsh silent(holder_, peer_);
  ASSERT_TRUE(silent.added_);
  std::string lost = Made(kTheme, "while-silent") + ".json";
  MoveIn(holder_, lost, "{\"silent\": true}\n");
  auto failed = [&] {
    return Exec(holder_, "journalctl -q -o cat -t nimvex-hamon --since @" + since)
               .output.find("rsync " + kTheme + " failed") != std::string::npos;
  };
  EXPECT_TRUE(WaitFor(failed, std::chrono::seconds(90)))
      << Exec(holder_, "journalctl -q -o cat -t nimvex-hamon --since @" + since).output;
  silent.Lift();

  std::string next = Made(kTheme, "after-silent") + ".json";
  MoveIn(holder_, next, "{\"after\": true}\n");
  EXPECT_TRUE(WaitFor([&] { return Read(peer_, next) == "{\"after\": true}\n"; }, kCopyLimit))
      << "the peer has: " << Read(peer_, next);
  // The directory is mirrored whole: what the lost copy carried arrives too.
  EXPECT_EQ(Read(peer_, lost), "{\"silent\": true}\n");
}

// The pair's daemons copy to the peer's IPv4 address; the same line
// towards the peer's IPv6 address is run on the holder as the daemon would
// run it.
TEST_F(UiSyncLabTest, RsyncLineReachesAnIpv6Peer) {
  const std::string dir = "/tmp/" + Fresh("v6");
  ASSERT_EQ(Exec(holder_, "mkdir -p " + dir + " && echo over-v6 > " + dir + "/f").exit_code, 0);
  const std::string peer6 = peer_ == "A" ? testing::kLabNodeAIp6 : testing::kLabNodeBIp6;
  std::string line = buildRsyncToRemoteCommand(dir, peer6, false);
  EXPECT_NE(line.find("root@[" + peer6 + "]:" + dir + "/"),
            std::string::npos)
      << line;

  LabRun r = Exec(holder_, line);
  EXPECT_EQ(r.exit_code, 0) << line << ": " << r.output;
  EXPECT_EQ(Read(peer_, dir + "/f"), "over-v6\n");
  for (const char* node : {"A", "B"}) Remove(node, dir);
}

}  // namespace
}  // namespace nvx::hamon
