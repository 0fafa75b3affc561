/*
 * Checks how change-ip's target arguments are built from an installed pair, without any node.
 * Installed() supplies the starting state, and File() with Decode() supplies a -config file as the
 * real decoder sees it. The tests then follow the two roads: reading and applying a file,
 * including the family rules that come after it, and applying flags followed by the single-family
 * rebuild. Most are tables in which an empty error string means success, and results are compared
 * as text so that a mismatch can be read directly.
 */
#include "install/change_ip_args.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "fixtures/temp_dir.h"
#include "install/change_ip_family.h"
#include "install/install_args_rules.h"
#include "utils/ip_address.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;

// Success becomes the empty string, so one EXPECT_EQ against a table's error column covers both
// accepted and refused cases.
std::string Message(const Status& s) { return s ? "" : s.error().message(); }

// A family as text, for comparisons with a readable failure.
std::string Show(const std::optional<HaAddressFamily>& f) {
  // A missing family has its own word, which keeps "no family" distinct from a family whose fields
  // are all empty. Enabled is not part of the text.
  if (!f) return "absent";
  return fmt::format("{{vip={} me={} peer={} gw={} cidr={} nic={}}}", f->VirtualIP, f->MasterIp,
                     f->PeerIp, f->Gateway, f->Cidr, f->Nic);
}

// Serves the before-and-after comparison of refused changes. That comparison sees only the fields
// listed here, so a new InstallArgs field needs adding to be covered by it.
std::string ShowArgs(const InstallArgs& a) {
  return fmt::format(
      "v4={} v6={} primary={} vip={} me={} peer={} gw={} cidr={} nic={} slave={} port={} "
      "db={} link={} ntp={} vrid={} vrrp={} prio={} repo={} adm={}/{} exec={} pkg={}",
      Show(a.IPv4), Show(a.IPv6), a.primaryFamily, a.VirtualIP, a.masterIp, a.slaveIp, a.Gateway,
      a.cidr, a.Nic, a.Slave, a.slavePort, a.DbRootPass, a.DataLink, a.timeServer, a.vrid,
      a.vrrpAuthPass, a.priority, a.Repo, a.admUser.Username, a.admUser.Password, a.execUser,
      a.pkgManager);
}

HaAddressFamily V4() {
  return HaAddressFamily{true, "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.1", "10.0.0.0/24",
                         "eth0"};
}
// Has no gateway, which the rules accept for this family. It shares eth0 with V4() because enabled
// families must use the same interface.
HaAddressFamily V6() {
  return HaAddressFamily{true, "fd00::2", "fd00::3", "fd00::4", "", "fd00::/64", "eth0"};
}

// The arguments recoverInstallArgs gives for an installed pair.
InstallArgs Installed(std::optional<HaAddressFamily> v4, std::optional<HaAddressFamily> v6) {
  // The values are picked to differ from what a file without those keys would give. Port 2222, for
  // example, shows whether the installed port survives or is replaced by 22.
  InstallArgs a;
  a.IPv4 = std::move(v4);
  a.IPv6 = std::move(v6);
  a.slavePort = 2222;
  a.DataLink = "eth1";
  a.timeServer = "10.0.0.9";
  a.vrid = 51;
  a.vrrpAuthPass = "vrrp-secret";
  a.priority = 99;
  a.Repo = "local-repo";
  a.pkgManager = "apt";
  a.mysqlConfigFile = "/etc/mysql/my.cnf";
  a.iptablesRuleFile = "/etc/iptables/rules.v4";
  a.admUser = BasicCredential{"nimvex_ha", "adm-secret"};
  a.execUser = "admin";
  a.primaryFamily = a.IPv4 ? "IPv4" : "IPv6";
  // Normalizing fills the top-level addresses, network and interface from the primary family; the
  // tests rely on those though they are not set above. EXPECT is used because ASSERT cannot return
  // from a function with a result.
  EXPECT_TRUE(normalizeInstallArgs(a));
  return a;
}

// Goes through the strict decoder rather than filling the struct by hand, so a mistyped key in a
// test's JSON fails here with the decoder's message.
VisibleInstallArgs Decode(const std::string& json) {
  VisibleInstallArgs v;
  Status s = decodeVisibleInstallArgs(json, v);
  EXPECT_TRUE(s) << Message(s);
  return v;
}

// The common head of a -config file: login, password, interface.
std::string File(const std::string& rest) {
  // `rest` must bring its own leading comma, since the head ends right after the interface and
  // only the closing brace is added.
  return R"({"peerSshUser": "root", "peerSshPass": "pw", "dbRootPass": "rootpw",
             "interface": "eth0")" +
         rest + "}";
}

const char kNewV4[] = R"("ipv4": {"enabled": true, "virtualIp": "10.1.0.2", "myIp": "10.1.0.3",
                                   "peerIp": "10.1.0.4", "gateway": "10.1.0.1"})";
// The counterpart of the IPv4 section, with a network but no gateway. Like that one it starts
// without a comma, so it can be placed first or after other keys.
const char kNewV6[] = R"("ipv6": {"enabled": true, "virtualIp": "fd01::2", "myIp": "fd01::3",
                                   "peerIp": "fd01::4", "cidr": "fd01::/64"})";

// Both unknown keys and trailing objects must be refused, at the top level as well as inside a
// family section, because a silently ignored key would leave an old address in place.
TEST(ReadChangeIpConfigTest, StrictDecodeWithThePathInTheError) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* content;
    const char* error;  // after "parse PATH: "; "" for success
  } cases[] = {
      {"one object", R"({"virtualIp": "10.0.0.2", "peerSshPort": 2200})", ""},
      {"unknown key", R"({"virtualIp": "10.0.0.2", "vip": "10.0.0.2"})",
       "json: unknown field \"vip\""},
      {"unknown key in a section", R"({"ipv6": {"enabled": true, "gw": "fd00::1"}})",
       "json: unknown field \"gw\""},
      {"two objects", "{\"virtualIp\": \"10.0.0.2\"}\n{\"virtualIp\": \"10.0.0.3\"}\n",
       "multiple JSON values are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, named after the case, so the path expected in the error is
    // exact.
    std::string path = dir.Write(std::string(c.name) + ".json", c.content);
    Result<VisibleInstallArgs> v = readChangeIpConfig(path);
    // The one accepted file sets a string and a number, and both must arrive in the decoded
    // struct.
    if (*c.error == '\0') {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(v->VirtualIP, "10.0.0.2");
      EXPECT_EQ(v->PeerSshPort, 2200);
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "parse " + path + ": " + c.error);
  }
  // A file that cannot be read fails before decoding, so its error names the file but must not
  // carry the "parse " prefix.
  Result<VisibleInstallArgs> missing = readChangeIpConfig(dir.Join("absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("absent.json"));
  EXPECT_THAT(missing.error().message(), ::testing::Not(HasSubstr("parse ")));
}

// Each row gives an installed pair, a file, and the families, primary family and peer login
// expected afterwards. The rows differ mainly in whether the file uses sections or top-level keys,
// and in whether the pair was single or dual stack.
TEST(ApplyChangeIpConfigTest, AcceptedTransitions) {
  struct Case {
    const char* name;
    InstallArgs installed;
    std::string file;
    std::optional<HaAddressFamily> v4, v6;
    const char* primary;
    const char* slave;
  } cases[] = {
      {"IPv4 pair readdressed", Installed(V4(), std::nullopt), File(std::string(",") + kNewV4),
       HaAddressFamily{true, "10.1.0.2", "10.1.0.3", "10.1.0.4", "10.1.0.1", "", "eth0"},
       std::nullopt, "IPv4", "root:pw@10.1.0.4:22"},
      {"IPv4 to dual stack: a file with only ipv6 keeps IPv4", Installed(V4(), std::nullopt),
       File(std::string(",") + kNewV6), V4(),
       HaAddressFamily{true, "fd01::2", "fd01::3", "fd01::4", "", "fd01::/64", "eth0"}, "IPv4",
       "root:pw@10.0.0.4:22"},
      {"IPv6 to dual stack: the installed IPv6 stays primary", Installed(std::nullopt, V6()),
       File(std::string(",") + kNewV4),
       HaAddressFamily{true, "10.1.0.2", "10.1.0.3", "10.1.0.4", "10.1.0.1", "", "eth0"}, V6(),
       "IPv6", "root:pw@10.1.0.4:22"},
      {"IPv4 to IPv6: ipv4 disabled", Installed(V4(), std::nullopt),
       File(R"(, "ipv4": {"enabled": false}, )" + std::string(kNewV6)), std::nullopt,
       HaAddressFamily{true, "fd01::2", "fd01::3", "fd01::4", "", "fd01::/64", "eth0"}, "IPv6",
       "root:pw@[fd01::4]:22"},
      {"dual stack: only the IPv6 section changes", Installed(V4(), V6()),
       File(std::string(",") + kNewV6), V4(),
       HaAddressFamily{true, "fd01::2", "fd01::3", "fd01::4", "", "fd01::/64", "eth0"}, "IPv4",
       "root:pw@10.0.0.4:22"},
      {"peerSshHost and peerSshPort name the login", Installed(V4(), std::nullopt),
       File(R"(, "peerSshHost": "peer-b", "peerSshPort": 2200, )" + std::string(kNewV4)),
       HaAddressFamily{true, "10.1.0.2", "10.1.0.3", "10.1.0.4", "10.1.0.1", "", "eth0"},
       std::nullopt, "IPv4", "root:pw@peer-b:2200"},
      {"top-level form on an IPv4 pair", Installed(V4(), std::nullopt),
       File(R"(, "virtualIp": "10.1.0.2", "myIp": "10.1.0.3", "peerIp": "10.1.0.4")"),
       HaAddressFamily{true, "10.1.0.2", "10.1.0.3", "10.1.0.4", "", "", "eth0"}, std::nullopt,
       "IPv4", "root:pw@10.1.0.4:22"},
      {"top-level IPv6 form on an IPv4 pair makes it IPv6, not dual stack",
       Installed(V4(), std::nullopt),
       File(R"(, "virtualIp": "fd01::2", "myIp": "fd01::3", "peerIp": "fd01::4")"), std::nullopt,
       HaAddressFamily{true, "fd01::2", "fd01::3", "fd01::4", "", "", "eth0"}, "IPv6",
       "root:pw@[fd01::4]:22"},
      {"top-level form on a dual-stack pair replaces that family", Installed(V4(), V6()),
       File(R"(, "virtualIp": "fd01::2", "myIp": "fd01::3", "peerIp": "fd01::4")"), V4(),
       HaAddressFamily{true, "fd01::2", "fd01::3", "fd01::4", "", "", "eth0"}, "IPv4",
       "root:pw@10.0.0.4:22"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `c.installed` stays as it was, and the change runs on a copy.
    InstallArgs args = c.installed;
    Status s = applyChangeIpConfig(&args, Decode(c.file));
    ASSERT_TRUE(s) << Message(s);
    EXPECT_EQ(Show(args.IPv4), Show(c.v4));
    EXPECT_EQ(Show(args.IPv6), Show(c.v6));
    EXPECT_EQ(args.primaryFamily, c.primary);
    EXPECT_EQ(args.Slave, c.slave);
    // The top-level addresses must mirror the primary family, because later steps read them
    // directly. After IPv4 becomes IPv6 they hold fd01::3, fd01::4 and fd01::2.
    std::optional<HaAddressFamily> primary = selectPrimaryFamily(args);
    ASSERT_TRUE(primary);
    EXPECT_EQ(args.masterIp, primary->MasterIp);
    EXPECT_EQ(args.slaveIp, primary->PeerIp);
    EXPECT_EQ(args.VirtualIP, primary->VirtualIP);
  }
}

// The file replaces addresses and credentials, while the values that belong to the running
// installation must come through unchanged.
TEST(ApplyChangeIpConfigTest, KeepsWhatTheInstallationOwns) {
  const InstallArgs installed = Installed(V4(), std::nullopt);
  {
    SCOPED_TRACE("empty data link and time servers keep the installed ones");
    InstallArgs args = installed;
    ASSERT_TRUE(applyChangeIpConfig(&args, Decode(File(std::string(",") + kNewV4))));
    EXPECT_EQ(args.DataLink, "eth1");
    EXPECT_EQ(args.timeServer, "10.0.0.9");
    EXPECT_EQ(args.vrid, 51);
    EXPECT_EQ(args.vrrpAuthPass, "vrrp-secret");
    EXPECT_EQ(args.priority, 99);
    EXPECT_EQ(args.Repo, "local-repo");
    EXPECT_EQ(args.pkgManager, "apt");
    EXPECT_EQ(args.mysqlConfigFile, "/etc/mysql/my.cnf");
    EXPECT_EQ(args.iptablesRuleFile, "/etc/iptables/rules.v4");
    EXPECT_EQ(args.admUser.Password, "adm-secret");
    EXPECT_EQ(args.execUser, "admin");
    // The last two come from the file instead: its password, and port 22 since it names no
    // peerSshPort, where the pair had 2222.
    EXPECT_EQ(args.DbRootPass, "rootpw");
    EXPECT_EQ(args.slavePort, 22);
  }
  {
    // Two data links are given at once: eth5 at the top level and eth7 under dbReplication. The
    // section's value wins.
    SCOPED_TRACE("given ones replace them, dbReplication last");
    InstallArgs args = installed;
    ASSERT_TRUE(applyChangeIpConfig(
        &args, Decode(File(R"(, "datalink": "eth5", "timeServer": "10.1.0.9",
                              "dbReplication": {"datalink": "eth7"}, )" +
                           std::string(kNewV4)))));
    EXPECT_EQ(args.DataLink, "eth7");
    EXPECT_EQ(args.timeServer, "10.1.0.9");
  }
}

// Some refusals come late, after families and login have already been rewritten, so these rows
// also prove that the work happens on a copy.
TEST(ApplyChangeIpConfigTest, RefusalsLeaveTheArgumentsAlone) {
  // The null check comes before the input is used, so an empty one is enough here.
  EXPECT_EQ(Message(applyChangeIpConfig(nullptr, VisibleInstallArgs{})),
            "install args must not be nil");
  const std::string v4 = std::string(",") + kNewV4;
  struct Case {
    const char* name;
    InstallArgs installed;
    std::string file;
    const char* error;
  } cases[] = {
      {"no SSH user", Installed(V4(), std::nullopt),
       R"({"dbRootPass": "x", "interface": "eth0", )" + std::string(kNewV4) + "}",
       "missing args for peerSshUser"},
      {"no database password", Installed(V4(), std::nullopt),
       R"({"peerSshUser": "root", "interface": "eth0", )" + std::string(kNewV4) + "}",
       "missing args for dbRootPass"},
      {"no top-level interface", Installed(V4(), std::nullopt),
       R"({"peerSshUser": "root", "dbRootPass": "x", )" + std::string(kNewV4) + "}",
       "interface must be set when ipv4 is enabled"},
      {"a section's own interface", Installed(V4(), std::nullopt),
       File(R"(, "ipv6": {"enabled": true, "virtualIp": "fd01::2", "myIp": "fd01::3",
                          "peerIp": "fd01::4", "interface": "eth0"})"),
       "ipv6.interface is not supported; configure top-level interface only"},
      {"the kept family is on another interface", Installed(V4(), std::nullopt),
       R"({"peerSshUser": "root", "dbRootPass": "x", "interface": "eth9", )" +
           std::string(kNewV6) + "}",
       "all enabled HA address families must use interface \"eth9\"; ipv4 uses \"eth0\""},
      {"address outside the family's network", Installed(V4(), std::nullopt),
       File(R"(, "ipv4": {"enabled": true, "virtualIp": "10.1.0.2", "myIp": "10.2.0.3",
                          "peerIp": "10.1.0.4", "cidr": "10.1.0.0/24"})"),
       "ipv4.myIp is not in cidr 10.1.0.0/24"},
      {"mixed families in a section", Installed(V4(), std::nullopt),
       File(R"(, "ipv6": {"enabled": true, "virtualIp": "fd01::2", "myIp": "10.1.0.3",
                          "peerIp": "fd01::4"})"),
       "ipv6.myIp address family differs from virtualIp"},
      {"every family disabled", Installed(V4(), std::nullopt),
       File(R"(, "ipv4": {"enabled": false})"),
       "ipv4.virtualIp must be set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallArgs args = c.installed;
    EXPECT_EQ(Message(applyChangeIpConfig(&args, Decode(c.file))), c.error);
    // Compared with the state before the call, whatever the step at which the change was refused.
    EXPECT_EQ(ShowArgs(args), ShowArgs(c.installed));
  }
}

// The -config road up to the first side effect: apply the file, then the
// dual-stack and the family rules against the installed management IPs.
Status ConfigRoad(const InstallArgs& installed, const std::string& file,
                  FamilyChangeConsent consent, std::ostream& err) {
  // Follows the same order as the -config branch of doChangeIp's checks. The third argument `true`
  // marks that form; the flag form passes false.
  InstallArgs target = installed;
  if (Status s = applyChangeIpConfig(&target, Decode(file)); !s) return s;
  if (Status s = validateChangeIpDualStackTransition(installed, target, true); !s) return s;
  // The installed top-level addresses can stand in for installedManagementIps here, because
  // Installed() has normalized them from the primary family.
  return validateChangeIpManagementFamilies(installed.masterIp, installed.slaveIp,
                                            target.masterIp, target.slaveIp, consent, err);
}

// The consent pair is the allow flag, then the risk flag. Both are needed to move the management
// address to another family, and neither lifts the rule that a dual-stack pair stays dual stack.
TEST(ChangeIpConfigRoadTest, FamilyAndDualStackRules) {
  // Without the risk flag the warning is part of the error itself, which adds how to run the
  // command again.
  const std::string risk_refusal =
      std::string(kManagementFamilyRiskText) +
      " Re-run with -yes-i-understand-management-network-risk after verifying the risk.";
  // IPv4 has to be disabled explicitly. With the IPv6 section alone the pair would become dual
  // stack, keep its IPv4 management address and need no consent.
  const std::string to_v6 = File(R"(, "ipv4": {"enabled": false}, )" + std::string(kNewV6));
  struct Case {
    const char* name;
    InstallArgs installed;
    std::string file;
    FamilyChangeConsent consent;
    std::string error;
    bool risk_shown;
  } cases[] = {
      {"IPv4 to IPv6 without the allow flag", Installed(V4(), std::nullopt), to_v6, {},
       "changing master management IP address family is not supported: old_ip=10.0.0.3, "
       "new_ip=fd01::3",
       false},
      {"IPv4 to IPv6 without the risk flag", Installed(V4(), std::nullopt), to_v6,
       {true, false}, risk_refusal, false},
      {"IPv4 to IPv6 with both flags", Installed(V4(), std::nullopt), to_v6,
       {true, true}, "", true},
      {"IPv4 to dual stack needs no flag", Installed(V4(), std::nullopt),
       File(std::string(",") + kNewV6), {}, "", false},
      {"dual stack enabling only ipv4", Installed(V4(), V6()),
       File(R"(, "ipv6": {"enabled": false}, )" + std::string(kNewV4)),
       {true, true}, "dual-stack HA cannot be changed to single-stack HA",
       false},
      {"dual stack, top-level form of one family", Installed(V4(), V6()),
       File(R"(, "virtualIp": "10.1.0.2", "myIp": "10.1.0.3", "peerIp": "10.1.0.4")"), {}, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    EXPECT_EQ(Message(ConfigRoad(c.installed, c.file, c.consent, err)), c.error);
    // The stream gets the risk text only when the switch is accepted. In a refusal it must stay
    // empty, or the operator would read the same warning twice.
    EXPECT_EQ(err.str(), c.risk_shown ? std::string(kManagementFamilyRiskText) + "\n" : "");
  }
}

// When several flags are missing, only the first in the fixed order is named: without -myip and
// -db-root-pw the error speaks of -myip.
TEST(ApplyChangeIpFlagsTest, MissingFlagsInOrder) {
  // A complete set from which each row removes something. -vip stays empty because it is optional,
  // and nic_given stays false.
  ChangeIpFlagValues full;
  full.slave = "root:pw@10.0.0.14";
  full.myip = "10.0.0.13";
  full.gateway = "10.0.0.1";
  full.nic = "br_eth0";
  full.db_root_pw = "rootpw";
  struct Case {
    const char* name;
    void (*change)(ChangeIpFlagValues&);
    const char* error;
  } cases[] = {
      {"all given", [](ChangeIpFlagValues&) {}, ""},
      {"no -slave", [](ChangeIpFlagValues& f) { f.slave = ""; }, "missing args for -slave"},
      {"no -myip, no -db-root-pw", [](ChangeIpFlagValues& f) { f.myip = f.db_root_pw = ""; },
       "missing args for -myip"},
      {"no -gateway", [](ChangeIpFlagValues& f) { f.gateway = ""; }, "missing args for -gateway"},
      {"an empty -nic on the command line",
       [](ChangeIpFlagValues& f) {
         f.nic = "";
         // This makes the empty name count. With nic_given false the installed eth0 would be used
         // and nothing would be missing.
         f.nic_given = true;
       },
       "missing args for -nic"},
      {"no -db-root-pw", [](ChangeIpFlagValues& f) { f.db_root_pw = ""; },
       "missing args for -db-root-pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeIpFlagValues flags = full;
    // Each row edits a fresh copy of the full set, so removals do not add up from row to row.
    c.change(flags);
    InstallArgs args = Installed(V4(), std::nullopt);
    EXPECT_EQ(Message(applyChangeIpFlags(flags, args)), c.error);
  }
}

// Covers the two optional flags in both states, and the port taken from the login, which replaces
// the installed 2222 in either row.
TEST(ApplyChangeIpFlagsTest, ReplacesTheInstalledValues) {
  struct Case {
    const char* name;
    // Initialized in member order: slave, myip, vip, gateway, nic, nic_given, password. The
    // interface name is br_eth0 in both rows, so nic_given alone decides whether it is used.
    ChangeIpFlagValues flags;
    const char* vip;
    const char* nic;
    int port;
  } cases[] = {
      {"-nic left at its default keeps the installed interface, no -vip keeps the VIP",
       {"root:pw@10.0.0.14", "10.0.0.13", "", "10.0.0.254", "br_eth0", false, "rootpw"},
       "10.0.0.2", "eth0", 22},
      {"-nic and -vip given, port from the login",
       {"root:p@w@[fd00::14]:2200", "10.0.0.13", "10.0.0.12", "10.0.0.254", "br_eth0", true,
        "rootpw"},
       "10.0.0.12", "br_eth0", 2200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallArgs args = Installed(V4(), std::nullopt);
    ASSERT_TRUE(applyChangeIpFlags(c.flags, args));
    EXPECT_EQ(args.Slave, c.flags.slave);
    EXPECT_EQ(args.masterIp, "10.0.0.13");
    EXPECT_EQ(args.Gateway, "10.0.0.254");
    EXPECT_EQ(args.DbRootPass, "rootpw");
    EXPECT_EQ(args.VirtualIP, c.vip);
    EXPECT_EQ(args.Nic, c.nic);
    // The second login has '@' in its password and a bracketed IPv6 host, so 2200 comes out only
    // if the split is at the last '@'. The first has no port and gives 22.
    EXPECT_EQ(args.slavePort, c.port);
    EXPECT_EQ(args.execUser, "admin");
  }
}

TEST(ApplyLegacyChangeIpArgsTest, OneFamilyInTheInstalledNetwork) {
  struct Case {
    const char* name;
    InstallArgs installed;
    const char* vip;
    const char* me;
    const char* peer;
    const char* gateway;
    const char* error;
  } cases[] = {
      {"new addresses inside the network", Installed(V4(), std::nullopt), "10.0.0.12",
       "10.0.0.13", "10.0.0.14", "10.0.0.254", ""},
      {"-myip outside the network", Installed(V4(), std::nullopt), "10.0.0.2", "10.9.0.13",
       "10.0.0.14", "10.0.0.1", "ipv4.myIp is not in cidr 10.0.0.0/24"},
      {"the peer outside the network", Installed(V4(), std::nullopt), "10.0.0.2", "10.0.0.13",
       "10.9.0.14", "10.0.0.1", "ipv4.peerIp is not in cidr 10.0.0.0/24"},
      {"-gateway outside the network", Installed(V4(), std::nullopt), "10.0.0.2", "10.0.0.13",
       "10.0.0.14", "10.9.0.1", "ipv4.gateway is not in cidr 10.0.0.0/24"},
      {"IPv6 addresses against the installed IPv4 network", Installed(V4(), std::nullopt),
       "fd00::12", "fd00::13", "fd00::14", "", "ipv6.virtualIp is not in cidr 10.0.0.0/24"},
      {"IPv6 pair inside its network", Installed(std::nullopt, V6()), "[fd00::12]", "fd00::13",
       "fd00::14", "", ""},
      {"mixed families", Installed(V4(), std::nullopt), "10.0.0.2", "fd00::13", "10.0.0.14",
       "10.0.0.1", "ipv4.myIp address family differs from virtualIp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallArgs args = c.installed;
    // These four fields are what the flags and the peer connection set before this step in a real
    // run. The network and interface are left as installed.
    args.VirtualIP = c.vip;
    args.masterIp = c.me;
    args.slaveIp = c.peer;
    args.Gateway = c.gateway;
    Status s = applyLegacyChangeIpArgs(args);
    EXPECT_EQ(Message(s), c.error);
    // After a refusal the old families are already gone from `args`, since this function works in
    // place, so there is no result to look at.
    if (!s) continue;
    // The VIP alone picks the family, by the same isIPv6Address test as the code under test.
    const std::optional<HaAddressFamily>& family = isIPv6Address(c.vip) ? args.IPv6 : args.IPv4;
    const std::optional<HaAddressFamily>& other = isIPv6Address(c.vip) ? args.IPv4 : args.IPv6;
    ASSERT_TRUE(family);
    // Exactly one family may remain, whatever the pair had before.
    EXPECT_FALSE(other);
    // One VIP is typed in brackets, "[fd00::12]", so the stored value is compared with the
    // normalized form and not with the input.
    EXPECT_EQ(family->VirtualIP, NormalizeIPLiteral(c.vip));
    EXPECT_EQ(family->MasterIp, c.me);
    EXPECT_EQ(family->PeerIp, c.peer);
    // Taken from the pair's top-level network, which normalizing filled from its primary family.
    EXPECT_EQ(family->Cidr, c.installed.cidr);
    EXPECT_EQ(family->Nic, "eth0");
    EXPECT_EQ(args.masterIp, c.me);
  }
}

}  // namespace
}  // namespace nvx
