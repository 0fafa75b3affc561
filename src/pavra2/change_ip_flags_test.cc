/*
 * Checks the parser of change-ip by itself, without the dispatcher or the re-addressing behind it.
 * The cases cover the usage and exit request for help and bad options, the values of a full and a
 * nearly empty command line, and the lower bound of the timeout.
 */
#include "pavra2/change_ip_flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/exit_request.h"

namespace nvx::pavra2 {
namespace {

// The program name is set by hand because Run, which normally fills it in, is not involved; the
// usage line needs it.
struct Harness {
  std::ostringstream out, err;
  GlobalOpt opt;
  Harness() {
    opt.program = "pavra2";
    opt.out = &out;
    opt.err = &err;
  }
};

// Options appear sorted by name, not in the order of their declaration. A default is shown for
// -nic and -timeout only, as the others default to an empty string or false.
const char kUsage[] =
    "usage: pavra2 change-ip [ option ]\n"
    "\n"
    "Modify the ip of each node in the HA environment.\n"
    "  -allow-management-ip-family-change\n"
    "    \tAllow high-risk management IP IPv4/IPv6 family switch\n"
    "  -config string\n"
    "    \tJSON config file for IPv4/IPv6/dual-stack HA target state\n"
    "  -db-root-pw string\n"
    "    \tMySQL/Mariadb root password\n"
    "  -gateway string\n"
    "    \tthe gateway IP address for HA setup\n"
    "  -myip string\n"
    "    \tmy IP address used for reset config\n"
    "  -nic string\n"
    "    \tthe physical interface for VIP, e.g. 'br_eth0', 'eth0' (default \"br_eth0\")\n"
    "  -slave string\n"
    "    \tSSH connection info of slave node (e.g. user[:pass]@host[:port])\n"
    "  -timeout int\n"
    "    \tTimeout in seconds for DB initial replication (default 600)\n"
    "  -vip string\n"
    "    \tthe virtual IP address for HA setup\n"
    "  -yes-i-understand-management-network-risk\n"
    "    \tConfirm resources using the old IP version may disconnect after change-ip\n";

// Options that change-ip does not declare, such as -cidr or -yes, must be refused as unknown
// instead of being silently accepted.
TEST(ChangeIpFlagsTest, HelpAndInstallOnlyOptionsPrintTheUsageAndEndWithOne) {
  struct Case {
    std::vector<std::string> words;
    const char* complaint;
  } cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-cidr", "10.0.0.0/24"}, "flag provided but not defined: -cidr\n"},
      {{"-datalink", "eth1"}, "flag provided but not defined: -datalink\n"},
      {{"-yes"}, "flag provided but not defined: -yes\n"},
      {{"-securemode"}, "flag provided but not defined: -securemode\n"},
      {{"-timeout", "soon"},
       "invalid value \"soon\" for flag -timeout: parse error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    Harness h;
    Result<ChangeIpOptions> r = ParseChangeIpFlags(h.opt, c.words);
    ASSERT_FALSE(r);
    // The status travels inside the error as an exit request. It is 1 for help as well as for a
    // bad option, unlike auto-dbsync, which uses 0 and 2.
    EXPECT_EQ(RequestedExitStatus(r.error()), 1);
    // The complaint comes first and the usage follows on the same stream; for help the complaint
    // is empty.
    EXPECT_EQ(h.err.str(), std::string(c.complaint) + kUsage);
    EXPECT_EQ(h.out.str(), "");
  }
}

TEST(ChangeIpFlagsTest, Values) {
  Harness h;
  // Mixes one and two dashes, and values given as separate words and after "=", in one command
  // line.
  Result<ChangeIpOptions> r = ParseChangeIpFlags(
      h.opt, {"-slave", "root:pw@10.0.0.14:2200", "--myip=10.0.0.13", "-vip", "10.0.0.12",
              "-gateway", "10.0.0.1", "-db-root-pw", "rootpw", "-timeout", "30", "-config",
              "/tmp/ha.json", "-allow-management-ip-family-change",
              "--yes-i-understand-management-network-risk"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->values.slave, "root:pw@10.0.0.14:2200");
  EXPECT_EQ(r->values.myip, "10.0.0.13");
  EXPECT_EQ(r->values.vip, "10.0.0.12");
  EXPECT_EQ(r->values.gateway, "10.0.0.1");
  EXPECT_EQ(r->values.db_root_pw, "rootpw");
  EXPECT_EQ(r->values.nic, "br_eth0");
  // The value above is the default here, so the flag has to say that nobody chose it.
  EXPECT_FALSE(r->values.nic_given);
  EXPECT_EQ(r->timeout, 30);
  EXPECT_EQ(r->config, "/tmp/ha.json");
  EXPECT_TRUE(r->consent.allow);
  EXPECT_TRUE(r->consent.risk_accepted);

  // Reusing the harness is fine, since each call builds its own flag set and nothing from the
  // first line remains: the timeout is back at 600.
  Result<ChangeIpOptions> plain = ParseChangeIpFlags(h.opt, {"-nic", "br_eth0"});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->values.nic_given);
  EXPECT_EQ(plain->timeout, 600);
  EXPECT_FALSE(plain->consent.allow);
  EXPECT_FALSE(plain->consent.risk_accepted);
  // Covers both calls, as they share one error stream.
  EXPECT_EQ(h.err.str(), "");
}

TEST(ChangeIpFlagsTest, TimeoutBelowOneIsRefused) {
  for (const char* t : {"0", "-5"}) {
    SCOPED_TRACE(t);
    Harness h;
    // "-5" is taken as the value of -timeout although it starts with a dash, so it reaches the
    // range check and is not reported as an unknown option.
    Result<ChangeIpOptions> r = ParseChangeIpFlags(h.opt, {"-timeout", t});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("unexpected timeout: ") + t);
  }
}

}  // namespace
}  // namespace nvx::pavra2
