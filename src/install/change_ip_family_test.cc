/*
 * Checks the address-family rules with literal addresses, mostly in tables with one row per case,
 * so no server or node is contacted. Refusals are compared by their full text, and Message turns
 * success into an empty string so that one comparison covers both. Where a function can print the
 * risk warning, a string stream takes it and is compared as well, which pins both the answer and
 * what the operator sees. The tests share only constants and small builders, so their order does
 * not matter.
 */
#include "install/change_ip_family.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nvx {
namespace {

std::string Message(const Status& s) { return s ? "" : s.error().message(); }

// Built from the shared constant, so a reworded risk text does not break the tests, while the flag
// hint after it is pinned word for word.
const std::string kRiskRefusal =
    std::string(kManagementFamilyRiskText) +
    " Re-run with -yes-i-understand-management-network-risk after verifying the risk.";
const std::string kRiskShown = std::string(kManagementFamilyRiskText) + "\n";

TEST(ManagementIpFamilyChangedTest, Table) {
  struct Case {
    const char* old_ip;
    const char* new_ip;
    bool changed;
    const char* error;
  } cases[] = {
      {"10.0.0.3", "10.0.0.13", false, ""},
      {"10.0.0.3", "fd00::3", true, ""},
      {"fd00::3", "[fd00::13]", false, ""},
      {"[fd00::3]", "10.0.0.3", true, ""},
      // An IPv4-mapped address is an IPv4 one.
      {"10.0.0.3", "::ffff:10.0.0.9", false, ""},
      {"node-a", "10.0.0.3", false,
       "invalid current peer management IP: invalid IP address: node-a"},
      {"10.0.0.3", "", false, "invalid target peer management IP: invalid IP address: "},
      {"10.0.0.3", "10.0.0.300", false,
       "invalid target peer management IP: invalid IP address: 10.0.0.300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.old_ip) + " -> " + c.new_ip);
    Result<bool> r = managementIpFamilyChanged("peer", c.old_ip, c.new_ip);
    // A row that expects an error carries false in changed only as filler; the loop moves on
    // before reading it.
    if (*c.error != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.changed);
  }
}

TEST(ValidateChangeIpManagementFamilyTest, SwitchNeedsTheAllowFlag) {
  EXPECT_EQ(Message(validateChangeIpManagementFamily("master", "10.0.0.3", "fd00::3", false)),
            "changing master management IP address family is not supported: "
            "old_ip=10.0.0.3, new_ip=fd00::3");
  EXPECT_EQ(Message(validateChangeIpManagementFamily("master", "10.0.0.3", "fd00::3", true)), "");
  EXPECT_EQ(Message(validateChangeIpManagementFamily("master", "10.0.0.3", "10.1.0.3", false)), "");
  // Permission does not bypass parsing: x is no address, so it is refused although allow is true.
  EXPECT_EQ(Message(validateChangeIpManagementFamily("master", "10.0.0.3", "x", true)),
            "invalid target master management IP: invalid IP address: x");
}

TEST(ValidateChangeIpManagementFamiliesTest, Table) {
  struct Case {
    const char* name;
    const char* old_master;
    const char* old_peer;
    const char* new_master;
    const char* new_peer;
    FamilyChangeConsent consent;
    const char* error;  // "" for success; "RISK" for the risk refusal
    // True only where a switch succeeds; a refused one must leave the stream empty.
    bool risk_shown;
  } cases[] = {
      {"same family, no flags", "10.0.0.3", "10.0.0.4", "10.0.1.3", "10.0.1.4", {}, "", false},
      {"both to IPv6 without the allow flag", "10.0.0.3", "10.0.0.4", "fd00::3", "fd00::4", {},
       "changing master management IP address family is not supported: old_ip=10.0.0.3, "
       "new_ip=fd00::3",
       false},
      {"only the peer switches, without the allow flag", "10.0.0.3", "10.0.0.4", "10.0.0.3",
       "fd00::4", {},
       "changing peer management IP address family is not supported: old_ip=10.0.0.4, "
       "new_ip=fd00::4",
       false},
      {"allowed but the risk not accepted", "10.0.0.3", "10.0.0.4", "fd00::3", "fd00::4",
       {true, false}, "RISK", false},
      {"risk accepted without the allow flag", "10.0.0.3", "10.0.0.4", "fd00::3", "fd00::4",
       {false, true},
       "changing master management IP address family is not supported: old_ip=10.0.0.3, "
       "new_ip=fd00::3",
       false},
      {"both flags: the risk is shown", "fd00::3", "fd00::4", "10.0.0.3", "10.0.0.4",
       {true, true}, "", true},
      {"the risk flag alone changes nothing when no family switches", "10.0.0.3", "10.0.0.4",
       "10.0.0.5", "10.0.0.6", {false, true}, "", false},
      {"a peer that is not an address is refused before any switch", "10.0.0.3", "10.0.0.4",
       "fd00::3", "peer-b", {true, true},
       "invalid target peer management IP: invalid IP address: peer-b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    Status s = validateChangeIpManagementFamilies(c.old_master, c.old_peer, c.new_master,
                                                  c.new_peer, c.consent, err);
    std::string want = c.error;
    if (want == "RISK") want = kRiskRefusal;
    EXPECT_EQ(Message(s), want);
    EXPECT_EQ(err.str(), c.risk_shown ? kRiskShown : "");
  }
}

TEST(ParseSshHostIPAddressTest, Table) {
  struct Case {
    const char* login;
    std::optional<std::string> ip;
  } cases[] = {
      {"root:pw@10.0.0.4", "10.0.0.4"},
      {"root@10.0.0.4:2222", "10.0.0.4"},
      {"root:p@ss:w@rd@10.0.0.4:22", "10.0.0.4"},
      {"admin@[fd00::4]:2222", "fd00::4"},
      {"admin@fd00::4", "fd00::4"},
      {"admin@[fd00::4]", "fd00::4"},
      {"10.0.0.4", "10.0.0.4"},
      {"root@peer-b", std::nullopt},
      {"root@peer-b:2222", std::nullopt},
      {"root:10.0.0.4@peer-b", std::nullopt},
      {"root@", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    EXPECT_EQ(parseSshHostIPAddress(c.login), c.ip);
  }
}

TEST(ValidateLegacyChangeIpManagementFamiliesTest, Table) {
  struct Case {
    const char* name;
    const char* slave;
    const char* new_master;
    FamilyChangeConsent consent;
    const char* error;  // "RISK" for the risk refusal
    bool risk_shown;
  } cases[] = {
      {"IP host, same family", "root:pw@10.0.1.4", "10.0.1.3", {}, "", false},
      {"IP host: the peer switch is caught before the peer is reached", "root@[fd00::4]:22",
       "10.0.1.3", {},
       "changing peer management IP address family is not supported: old_ip=10.0.0.4, "
       "new_ip=fd00::4",
       false},
      {"IP host, both switch, allowed only", "root@fd00::4", "fd00::3", {true, false}, "RISK",
       false},
      {"IP host, both switch, both flags", "root@fd00::4", "fd00::3",
       {true, true}, "", true},
      {"host name, master keeps its family", "root@peer-b", "10.0.1.3", {}, "", false},
      {"host name, master switches without the allow flag", "root@peer-b", "fd00::3", {},
       "changing master management IP address family is not supported: old_ip=10.0.0.3, "
       "new_ip=fd00::3",
       false},
      {"host name, master switches without the risk flag", "root@peer-b", "fd00::3",
       {true, false}, "RISK", false},
      {"host name, master switches with both flags", "root@peer-b", "fd00::3",
       {true, true}, "", true},
      {"host name, -myip not an address", "root@peer-b", "node-a",
       {true, true},
       "invalid target master management IP: invalid IP address: node-a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallArgs args;
    args.Slave = c.slave;
    args.masterIp = c.new_master;
    std::ostringstream err;
    Status s = validateLegacyChangeIpManagementFamiliesBeforeSideEffect("10.0.0.3", "10.0.0.4",
                                                                        args, c.consent, err);
    std::string want = c.error;
    if (want == "RISK") want = kRiskRefusal;
    EXPECT_EQ(Message(s), want);
    EXPECT_EQ(err.str(), c.risk_shown ? kRiskShown : "");
  }
}

// An enabled IPv4 family. The transition check reads only whether a family is present and enabled,
// so the addresses are filler.
HaAddressFamily V4() {
  return HaAddressFamily{true, "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.1", "10.0.0.0/24",
                         "eth0"};
}
HaAddressFamily V6() {
  return HaAddressFamily{true, "fd00::2", "fd00::3", "fd00::4", "", "fd00::/64", "eth0"};
}

// A nullopt leaves that family absent, which makes the pair single stack.
InstallArgs Pair(std::optional<HaAddressFamily> v4, std::optional<HaAddressFamily> v6) {
  InstallArgs a;
  a.IPv4 = std::move(v4);
  a.IPv6 = std::move(v6);
  return a;
}

// The rule guards one direction only: rows from a single-stack pair succeed with or without
// -config, while rows from dual stack need both -config and a dual-stack target. A disabled IPv6
// counts as single stack on either side, so v4_with_disabled_v6 may move to IPv6 by flags but is
// refused as the target of a dual-stack pair.
TEST(ValidateChangeIpDualStackTransitionTest, Table) {
  // Present but switched off, which is a different case from absent: isDualStack needs both tests
  // to pass.
  HaAddressFamily disabled = V6();
  disabled.Enabled = false;
  const InstallArgs v4 = Pair(V4(), std::nullopt);
  const InstallArgs v6 = Pair(std::nullopt, V6());
  const InstallArgs dual = Pair(V4(), V6());
  const InstallArgs v4_with_disabled_v6 = Pair(V4(), disabled);
  struct Case {
    const char* name;
    const InstallArgs& installed;
    const InstallArgs& target;
    bool config;
    const char* error;
  } cases[] = {
      {"IPv4 to IPv4 by flags", v4, v4, false, ""},
      {"IPv4 to IPv6 by flags", v4, v6, false, ""},
      {"IPv4 to dual stack by -config", v4, dual, true, ""},
      {"IPv6 to dual stack by -config", v6, dual, true, ""},
      {"dual stack to dual stack by -config", dual, dual, true, ""},
      {"dual stack without -config", dual, dual, false,
       "current HA is dual-stack; use change-ip -config to update dual-stack HA"},
      {"dual stack to IPv4", dual, v4, true, "dual-stack HA cannot be changed to single-stack HA"},
      {"dual stack to IPv6", dual, v6, true, "dual-stack HA cannot be changed to single-stack HA"},
      {"a disabled family does not make dual stack", dual, v4_with_disabled_v6, true,
       "dual-stack HA cannot be changed to single-stack HA"},
      {"an installed disabled family is not dual stack", v4_with_disabled_v6, v6, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(validateChangeIpDualStackTransition(c.installed, c.target, c.config)),
              c.error);
  }
}

}  // namespace
}  // namespace nvx
