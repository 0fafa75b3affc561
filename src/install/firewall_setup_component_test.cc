// The firewall step against the real iptables and ip6tables (nft back
// end), run in a forked child inside a network namespace of its own, so
// the machine's firewall is never touched. The "peer" runs its commands
// through a local shell in the same namespace: both sides' rules meet in
// one rule set, and both save to the same files.
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system.h"
#include "fixtures/file_text.h"
#include "fixtures/netns_sandbox.h"
#include "fixtures/temp_dir.h"
#include "install/firewall_setup.h"

namespace nvx {
namespace {

using ::testing::UnorderedElementsAre;
using testing::InFreshNetns;

// The peer's login shell, here.
class LocalShell : public SshClient {
 public:
  RemoteRun Exec(const std::string& command, std::istream& input, const OutputSink&) override {
    std::ostringstream in;
    in << input.rdbuf();
    ExecRequest r;
    r.argv = {"sh", "-c", command};
    r.stdin_data = in.str();
    ExecResult res = sys().runner->Run(r);
    return {res.out, res.err, res.error};
  }
  Status Close() override { return Ok(); }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The rule lines ("-A ...") of a saved file or listing.
std::vector<std::string> RuleLines(const std::string& text) {
  std::vector<std::string> rules;
  for (const std::string& line : Lines(text)) {
    if (line.rfind("-A ", 0) == 0) rules.push_back(line);
  }
  return rules;
}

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

TEST(UpdateIptables, RulesAppliedAndSavedOncePerFamilyAlsoWhenRunTwice) {
  testing::TempDir dir;
  InstallArgs args;
  args.IPv4 = Family("198.51.100.100", "198.51.100.11", "198.51.100.12", "198.51.100.0/24");
  args.IPv6 = Family("fd00:5ee::100", "fd00:5ee::11", "fd00:5ee::12", "fd00:5ee::/64");
  args.primaryFamily = "IPv4";
  args.dbPeerIp = "203.0.113.12";
  args.dbThisIp = "203.0.113.11";
  args.iptablesRuleFile = dir.Join("rules.v4");

  std::string out = InFreshNetns([&]() -> std::string {
    LocalShell peer;
    std::string saved;
    for (int run = 0; run < 2; ++run) {
      if (Status st = updateIptables(args, peer); !st) return "ERROR: " + st.error().message();
      saved += testing::FileText(dir.Join("rules.v4")) + "--\n" + testing::FileText(dir.Join("rules.v6")) + "--\n";
    }
    ExecRequest list;
    list.argv = {"iptables", "-w", "-S"};
    return saved + sys().runner->Run(list).out;
  });
  ASSERT_EQ(out.rfind("ERROR", 0), std::string::npos) << out;

  // first v4, first v6, second v4, second v6, live IPv4 listing.
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = out.find("--\n", start)) != std::string::npos; start = end + 3) {
    parts.push_back(out.substr(start, end - start));
  }
  parts.push_back(out.substr(start));
  ASSERT_EQ(parts.size(), 5u) << out;

  auto v4 = UnorderedElementsAre("-A INPUT -s 198.51.100.11/32 -p tcp -j ACCEPT",
                                 "-A INPUT -s 198.51.100.100/32 -p tcp -j ACCEPT",
                                 "-A INPUT -s 203.0.113.11/32 -p tcp -j ACCEPT",
                                 "-A INPUT -d 198.51.100.0/24 -i eth0 -p vrrp -j ACCEPT",
                                 "-A INPUT -s 198.51.100.12/32 -p tcp -j ACCEPT",
                                 "-A INPUT -s 203.0.113.12/32 -p tcp -j ACCEPT",
                                 "-A OUTPUT -d 198.51.100.0/24 -o eth0 -p vrrp -j ACCEPT");
  auto v6 = UnorderedElementsAre("-A INPUT -s fd00:5ee::11/128 -p tcp -j ACCEPT",
                                 "-A INPUT -s fd00:5ee::100/128 -p tcp -j ACCEPT",
                                 "-A INPUT -d fd00:5ee::/64 -i eth0 -p vrrp -j ACCEPT",
                                 "-A INPUT -s fd00:5ee::12/128 -p tcp -j ACCEPT",
                                 "-A OUTPUT -d fd00:5ee::/64 -o eth0 -p vrrp -j ACCEPT");
  EXPECT_THAT(RuleLines(parts[0]), v4) << parts[0];
  EXPECT_THAT(RuleLines(parts[1]), v6) << parts[1];
  EXPECT_THAT(RuleLines(parts[2]), v4) << parts[2];
  EXPECT_THAT(RuleLines(parts[3]), v6) << parts[3];
  // The saved file is a whole rule set that iptables-restore reads back.
  EXPECT_THAT(Lines(parts[2]), ::testing::Contains("*filter"));
  EXPECT_THAT(Lines(parts[2]), ::testing::Contains("COMMIT"));
  // The live rule set has every insert of both runs: it is the save that
  // keeps the file free of copies.
  EXPECT_EQ(RuleLines(parts[4]).size(), 2u * (5u + 5u)) << parts[4];
}

}  // namespace
}  // namespace nvx
