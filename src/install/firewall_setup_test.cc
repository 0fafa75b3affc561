#include "install/firewall_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "base/shell.h"
#include "base/system.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/temp_dir.h"
#include "install/firewall_commands.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// `own` is the master's address and `peer` the other node's, whichever side's rules a test asks
// for.
HaAddressFamily Family(const std::string& vip, const std::string& own, const std::string& peer,
                       const std::string& cidr) {
  HaAddressFamily f;
  f.Enabled = true;
  f.VirtualIP = vip;
  f.MasterIp = own;
  f.PeerIp = peer;
  f.Cidr = cidr;
  f.Nic = "eth0";
  return f;
}

const HaAddressFamily kV4 =
    Family("198.51.100.100", "198.51.100.11", "198.51.100.12", "198.51.100.0/24");
const HaAddressFamily kV6 =
    Family("fd00:5ee::100", "fd00:5ee::11", "fd00:5ee::12", "fd00:5ee::/64");

// A dual-stack pair, IPv4 primary, replicating over a data link.
InstallArgs DualStack() {
  // Both replication addresses are IPv4 and differ from every family address, so a replication
  // rule can be told apart from the peer rule and belongs in the IPv4 family only.
  InstallArgs args;
  args.IPv4 = kV4;
  args.IPv6 = kV6;
  args.primaryFamily = "IPv4";
  args.VirtualIP = kV4.VirtualIP;
  args.masterIp = kV4.MasterIp;
  args.slaveIp = kV4.PeerIp;
  args.Nic = "eth0";
  args.dbPeerIp = "203.0.113.12";
  args.dbThisIp = "203.0.113.11";
  args.iptablesRuleFile = "/etc/iptables/rules.v4";
  return args;
}

// For cases where the rules must build. A failure is reported with its message and gives an empty
// list, so the calling test goes on.
std::vector<std::string> Rules(const InstallArgs& args, bool master_side,
                               const HaAddressFamily& family) {
  Result<std::vector<std::string>> rules = getVrrpIptablesRuleForFamily(args, master_side, family);
  EXPECT_TRUE(rules) << rules.error().message();
  return rules ? *rules : std::vector<std::string>{};
}

TEST(VrrpIptablesRules, BothSidesOfAnIPv4Family) {
  InstallArgs args = DualStack();
  // The replication rule is third, before the VIP and the other node. Only the third and fifth
  // rules change between the sides: the master side accepts .12 addresses, the peer side .11.
  EXPECT_THAT(Rules(args, true, kV4),
              ElementsAre("-I INPUT -i 'eth0' -d '198.51.100.0/24' -p vrrp -j ACCEPT",
                          "-I OUTPUT -o 'eth0' -d '198.51.100.0/24' -p vrrp -j ACCEPT",
                          "-I INPUT -s '203.0.113.12' -p tcp -j ACCEPT",
                          "-I INPUT -s '198.51.100.100' -p tcp -j ACCEPT",
                          "-I INPUT -s '198.51.100.12' -p tcp -j ACCEPT"));
  EXPECT_THAT(Rules(args, false, kV4),
              ElementsAre("-I INPUT -i 'eth0' -d '198.51.100.0/24' -p vrrp -j ACCEPT",
                          "-I OUTPUT -o 'eth0' -d '198.51.100.0/24' -p vrrp -j ACCEPT",
                          "-I INPUT -s '203.0.113.11' -p tcp -j ACCEPT",
                          "-I INPUT -s '198.51.100.100' -p tcp -j ACCEPT",
                          "-I INPUT -s '198.51.100.11' -p tcp -j ACCEPT"));
}

TEST(VrrpIptablesRules, ReplicationRuleOnlyInTheFamilyOfItsAddress) {
  // IPv4 primary: the IPv6 family has no replication rule.
  InstallArgs args = DualStack();
  EXPECT_THAT(Rules(args, true, kV6),
              ElementsAre("-I INPUT -i 'eth0' -d 'fd00:5ee::/64' -p vrrp -j ACCEPT",
                          "-I OUTPUT -o 'eth0' -d 'fd00:5ee::/64' -p vrrp -j ACCEPT",
                          "-I INPUT -s 'fd00:5ee::100' -p tcp -j ACCEPT",
                          "-I INPUT -s 'fd00:5ee::12' -p tcp -j ACCEPT"));

  // IPv6 primary replicating over IPv6: ip6tables gets the rule, iptables
  // (which would refuse an IPv6 source) does not.
  args.primaryFamily = "IPv6";
  // Only the address given explicitly matters here: with `dbPeerIp` set, the primary family is not
  // consulted for the source.
  args.dbPeerIp = "fd00:d::12";
  // Four rules are left: VRRP in, VRRP out, the VIP and the peer.
  EXPECT_EQ(Rules(args, true, kV4).size(), 4u);
  EXPECT_EQ(Rules(args, true, kV6)[2], "-I INPUT -s 'fd00:d::12' -p tcp -j ACCEPT");
}

TEST(VrrpIptablesRules, EmptyReplicationAddressFallsBack) {
  InstallArgs args = DualStack();
  args.dbPeerIp.clear();
  args.dbThisIp.clear();
  args.IPv6.reset();
  // The fallback equals the peer's own address, so the third and fifth rules are now the same
  // line; the builder does not remove such repeats.
  EXPECT_EQ(Rules(args, true, kV4)[2], "-I INPUT -s '198.51.100.12' -p tcp -j ACCEPT");
  EXPECT_EQ(Rules(args, false, kV4)[2], "-I INPUT -s '198.51.100.11' -p tcp -j ACCEPT");

  // Without any family in the arguments: the top-level addresses.
  args.IPv4.reset();
  // These differ from the addresses in `kV4`, which is still passed as the family, so the result
  // shows that the top-level fields were read.
  args.slaveIp = "198.51.100.22";
  args.masterIp = "198.51.100.21";
  EXPECT_EQ(Rules(args, true, kV4)[2], "-I INPUT -s '198.51.100.22' -p tcp -j ACCEPT");
  EXPECT_EQ(Rules(args, false, kV4)[2], "-I INPUT -s '198.51.100.21' -p tcp -j ACCEPT");
}

TEST(VrrpIptablesRules, NeedsInterfaceAndNetwork) {
  HaAddressFamily family = kV4;
  family.Cidr.clear();
  Result<std::vector<std::string>> rules = getVrrpIptablesRuleForFamily(DualStack(), true, family);
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(),
            "management network cidr is empty for vip 198.51.100.100 on eth0");
  // Interface and network are now both empty, and the interface is the one reported because it is
  // checked first.
  family.Nic.clear();
  rules = getVrrpIptablesRuleForFamily(DualStack(), true, family);
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(),
            "management network interface is empty for vip 198.51.100.100");
}

// A real shell runs the update lines with a stand-in iptables that prints
// its arguments one a line: operator values arrive as one word each and
// run nothing.
TEST(VrrpIptablesRules, OperatorValuesReachIptablesAsOneWord) {
  testing::TempDir dir;
  // None of the commands hidden in the values below may create this file; if it exists at the end,
  // the shell ran one of them.
  std::string marker = dir.Join("touched");
  dir.Write("bin/iptables", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  dir.Write("bin/iptables-save", "#!/bin/sh\n");
  for (const char* p : {"bin/iptables", "bin/iptables-save"}) {
    ASSERT_EQ(::chmod(dir.Join(p).c_str(), 0755), 0);
  }
  HaAddressFamily family = kV4;
  // Each value tries another way out of its word: a semicolon ends a command, $( ) and backticks
  // substitute one, and the blank before the final "x" would split the word.
  family.Nic = "eth0;touch " + marker;
  family.Cidr = "$(touch " + marker + ")";
  InstallArgs args = DualStack();
  // This text does not count as an IPv6 address, and neither does the VIP, so the replication rule
  // is kept and the value reaches the shell.
  args.dbPeerIp = "`touch " + marker + "` x";
  args.iptablesRuleFile = dir.Join("rules");

  std::string out;
  for (const std::string& rule : Rules(args, true, family)) {
    ExecRequest run;
    run.argv = {"bash", "-c", iptablesUpdateCommandForVip(args, rule, family.VirtualIP)};
    run.env = {{"PATH", dir.Join("bin") + ":/usr/bin:/bin"}};
    ExecResult result = ProcessRunner().Run(run);
    ASSERT_FALSE(result.error) << result.error->message() << result.err;
    // Only the insert's printed arguments arrive here, since the output of the save half goes to
    // the rule file.
    out += result.out;
  }
  // Each bracket pair is one argument, so a value that was split would show up as several
  // bracketed lines.
  EXPECT_THAT(
      out, HasSubstr("[-i]\n[eth0;touch " + marker + "]\n[-d]\n[$(touch " + marker + ")]\n[-p]\n"));
  EXPECT_THAT(out, HasSubstr("[-s]\n[`touch " + marker + "` x]\n[-p]\n"));
  EXPECT_FALSE(std::ifstream(marker).good());
}

// Local lines and peer commands in the order they ran.
class UpdateIptablesTest : public ::testing::Test {
 protected:
  // Notes the command, then lets the fake client answer it, so replies set with On still apply.
  class TracingPeer : public testing::FakeSshClient {
   public:
    explicit TracingPeer(std::vector<std::string>& trace) : trace_(trace) {}
    RemoteRun Exec(const std::string& command, std::istream& input,
                   const OutputSink& on_stdout) override {
      trace_.push_back("peer: " + command);
      return FakeSshClient::Exec(command, input, on_stdout);
    }

   private:
    std::vector<std::string>& trace_;
  };

  // A local run succeeds unless a test registers another answer. Tests that do so rely on the
  // later registration winning over this one.
  UpdateIptablesTest() : scoped_({&runner_, nullptr, nullptr, nullptr}), peer_(trace_) {
    Here("", 0);
  }

  // Local runs whose line contains `needle` end with `exit_code`.
  void Here(const std::string& needle, int exit_code, const std::string& err = "") {
    runner_.OnCall(
        [needle](const ExecRequest& r) {
          return testing::CommandLine(r).find(needle) != std::string::npos;
        },
        [this, exit_code, err](const ExecRequest& r) {
          // The last argument is the script in a "sudo bash -c SCRIPT" run, and the remote command
          // when the local program is ssh.
          trace_.push_back("here: " + r.argv.back());
          return testing::FakeRunner::Exited(exit_code, "", err);
        });
  }

  // What should run for the family on one side.
  std::vector<std::string> Expected(const InstallArgs& args, bool master_side,
                                    const HaAddressFamily& family) {
    // Builds the lines with the production builders and adds only the wrapping of each side: the
    // pipefail prefix that RunHere asks for, or the sudo bash call with the whole line quoted for
    // the peer's shell.
    std::vector<std::string> lines;
    for (const std::string& rule : Rules(args, master_side, family)) {
      std::string command = iptablesUpdateCommandForVip(args, rule, family.VirtualIP);
      lines.push_back(master_side ? "here: set -o pipefail; " + command
                                  : "peer: sudo bash -c " + ShellQuote(command));
    }
    return lines;
  }

  // The order of these members matters: `scoped_` takes the address of `runner_` and `peer_` a
  // reference to `trace_`, so both targets are constructed earlier and destroyed later.
  std::vector<std::string> trace_;
  testing::FakeRunner runner_;
  ScopedSystem scoped_;
  TracingPeer peer_;
};

TEST_F(UpdateIptablesTest, EachFamilyHereThenOnThePeer) {
  InstallArgs args = DualStack();
  ASSERT_TRUE(updateIptables(args, peer_));

  std::vector<std::string> want;
  // The nesting gives the required order: IPv4 here, IPv4 on the peer, IPv6 here, IPv6 on the
  // peer. That is 5 + 5 + 4 + 4 = 18 lines.
  for (const HaAddressFamily& f : {kV4, kV6}) {
    for (bool master_side : {true, false}) {
      std::vector<std::string> part = Expected(args, master_side, f);
      want.insert(want.end(), part.begin(), part.end());
    }
  }
  EXPECT_THAT(trace_, ElementsAreArray(want));
  // The IPv6 family's rules go to ip6tables and its own rule file.
  EXPECT_THAT(trace_.back(), HasSubstr("ip6tables -w"));
  EXPECT_THAT(trace_.back(), HasSubstr("rules.v6"));
  // Local lines run through sudo.
  EXPECT_EQ(runner_.requests().front().argv[0], "sudo");
}

TEST_F(UpdateIptablesTest, LocalFailureStopsWithIptablesOwnWords) {
  // The OUTPUT rule is the second of the family, so one insert succeeds before this one fails. The
  // newline at the end of the text must not reach the message.
  Here("-I OUTPUT", 4, "iptables: Resource temporarily unavailable.\n");
  Status st = updateIptables(DualStack(), peer_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "cannot update iptables rule for master: iptables: Resource temporarily unavailable.");
  // The first rule and the failing one: no further local line and no peer command ran.
  EXPECT_EQ(trace_.size(), 2u);
}

TEST_F(UpdateIptablesTest, PeerFailureNamesTheSlave) {
  // "ip6tables" does not occur in the IPv4 lines, so the peer first fails at its first IPv6 rule.
  peer_.On("ip6tables", testing::FakeSshClient::Exited(2, "", "ip6tables: not found"));
  Status st = updateIptables(DualStack(), peer_);
  ASSERT_FALSE(st);
  EXPECT_THAT(
      st.error().message(),
      HasSubstr("cannot update iptables rule for slave: exit status 2: ip6tables: not found"));
  // The IPv4 family was done on both nodes, the IPv6 family here.
  EXPECT_EQ(trace_.size(), 5u + 5u + 4u + 1u);
}

TEST_F(UpdateIptablesTest, UnbuildableFamilyAppliesNothingOfIt) {
  InstallArgs args = DualStack();
  // Both families are present, but the second can no longer be built; IPv4 comes first and is
  // applied on both nodes before the error appears.
  args.IPv6->Cidr.clear();
  Status st = updateIptables(args, peer_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "management network cidr is empty for vip fd00:5ee::100 on eth0");
  std::vector<std::string> want = Expected(args, true, kV4);
  std::vector<std::string> peer = Expected(args, false, kV4);
  want.insert(want.end(), peer.begin(), peer.end());
  EXPECT_THAT(trace_, ElementsAreArray(want));
}

// The wrapper reaches the peer by starting the ssh program through the local runner, so the peer's
// lines are traced as "here:" too and have to be told apart by their sudo prefix.
TEST_F(UpdateIptablesTest, WrapperRunsEachPeerLineAsOneQuotedScript) {
  InstallArgs args = DualStack();
  args.IPv6.reset();
  SshClientWrapper peer = NewSshWrapper(nullptr, true, "root", "198.51.100.12", 2222);
  ASSERT_TRUE(updateIptablesWithWrapper(args, peer));

  std::vector<std::string> want = Expected(args, true, kV4);
  for (const std::string& rule : Rules(args, false, kV4)) {
    std::string command = iptablesUpdateCommandForVip(args, rule, kV4.VirtualIP);
    // ShellJoin quotes the script as one word, so the peer's login shell hands it to bash
    // undivided.
    want.push_back("here: sudo " + ShellJoin({"bash", "-c", command}));
  }
  EXPECT_THAT(trace_, ElementsAreArray(want));
  std::vector<std::string> argv = runner_.requests().back().argv;
  // Thirteen fixed words and the remote command. The command was already compared through the
  // trace, so the check below leaves the last word out.
  ASSERT_EQ(argv.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1),
            (std::vector<std::string>{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o",
                                      "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3", "-p",
                                      "2222", "-ttq", "root@198.51.100.12"}));
}

class RestartIptablesTest : public ::testing::Test {
 protected:
  // `scoped_` holds a pointer to `runner_`, which is therefore declared first and outlives it.
  RestartIptablesTest() : scoped_({&runner_, nullptr, nullptr, nullptr}) {}

  // Searches every recorded command line, so it does not depend on how the restart is wrapped or
  // on what ran before it.
  bool Restarted() {
    for (const std::string& line : runner_.command_lines()) {
      if (line.find("systemctl restart iptables") != std::string::npos) return true;
    }
    return false;
  }

  testing::FakeRunner runner_;
  ScopedSystem scoped_;
};

TEST_F(RestartIptablesTest, RestartsOnlyAListedUnit) {
  runner_.On("list-unit-files iptables.service --no-legend", 0,
             "iptables.service enabled enabled\n");
  ASSERT_TRUE(restartLocalIptablesServiceIfPresent());
  EXPECT_TRUE(Restarted());
  // The listing is the first command run. It has no pipefail prefix, unlike the update lines,
  // because only RunHere sets that option.
  EXPECT_EQ(runner_.requests().front().argv,
            (std::vector<std::string>{"sudo", "bash", "-c",
                                      "systemctl list-unit-files iptables.service --no-legend"}));
}

TEST_F(RestartIptablesTest, NoUnitIsNotAnError) {
  // systemctl's answer when nothing matches: exit status 1, silent.
  runner_.On("list-unit-files", 1, "");
  ASSERT_TRUE(restartLocalIptablesServiceIfPresent());
  EXPECT_FALSE(Restarted());
}

TEST_F(RestartIptablesTest, ListingOrRestartFailureIsReturned) {
  // The exit status is the same 1 as for a missing unit; the text on stderr alone makes this an
  // error.
  runner_.On("list-unit-files", 1, "", "Failed to connect to bus: No such file or directory\n");
  Status st = restartLocalIptablesServiceIfPresent();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "exit status 1: Failed to connect to bus: No such file or directory");

  // Replaces the failing answer above, so the second call gets past the listing and reaches the
  // restart.
  runner_.On("list-unit-files", 0, "iptables.service disabled enabled\n");
  runner_.On("systemctl restart iptables", 5, "Job for iptables.service failed.\n");
  st = restartLocalIptablesServiceIfPresent();
  ASSERT_FALSE(st);
  // The text of the failed job was given as standard output, and the returned error carries only
  // the exit status.
  EXPECT_EQ(st.error().message(), "exit status 5");
}

TEST(SystemdUnitExistsInList, MatchesTheUnitAndABlankAtALineStart) {
  struct Case {
    std::string listing;
    bool want;
  };
  // Leading blanks are trimmed before the comparison, so the indented line matches. A bare
  // "iptables.service" does not, as no blank follows the name, and the unterminated last line
  // shows that a final newline is not needed.
  const Case cases[] = {
      {"iptables.service enabled enabled\n", true},
      {"  iptables.service disabled\t\n", true},
      {"ip6tables.service enabled enabled\n", false},
      {"iptables.services enabled\n", false},
      {"iptables.service\n", false},
      {"netfilter.service enabled\niptables.service masked enabled", true},
      {"x iptables.service enabled\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(systemdUnitExistsInList(c.listing, "iptables.service"), c.want) << c.listing;
  }
}

}  // namespace
}  // namespace nvx
