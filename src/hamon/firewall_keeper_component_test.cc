// The keeper against the real iptables and ip6tables (nft back end), each
// case in a forked child inside a network namespace of its own, so the
// machine's firewall is never touched.
#include "hamon/firewall_keeper.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system.h"
#include "fixtures/netns_sandbox.h"

namespace nvx::hamon {
namespace {

using ::testing::ElementsAre;
using testing::InFreshNetns;

// Runs a setup command; "" on success, else the reason.
std::string Sh(const std::vector<std::string>& argv) {
  // The tests return this reason in place of the listing, so a failed setup shows up in the
  // comparison's message.
  ExecRequest r;
  r.argv = argv;
  ExecResult res = sys().runner->Run(r);
  return res.error ? "ERROR: " + argv[0] + ": " + res.error->message() + " " + res.err : "";
}

// Without -t this prints the filter table, and without a chain name all of its chains: the policy
// lines come first, then the rules chain by chain. The run's error is not looked at; a listing cut
// short fails the comparison instead.
std::string Listing(const std::string& program) {
  ExecRequest r;
  r.argv = {program, "-w", "-S"};
  return sys().runner->Run(r).out;
}

// Splits at newlines without adding an empty entry for the final one: "a\nb\n" gives {"a", "b"},
// while an empty line in the middle is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// In field order: peer, VIP, interface, network, database peer. With all five filled in, a pass
// keeps three TCP rules and two VRRP rules.
const FirewallKeeperConfig kV4{"198.51.100.12", "198.51.100.100", "eth0", "198.51.100.0/24",
                               "203.0.113.12"};

// Just the peer's TCP rule is missing from the setup. INPUT lists as policy 0, udp 1, VIP 2,
// database peer 3, reject 4, icmp 5, so the rule is inserted as number 4 and the reject moves to
// 5. The VRRP rules have no anchor and land at the end, below the icmp rule.
TEST(FirewallKeeper, PutsDeletedPeerRuleDirectlyAboveTheRejectRuleAndKeepsTheRest) {
  std::string out = InFreshNetns([] {
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"iptables", "-w", "-A", "INPUT", "-p", "udp", "--dport", "53", "-j", "ACCEPT"},
             {"iptables", "-w", "-A", "INPUT", "-s", "198.51.100.100", "-p", "tcp", "-j", "ACCEPT"},
             {"iptables", "-w", "-A", "INPUT", "-s", "203.0.113.12", "-p", "tcp", "-j", "ACCEPT"},
             {"iptables", "-w", "-A", "INPUT", "-j", "REJECT", "--reject-with",
              "icmp-host-prohibited"},
             {"iptables", "-w", "-A", "INPUT", "-p", "icmp", "-j", "ACCEPT"}}) {
      std::string e = Sh(argv);
      if (!e.empty()) return e;
    }
    KeepFirewallRules(IptablesManager("iptables"), kV4);
    return Listing("iptables");
  });
  // iptables prints a rule in its own form: a single address gains /32 and -d comes before -i,
  // whatever the order of the arguments that added it.
  EXPECT_THAT(Lines(out),
              ElementsAre("-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT",
                          "-A INPUT -p udp -m udp --dport 53 -j ACCEPT",
                          "-A INPUT -s 198.51.100.100/32 -p tcp -j ACCEPT",
                          "-A INPUT -s 203.0.113.12/32 -p tcp -j ACCEPT",
                          "-A INPUT -s 198.51.100.12/32 -p tcp -j ACCEPT",
                          "-A INPUT -j REJECT --reject-with icmp-host-prohibited",
                          "-A INPUT -p icmp -j ACCEPT",
                          "-A INPUT -d 198.51.100.0/24 -i eth0 -p vrrp -j ACCEPT",
                          "-A OUTPUT -d 198.51.100.0/24 -o eth0 -p vrrp -j ACCEPT"))
      << out;
}

// The reject line has to equal the anchor text in full, so this one is not found and the TCP rules
// are appended below it, in the order peer, VIP, database peer. The second pass then has to find
// each rule through Exists, or the chain would grow by duplicates every time.
TEST(FirewallKeeper, WithoutTheAnchorAppendsAndASecondPassChangesNothing) {
  std::string out = InFreshNetns([] {
    // A reject rule of another wording is no anchor.
    std::string e = Sh({"iptables", "-w", "-A", "INPUT", "-j", "REJECT", "--reject-with",
                        "icmp-port-unreachable"});
    if (!e.empty()) return e;
    IptablesManager ipt("iptables");
    KeepFirewallRules(ipt, kV4);
    std::string first = Listing("iptables");
    KeepFirewallRules(ipt, kV4);
    std::string second = Listing("iptables");
    // On a difference both listings come back as the output, which fails the comparison below and
    // prints them.
    return first == second ? first : "ERROR: second pass changed\n" + first + "--\n" + second;
  });
  EXPECT_THAT(Lines(out),
              ElementsAre("-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT",
                          "-A INPUT -j REJECT --reject-with icmp-port-unreachable",
                          "-A INPUT -s 198.51.100.12/32 -p tcp -j ACCEPT",
                          "-A INPUT -s 198.51.100.100/32 -p tcp -j ACCEPT",
                          "-A INPUT -s 203.0.113.12/32 -p tcp -j ACCEPT",
                          "-A INPUT -d 198.51.100.0/24 -i eth0 -p vrrp -j ACCEPT",
                          "-A OUTPUT -d 198.51.100.0/24 -o eth0 -p vrrp -j ACCEPT"))
      << out;
}

// A clock whose sleeps return at once and end the keeper after `limit`.
class CountingClock : public Clock {
 public:
  // Keeps a reference to the flag, so the flag must outlive the clock. The keeper's `stopped`
  // callback reads the same flag.
  explicit CountingClock(std::atomic<bool>& stop, int limit) : stop_(stop), limit_(limit) {}
  std::chrono::system_clock::time_point Now() override { return {}; }
  std::chrono::steady_clock::time_point Steady() override { return {}; }
  void Sleep(std::chrono::nanoseconds d) override {
    slept.push_back(d);
    // The sleep is recorded before the comparison, so `limit` sleeps leave the flag clear and the
    // next one sets it. With a limit of 1 the second sleep ends the keeper, after exactly one
    // pass.
    if (static_cast<int>(slept.size()) > limit_) stop_ = true;
  }
  std::vector<std::chrono::nanoseconds> slept;

 private:
  std::atomic<bool>& stop_;
  int limit_;
};

// The VIP's family makes the monitor choose ip6tables, and the empty db_peer is skipped, which
// leaves two TCP rules. The IPv4 listing follows after "--" and must hold nothing but its
// policies.
TEST(FirewallKeeper, IPv6KeeperUsesIp6tablesWithTwoTcpRulesAndLeavesIPv4Alone) {
  std::string out = InFreshNetns([] {
    std::string e = Sh({"ip6tables", "-w", "-A", "INPUT", "-j", "REJECT", "--reject-with",
                        "icmp6-adm-prohibited"});
    if (!e.empty()) return e;
    std::atomic<bool> stop{false};
    CountingClock clock(stop, 1);
    ScopedSystem scoped({nullptr, nullptr, &clock, nullptr});
    // Runs on this thread and returns once the clock has raised the flag, so the listings below
    // are taken after the last pass.
    iptablesMonitor({"fd00:5ee::12", "fd00:5ee::100", "eth0", "fd00:5ee::/64", ""},
                    [&] { return stop.load(); });
    // One pass takes two sleeps: the keeper sleeps before it works, and looks at `stopped` again
    // right after each sleep. The first length shows that the initial pass waits the full interval
    // too.
    if (clock.slept.size() != 2 || clock.slept[0] != std::chrono::seconds(10)) {
      return std::string("ERROR: unexpected sleeps");
    }
    return Listing("ip6tables") + "--\n" + Listing("iptables");
  });
  EXPECT_THAT(Lines(out),
              ElementsAre("-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT",
                          "-A INPUT -s fd00:5ee::12/128 -p tcp -j ACCEPT",
                          "-A INPUT -s fd00:5ee::100/128 -p tcp -j ACCEPT",
                          "-A INPUT -j REJECT --reject-with icmp6-adm-prohibited",
                          "-A INPUT -d fd00:5ee::/64 -i eth0 -p vrrp -j ACCEPT",
                          "-A OUTPUT -d fd00:5ee::/64 -o eth0 -p vrrp -j ACCEPT", "--",
                          "-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT"))
      << out;
}

// ip6tables lists a catch-all reject with the ICMPv6 type it answers with;
// whichever it is, the accept rules go directly above the first one.
TEST(FirewallKeeper, IPv6AcceptRulesLandDirectlyAboveTheFirstCatchAllReject) {
  const FirewallKeeperConfig v6{"fd00:5ee::12", "fd00:5ee::100", "eth0", "fd00:5ee::/64", ""};
  // icmp6-adm-prohibited is left out because it is the second reject in every round. It is also
  // the first entry of kRejectAnchorRules6, so a search in array order instead of chain order
  // would put the accept rules one reject too low.
  for (const char* reject_with : {"icmp6-port-unreachable", "icmp6-no-route", "icmp6-addr-unreachable"}) {
    std::string out = InFreshNetns([&] {
      for (const auto& argv : std::vector<std::vector<std::string>>{
               {"ip6tables", "-w", "-A", "INPUT", "-p", "udp", "--dport", "53", "-j", "ACCEPT"},
               {"ip6tables", "-w", "-A", "INPUT", "-j", "REJECT", "--reject-with", reject_with},
               {"ip6tables", "-w", "-A", "INPUT", "-j", "REJECT", "--reject-with",
                "icmp6-adm-prohibited"}}) {
        std::string e = Sh(argv);
        if (!e.empty()) return e;
      }
      IptablesManager ipt("ip6tables");
      // The anchor's place is looked up anew for each insert. The reject starts as rule 2, so the
      // peer goes in at 2 and pushes it to 3, then the VIP goes in at 3; the rules end up in
      // config order.
      KeepFirewallRules(ipt, v6);
      std::string first = Listing("ip6tables");
      KeepFirewallRules(ipt, v6);
      std::string second = Listing("ip6tables");
      return first == second ? first : "ERROR: second pass changed\n" + first + "--\n" + second;
    });
    EXPECT_THAT(Lines(out),
                ElementsAre("-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT",
                            "-A INPUT -p udp -m udp --dport 53 -j ACCEPT",
                            "-A INPUT -s fd00:5ee::12/128 -p tcp -j ACCEPT",
                            "-A INPUT -s fd00:5ee::100/128 -p tcp -j ACCEPT",
                            std::string("-A INPUT -j REJECT --reject-with ") + reject_with,
                            "-A INPUT -j REJECT --reject-with icmp6-adm-prohibited",
                            "-A INPUT -d fd00:5ee::/64 -i eth0 -p vrrp -j ACCEPT",
                            "-A OUTPUT -d fd00:5ee::/64 -o eth0 -p vrrp -j ACCEPT"))
        << reject_with << "\n" << out;
  }
}

}  // namespace
}  // namespace nvx::hamon
