// The generated keepalived texts against the real programs: keepalived's
// own configuration test, the shell and shellcheck, and the notifier run
// inside private namespaces so that nothing outside the test changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/system.h"
#include "fixtures/file_text.h"
#include "fixtures/temp_dir.h"
#include "scripts/keepalived_notify.h"

namespace nvx {
namespace {

const std::string kGoldenDir =
    (std::filesystem::path(__FILE__).parent_path() / "testdata" / "keepalived").string();

ExecResult RunCommand(std::vector<std::string> argv) {
  ExecRequest request;
  request.argv = std::move(argv);
  request.combine_output = true;
  return ProcessRunner().Run(request);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces"

// What keepalived says about every generated file, none of it an error:
// the scripts run without script_security (the layout has no script_user),
// VRRPv2 AH keeps only 8 characters of the password, and the IPv6 instance
// (VRRPv3) has no authentication at all.
bool IsKnownNote(const std::string& line) {
  const std::string truncated = ") Truncating auth_pass to 8 characters";
  return line == "SECURITY VIOLATION - scripts are being executed but script_security not enabled." ||
         line == "(nimvex_ipv6) VRRP version 3 does not support authentication. Ignoring." ||
         (line.rfind("(", 0) == 0 && line.size() > truncated.size() &&
          line.compare(line.size() - truncated.size(), truncated.size(), truncated) == 0);
}

// Runs "keepalived -t" on the file in a network namespace of its own that
// holds the interfaces the files name (eth0 and ens3, a veth pair). Empty
// when keepalived found nothing but the known notes, else what it said.
std::string KeepalivedTestProblems(const std::string& path) {
  ExecResult r = RunCommand({"unshare", "--net", "sh", "-c",
                      "ip link add eth0 type veth peer name ens3 && "
                      "exec keepalived -t -f \"$1\" --vrrp",
                      "sh", path});
  // 6 is keepalived's status for a configuration that only has security
  // warnings; anything it finds wrong with the file comes with a line of
  // its own.
  std::string problems;
  if (r.exit_code != 0 && r.exit_code != 6) {
    problems += "exit status " + std::to_string(r.exit_code) + "\n";
  }
  for (const std::string& line : Lines(r.out)) {
    if (!IsKnownNote(line)) problems += line + "\n";
  }
  return problems;
}

TEST(KeepalivedConfComponentTest, KeepalivedAcceptsEveryGoldenFile) {
  SKIP_UNLESS_ROOT();
  for (const char* name : {"ipv4.conf", "ipv4_secure.conf", "ipv6_no_gateway.conf",
                           "dual_stack.conf", "dual_stack_secure.conf"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(KeepalivedTestProblems(kGoldenDir + "/" + name), "");
  }
}

TEST(KeepalivedConfComponentTest, KeepalivedTestCatchesABrokenFile) {
  SKIP_UNLESS_ROOT();
  testing::TempDir dir;
  std::string conf = testing::FileText(kGoldenDir + "/dual_stack.conf");
  ASSERT_NE(conf.find("\tadvert_int 1\n"), std::string::npos);
  conf.replace(conf.find("\tadvert_int 1\n"), 14, "\tadvert_interval 1\n");
  EXPECT_NE(KeepalivedTestProblems(dir.Write("broken.conf", conf)), "");
}

TEST(KeepalivedNotifyComponentTest, ScriptPassesShellAndShellcheck) {
  Result<std::string> script = KeepalivedNofity{"eth0", "198.51.100.1"}.BuildConf();
  ASSERT_TRUE(script);
  testing::TempDir dir;
  std::string path = dir.Write("nx-keepalived-notify", *script);

  ExecResult syntax = RunCommand({"sh", "-n", path});
  EXPECT_FALSE(syntax.error) << syntax.out;
  ExecResult lint = RunCommand({"shellcheck", "--shell=sh", path});
  EXPECT_FALSE(lint.error) << lint.out;
}

// One run of the notifier sandbox: the notifier for `device` and `gateway`
// called with each (state, VIP) in turn on host "nx-node-a".
struct SandboxRun {
  std::vector<std::string> calls;
  std::vector<std::string> statuses;
  std::string hosts;
  std::vector<std::string> log;
};

class NotifierSandbox {
 public:
  NotifierSandbox(std::string device, std::string gateway)
      : device_(std::move(device)), gateway_(std::move(gateway)) {}

  const testing::TempDir& dir() const { return dir_; }

  // Which arping the notifier finds, as notifier_sandbox.sh's NVX_ARPING
  // has it (a flavour's stand-in, "missing", or a real program), and the
  // exit status of a stand-in's send.
  void UseArping(std::string arping, int status = 0) {
    arping_ = std::move(arping);
    arping_status_ = status;
  }

  SandboxRun Run(const std::string& hosts, const std::vector<std::string>& state_vip_pairs) {
    Result<std::string> script = KeepalivedNofity{device_, gateway_}.BuildConf();
    EXPECT_TRUE(script);
    std::string notifier = dir_.Write("nx-keepalived-notify", script ? *script : "");
    dir_.Write("hosts", hosts);

    std::vector<std::string> argv = {"unshare",
                                     "--mount",
                                     "--uts",
                                     "--propagation",
                                     "private",
                                     "sh",
                                     kGoldenDir + "/notifier_sandbox.sh",
                                     dir_.path(),
                                     "nx-node-a",
                                     notifier};
    argv.insert(argv.end(), state_vip_pairs.begin(), state_vip_pairs.end());
    ExecRequest request;
    request.argv = std::move(argv);
    request.combine_output = true;
    request.env = {{"NVX_ARPING", arping_}, {"NVX_ARPING_STATUS", std::to_string(arping_status_)}};
    ExecResult r = ProcessRunner().Run(request);
    EXPECT_FALSE(r.error) << r.out;

    SandboxRun run;
    run.calls = Lines(testing::FileText(dir_.Join("calls")));
    run.statuses = Lines(testing::FileText(dir_.Join("status")));
    run.hosts = testing::FileText(dir_.Join("hosts.after"));
    run.log = Lines(testing::FileText(dir_.Join("status.log")));
    return run;
  }

 private:
  testing::TempDir dir_;
  std::string device_;
  std::string gateway_;
  std::string arping_ = "iputils";
  int arping_status_ = 0;
};

// "YYYY-MM-DD hh:mm:ss"
bool IsTimestamp(const std::string& text) {
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                              : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The state log holds one "YYYY-MM-DD hh:mm:ss, VIP, STATE" line per call.
void ExpectStateLog(const std::vector<std::string>& log,
                    const std::vector<std::string>& vip_state_pairs) {
  ASSERT_EQ(log.size() * 2, vip_state_pairs.size()) << ::testing::PrintToString(log);
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(log[i]);
    ASSERT_GE(log[i].size(), 19u);
    EXPECT_TRUE(IsTimestamp(log[i].substr(0, 19)));
    EXPECT_EQ(log[i].substr(19), ", " + vip_state_pairs[2 * i] + ", " + vip_state_pairs[2 * i + 1]);
  }
}

const std::string kHostsBase = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n";

TEST(KeepalivedNotifyComponentTest, MasterIpv4AnnouncesToTheGatewayAndAddsItsHostsLineOnce) {
  SKIP_UNLESS_ROOT();
  NotifierSandbox sandbox("eth0", "198.51.100.1");
  // Neither a longer VIP nor a longer host name stands for this node.
  const std::string hosts = kHostsBase +
                            "198.51.100.100 nx-node-a\n"
                            "198.51.100.10 nx-node-ab\n"
                            "198a51b100c10 nx-node-a\n";
  SandboxRun run =
      sandbox.Run(hosts, {"MASTER", "198.51.100.10", "MASTER", "198.51.100.10"});

  EXPECT_EQ(run.statuses, (std::vector<std::string>{"0", "0"}));
  const std::string arping = "arping [-I] [eth0] [-c] [3] [-s] [198.51.100.10] [198.51.100.1]";
  EXPECT_EQ(run.calls, (std::vector<std::string>{arping, arping}));
  EXPECT_EQ(run.hosts, hosts + "198.51.100.10 nx-node-a\n");
  ExpectStateLog(run.log, {"198.51.100.10", "MASTER", "198.51.100.10", "MASTER"});
}

TEST(KeepalivedNotifyComponentTest, MasterKeepsAnExistingHostsLine) {
  SKIP_UNLESS_ROOT();
  NotifierSandbox sandbox("eth0", "198.51.100.1");
  const std::string hosts = kHostsBase + "  198.51.100.10\tnx-node-a nx-alias\n";
  SandboxRun run = sandbox.Run(hosts, {"MASTER", "198.51.100.10"});
  EXPECT_EQ(run.statuses, (std::vector<std::string>{"0"}));
  EXPECT_EQ(run.hosts, hosts);
}

TEST(KeepalivedNotifyComponentTest, MasterIpv6FlushesNeighboursAndSendsNoArp) {
  SKIP_UNLESS_ROOT();
  NotifierSandbox sandbox("ens3", "fd12:3456:789a::1");
  SandboxRun run = sandbox.Run(kHostsBase, {"MASTER", "fd12:3456:789a::10"});

  EXPECT_EQ(run.statuses, (std::vector<std::string>{"0"}));
  EXPECT_EQ(run.calls, (std::vector<std::string>{"ip [-6] [neigh] [flush] [dev] [ens3]"}));
  EXPECT_EQ(run.hosts, kHostsBase + "fd12:3456:789a::10 nx-node-a\n");
  ExpectStateLog(run.log, {"fd12:3456:789a::10", "MASTER"});
}

TEST(KeepalivedNotifyComponentTest, MasterWithoutGatewayStillTakesTheHostsLine) {
  SKIP_UNLESS_ROOT();
  NotifierSandbox sandbox("eth0", "");
  SandboxRun run = sandbox.Run(kHostsBase, {"MASTER", "198.51.100.10"});
  EXPECT_EQ(run.statuses, (std::vector<std::string>{"0"}));
  EXPECT_TRUE(run.calls.empty()) << ::testing::PrintToString(run.calls);
  EXPECT_EQ(run.hosts, kHostsBase + "198.51.100.10 nx-node-a\n");
}

TEST(KeepalivedNotifyComponentTest, BackupRemovesExactlyThisNodesVipLines) {
  SKIP_UNLESS_ROOT();
  NotifierSandbox sandbox("eth0", "198.51.100.1");
  const std::string keep = "198.51.100.100 nx-node-a\n"
                           "198.51.100.10 nx-node-ab\n"
                           "198.51.100.10 nx-node-b\n"
                           "198a51b100c10 nx-node-a\n"
                           "# 198.51.100.10 nx-node-a\n"
                           "fd12:3456:789a::100 nx-node-a\n";
  const std::string hosts = kHostsBase + "198.51.100.10 nx-node-a\n" + keep +
                            " \t198.51.100.10\tnx-node-a nx-alias\n"
                            "fd12:3456:789a::10 nx-node-a\n";
  SandboxRun run =
      sandbox.Run(hosts, {"BACKUP", "198.51.100.10", "BACKUP", "fd12:3456:789a::10"});

  EXPECT_EQ(run.statuses, (std::vector<std::string>{"0", "0"}));
  EXPECT_TRUE(run.calls.empty()) << ::testing::PrintToString(run.calls);
  EXPECT_EQ(run.hosts, kHostsBase + keep);
  ExpectStateLog(run.log, {"198.51.100.10", "BACKUP", "fd12:3456:789a::10", "BACKUP"});
}

TEST(KeepalivedNotifyComponentTest, FaultOnlyLogs) {
  SKIP_UNLESS_ROOT();
  NotifierSandbox sandbox("eth0", "198.51.100.1");
  const std::string hosts = kHostsBase + "198.51.100.10 nx-node-a\n";
  SandboxRun run = sandbox.Run(hosts, {"FAULT", "198.51.100.10"});

  EXPECT_EQ(run.statuses, (std::vector<std::string>{"0"}));
  EXPECT_TRUE(run.calls.empty()) << ::testing::PrintToString(run.calls);
  EXPECT_EQ(run.hosts, hosts);
  ExpectStateLog(run.log, {"198.51.100.10", "FAULT"});
}

TEST(KeepalivedNotifyComponentTest, HostileDeviceAndGatewayStaySingleArguments) {
  SKIP_UNLESS_ROOT();
  testing::TempDir marks;
  const std::string device = "eth0'; touch " + marks.Join("device") + "; echo '";
  const std::string gateway = "198.51.100.1$(touch " + marks.Join("gateway") + ")";
  NotifierSandbox sandbox(device, gateway);
  SandboxRun run = sandbox.Run(kHostsBase, {"MASTER", "198.51.100.10", "MASTER", "fd12::10"});

  EXPECT_EQ(run.calls,
            (std::vector<std::string>{
                "arping [-I] [" + device + "] [-c] [3] [-s] [198.51.100.10] [" + gateway + "]",
                "ip [-6] [neigh] [flush] [dev] [" + device + "]"}));
  EXPECT_FALSE(std::filesystem::exists(marks.Join("device")));
  EXPECT_FALSE(std::filesystem::exists(marks.Join("gateway")));
}

// The arping programs differ in their options, and the notifier picks the
// set by what arping answers to -V.
TEST(KeepalivedNotifyComponentTest, MasterSpeaksTheOptionsOfTheArpingItFinds) {
  SKIP_UNLESS_ROOT();
  const std::string iputils = "arping [-I] [eth0] [-c] [3] [-s] [198.51.100.10] [198.51.100.1]";
  const struct {
    const char* flavour;
    std::string call;
  } cases[] = {
      {"iputils", iputils},
      {"habets", "arping [-i] [eth0] [-c] [3] [-S] [198.51.100.10] [198.51.100.1]"},
      // BusyBox and other arpings without -V take iputils' options.
      {"other", iputils},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flavour);
    NotifierSandbox sandbox("eth0", "198.51.100.1");
    sandbox.UseArping(c.flavour);
    SandboxRun run = sandbox.Run(kHostsBase, {"MASTER", "198.51.100.10"});
    EXPECT_EQ(run.statuses, (std::vector<std::string>{"0"}));
    EXPECT_EQ(run.calls, (std::vector<std::string>{c.call}));
  }
}

// A failed announcement is no reason to fail the notifier, but it lands in
// the system log (keepalived throws the notifier's output away) and never
// in the state log, whose lines other readers parse.
TEST(KeepalivedNotifyComponentTest, MasterLogsAFailedAnnouncementAndCarriesOn) {
  SKIP_UNLESS_ROOT();
  const std::string logger =
      "logger [-t] [nx-keepalived-notify] [-p] [daemon.warning] [--] [";
  const struct {
    const char* flavour;
    int status;
    std::vector<std::string> calls;
  } cases[] = {
      {"habets",
       1,
       {"arping [-i] [eth0] [-c] [3] [-S] [198.51.100.10] [198.51.100.1]",
        logger + "ARP announcement of 198.51.100.10 failed: arping -i eth0 -c 3 -S "
                 "198.51.100.10 198.51.100.1 exited with status 1: arping: the stand-in fails]"}},
      {"iputils",
       2,
       {"arping [-I] [eth0] [-c] [3] [-s] [198.51.100.10] [198.51.100.1]",
        logger + "ARP announcement of 198.51.100.10 failed: arping -I eth0 -c 3 -s "
                 "198.51.100.10 198.51.100.1 exited with status 2: arping: the stand-in fails]"}},
      {"missing",
       0,
       {logger + "no ARP announcement of 198.51.100.10: arping is not installed]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flavour);
    NotifierSandbox sandbox("eth0", "198.51.100.1");
    sandbox.UseArping(c.flavour, c.status);
    SandboxRun run = sandbox.Run(kHostsBase, {"MASTER", "198.51.100.10"});
    EXPECT_EQ(run.statuses, (std::vector<std::string>{"0"}));
    EXPECT_EQ(run.calls, c.calls);
    EXPECT_EQ(run.hosts, kHostsBase + "198.51.100.10 nx-node-a\n");
    ExpectStateLog(run.log, {"198.51.100.10", "MASTER"});
  }
}

// Where Debian's iputils-arping is unpacked by scripts/install-deps; the
// system itself has the arping package (Thomas Habets' arping).
const char kIputilsArping[] = "/opt/nimvex-test/iputils-arping/usr/bin/arping";

// The real thing: the notifier for MASTER on a node wired to a gateway in
// namespaces of the test's own, with each real arping. Three ARP requests
// with the VIP as sender reach the gateway, which then puts the VIP at the
// node's MAC address instead of the stale one it had.
TEST(KeepalivedNotifyComponentTest, MasterMovesTheGatewaysEntryForTheVipWithEachRealArping) {
  SKIP_UNLESS_ROOT();
  ExecResult installed = RunCommand({"sh", "-c", "arping -V"});
  ASSERT_NE(installed.out.find("Habets"), std::string::npos)
      << "scripts/install-deps installs the arping package:\n"
      << installed.out;
  ASSERT_TRUE(::access(kIputilsArping, X_OK) == 0)
      << kIputilsArping << " is missing: scripts/install-deps unpacks it";

  for (const std::string& arping : std::vector<std::string>{"installed", kIputilsArping}) {
    SCOPED_TRACE(arping);
    testing::TempDir dir;
    Result<std::string> script = KeepalivedNofity{"eth0", "198.51.100.1"}.BuildConf();
    ASSERT_TRUE(script);
    std::string notifier = dir.Write("nx-keepalived-notify", *script);
    dir.Write("hosts", kHostsBase);

    ExecResult r = RunCommand(
        {"sh", kGoldenDir + "/notifier_arp_netns.sh", dir.path(), notifier, arping});
    ASSERT_FALSE(r.error) << r.out;

    EXPECT_EQ(Lines(testing::FileText(dir.Join("status"))), (std::vector<std::string>{"0"}));
    // Nothing went to the system log: the gateway answered.
    EXPECT_EQ(Lines(testing::FileText(dir.Join("calls"))), std::vector<std::string>{});
    int requests = 0;
    for (const std::string& line : Lines(testing::FileText(dir.Join("arp")))) {
      if (line.find("Request who-has 198.51.100.1 ") != std::string::npos &&
          line.find(" tell 198.51.100.10,") != std::string::npos) {
        ++requests;
      }
    }
    EXPECT_EQ(requests, 3) << testing::FileText(dir.Join("arp"));
    std::vector<std::string> mac = Lines(testing::FileText(dir.Join("node-mac")));
    ASSERT_EQ(mac.size(), 1u);
    EXPECT_NE(testing::FileText(dir.Join("gw-neigh")).find("lladdr " + mac[0] + " "), std::string::npos)
        << testing::FileText(dir.Join("gw-neigh"));
  }
}

}  // namespace
}  // namespace nvx
