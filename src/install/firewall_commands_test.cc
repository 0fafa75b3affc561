/*
 * Checks the command builders in two ways: by the exact text they return, and by running one built
 * line in bash. For the run, small scripts in a temporary directory take the place of iptables and
 * iptables-save, so the quoting and the awk filter are exercised without touching the machine's
 * firewall.
 */
#include "install/firewall_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/system.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The path builder reads only this field of the arguments, and the update line takes its file from
// that builder, so the rest can stay at its defaults.
InstallArgs WithRuleFile(const std::string& path) {
  InstallArgs args;
  args.iptablesRuleFile = path;
  return args;
}

TEST(Ipv6SystemParameters, OnlyWithAnIPv6Family) {
  InstallArgs args;
  args.IPv4 = HaAddressFamily();
  args.IPv4->VirtualIP = "198.51.100.10";
  EXPECT_THAT(ipv6InstallSystemParameterCommands(args), IsEmpty());

  // The presence of the IPv6 family alone switches the commands on; `Enabled` and the addresses in
  // it are not looked at.
  args.IPv6 = HaAddressFamily();
  args.IPv6->VirtualIP = "fd00::10";
  EXPECT_THAT(ipv6InstallSystemParameterCommands(args),
              ElementsAre(ElementsAre("sysctl", "-w", "net.ipv6.conf.all.disable_ipv6=0"),
                          ElementsAre("sysctl", "-w", "net.ipv6.conf.default.disable_ipv6=0"),
                          ElementsAre("sysctl", "-w", "net.ipv6.bindv6only=0")));
}

TEST(IptablesRuleFile, FollowsTheVipsFamily) {
  struct Case {
    std::string rule_file;
    std::string vip;
    std::string want;
  };
  // A path with "rules.v4" is settled by that name first, so the "iptables" directory in
  // "/etc/iptables/rules.v4" stays as it is. The bracketed VIP shows that brackets do not hide an
  // IPv6 address.
  const Case cases[] = {
      {"/etc/iptables/rules.v4", "198.51.100.10", "/etc/iptables/rules.v4"},
      {"/etc/iptables/rules.v4", "fd00::10", "/etc/iptables/rules.v6"},
      {"/etc/iptables/rules.v4", "[fd00::10]", "/etc/iptables/rules.v6"},
      // Only the first occurrence changes.
      {"/srv/rules.v4/rules.v4", "fd00::10", "/srv/rules.v6/rules.v4"},
      {"/etc/sysconfig/iptables", "fd00::10", "/etc/sysconfig/ip6tables"},
      {"/etc/sysconfig/iptables", "198.51.100.10", "/etc/sysconfig/iptables"},
      // An IPv4-mapped address is IPv4.
      {"/etc/sysconfig/iptables", "::ffff:198.51.100.10", "/etc/sysconfig/iptables"},
      // Neither form: one file for both families.
      {"/etc/firewall.saved", "fd00::10", "/etc/firewall.saved"},
      {"/etc/iptables.d/saved", "fd00::10", "/etc/iptables.d/saved"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iptablesRuleFilePathForVip(WithRuleFile(c.rule_file), c.vip), c.want)
        << c.rule_file << " " << c.vip;
  }
}

TEST(IptablesUpdateCommand, InsertsThenSavesTheFamilysRuleFile) {
  InstallArgs args = WithRuleFile("/etc/iptables/rules.v4");
  // The rule comes through with the quotes its caller gave it, while the file path gets its quotes
  // from the builder.
  EXPECT_EQ(iptablesUpdateCommandForVip(args, "-I INPUT -s '198.51.100.12' -p tcp -j ACCEPT",
                                        "198.51.100.10"),
            "iptables -w 5 -I INPUT -s '198.51.100.12' -p tcp -j ACCEPT && ( iptables-save | awk "
            "'match($0, /^[^-]/) || !seen[$0]++' > '/etc/iptables/rules.v4' )");
  EXPECT_EQ(
      iptablesUpdateCommandForVip(args, "-I INPUT -s 'fd00::12' -p tcp -j ACCEPT", "fd00::10"),
      "ip6tables -w 5 -I INPUT -s 'fd00::12' -p tcp -j ACCEPT && ( ip6tables-save | awk "
      "'match($0, /^[^-]/) || !seen[$0]++' > '/etc/iptables/rules.v6' )");
}

// The command run by a real shell with stand-in iptables programs: the
// saved file keeps every line that is not a rule and each rule once, and a
// rule file path with shell characters is written as it is named.
TEST(IptablesUpdateCommand, SavedFileKeepsOneCopyOfEachRule) {
  testing::TempDir dir;
  // Logs the arguments as the program receives them, joined by blanks, so quotes that the shell
  // consumed no longer show in the log.
  dir.Write("bin/iptables", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$STANDIN_LOG\"\n");
  // The first and third rules are the same line, and COMMIT occurs once for each of two tables:
  // the filter has to drop the one repeat and keep the other.
  dir.Write("bin/iptables-save",
            "#!/bin/sh\ncat <<'END'\n# Generated\n*filter\n:INPUT ACCEPT [0:0]\n"
            "-A INPUT -s 198.51.100.12/32 -p tcp -j ACCEPT\n"
            "-A INPUT -j REJECT\n"
            "-A INPUT -s 198.51.100.12/32 -p tcp -j ACCEPT\n"
            "COMMIT\n*nat\nCOMMIT\nEND\n");
  for (const char* p : {"bin/iptables", "bin/iptables-save"}) {
    ASSERT_EQ(::chmod(dir.Join(p).c_str(), 0755), 0);
  }
  // The apostrophe would end a plain single-quoted word, $HOME would expand and the semicolon
  // would end the command if the path were not quoted correctly.
  std::string rule_file = dir.Join("it's $HOME; rules");
  std::string command = iptablesUpdateCommandForVip(
      WithRuleFile(rule_file), "-I INPUT -s '198.51.100.12' -p tcp -j ACCEPT", "198.51.100.10");

  ExecRequest run;
  run.argv = {"bash", "-c", command};
  run.env = {{"PATH", dir.Join("bin") + ":/usr/bin:/bin"}, {"STANDIN_LOG", dir.Join("log")}};
  ExecResult result = ProcessRunner().Run(run);
  ASSERT_FALSE(result.error) << result.error->message() << result.err;

  std::stringstream saved;
  saved << std::ifstream(rule_file).rdbuf();
  // Three rule lines went in and two come out, in their first-seen order, with both COMMIT lines
  // still there.
  EXPECT_EQ(saved.str(),
            "# Generated\n*filter\n:INPUT ACCEPT [0:0]\n"
            "-A INPUT -s 198.51.100.12/32 -p tcp -j ACCEPT\n"
            "-A INPUT -j REJECT\n"
            "COMMIT\n*nat\nCOMMIT\n");
  std::stringstream log;
  log << std::ifstream(dir.Join("log")).rdbuf();
  // One log line means the insert ran once, and the address has lost its quotes on the way through
  // the shell.
  EXPECT_EQ(log.str(), "-w 5 -I INPUT -s 198.51.100.12 -p tcp -j ACCEPT\n");
}

}  // namespace
}  // namespace nvx
