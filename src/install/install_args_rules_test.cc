/*
 * Pins the install-argument rules by exact error text, mostly through tables in which each row
 * starts from a valid record and spoils one or two fields. Rows with two faults fix the order of
 * the checks, since the message shows which one was met first. The normalizing and CIDR tests also
 * look at the fields the rules write back into the record. Nothing here touches a real host: the
 * UI mode comes from a fake command runner, the CIDR lookup is swapped for a lambda, and standard
 * output is captured where an announcement may be printed.
 */
#include "install/install_args_rules.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "base/system.h"
#include "fixtures/fake_runner.h"

namespace nvx {
namespace {

// A family as text, for comparisons with a readable failure.
std::string Show(const std::optional<HaAddressFamily>& f) {
  if (!f) return "absent";
  // The doubled braces are fmt's escape for a literal brace. The fields appear in the order used
  // by the positional initializers below.
  return fmt::format("{{enabled={} vip={} me={} peer={} gw={} cidr={} nic={}}}", f->Enabled,
                     f->VirtualIP, f->MasterIp, f->PeerIp, f->Gateway, f->Cidr, f->Nic);
}

using testing::FakeRunner;

// Success becomes the empty string, so one expected-text column in a table covers both passing and
// failing rows.
std::string Message(const Status& s) { return s ? "" : s.error().message(); }

// The initializer is positional: enabled, VIP, own address, peer address, gateway, CIDR,
// interface. The CIDR stays empty so that the network checks stay out of play until a case sets
// one.
HaAddressFamily V4() {
  return HaAddressFamily{true, "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.1", "", "eth0"};
}
// It shares eth0 with V4(), so the two together pass the one-interface rule. It has no gateway,
// which covers the optional gateway and lets a later test expect an empty top-level one.
HaAddressFamily V6() {
  return HaAddressFamily{true, "fd00::2", "fd00::3", "fd00::4", "", "", "eth0"};
}

// Standard output captured for the object's lifetime.
class CaptureStdout {
 public:
  // Members are initialized in declaration order, so out_ must stay declared before saved_; the
  // other way round, std::cout would be given the buffer of a string stream not yet built.
  CaptureStdout() : saved_(std::cout.rdbuf(out_.rdbuf())) {}
  // The old buffer goes back before out_ is destroyed, otherwise std::cout would keep writing into
  // a dead buffer.
  ~CaptureStdout() { std::cout.rdbuf(saved_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::streambuf* saved_;
};

// The reference interface is the top-level one when given, else that of the first present family.
// That is why the same mismatch can be blamed on ipv4 in one row and on ipv6 in another.
TEST(ValidateHaFamilyInterfacesTest, Table) {
  EXPECT_EQ(Message(validateHaFamilyInterfaces(nullptr, "eth0")), "install args must not be nil");
  HaAddressFamily no_nic = V6();
  no_nic.Nic = "";
  HaAddressFamily other = V6();
  // The embedded quote checks the %q style of the message: the name eth"1 has to come out as
  // "eth\"1", with the quote escaped.
  other.Nic = "eth\"1";
  struct Case {
    const char* name;
    std::optional<HaAddressFamily> v4, v6;
    const char* top;
    const char* error;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, "", ""},
      {"both on the top-level interface", V4(), V6(), "eth0", ""},
      {"no top-level: the first family's is the reference", V4(), V6(), "", ""},
      {"empty family interface", V4(), no_nic, "eth0", "ipv6 interface must not be empty"},
      {"differs from the top level", V4(), V6(), "br_eth0",
       "all enabled HA address families must use interface \"br_eth0\"; ipv4 uses \"eth0\""},
      {"differs from the first family, quoted with escapes", V4(), other, "",
       "all enabled HA address families must use interface \"eth0\"; ipv6 uses \"eth\\\"1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallArgs a;
    a.IPv4 = c.v4;
    a.IPv6 = c.v6;
    EXPECT_EQ(Message(validateHaFamilyInterfaces(&a, c.top)), c.error);
  }
}

TEST(ValidateHaFamilyTest, Table) {
  // Takes the family by value, so each row edits its own copy of V4() or V6(). The change is a
  // generic parameter because every row passes a lambda of a different type.
  auto with = [](HaAddressFamily f, auto change) {
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    const char* family;
    std::optional<HaAddressFamily> f;
    const char* error;
  } cases[] = {
      {"absent", "ipv4", std::nullopt, ""},
      {"fine v4", "ipv4", V4(), ""},
      {"fine v6", "ipv6", V6(), ""},
      {"fine with cidr", "ipv4", with(V4(), [](auto& f) { f.Cidr = "10.0.0.0/24"; }), ""},
      {"fine v6 bracketed in cidr", "ipv6",
       with(V6(), [](auto& f) { f.Cidr = "fd00::/64"; f.PeerIp = "[fd00::4]"; }), ""},
      {"no vip", "ipv4", with(V4(), [](auto& f) { f.VirtualIP = ""; }), "ipv4.virtualIp must be set"},
      {"no myIp", "ipv4", with(V4(), [](auto& f) { f.MasterIp = ""; }), "ipv4.myIp must be set"},
      {"no peerIp", "ipv6", with(V6(), [](auto& f) { f.PeerIp = ""; }), "ipv6.peerIp must be set"},
      {"v6 vip with v4 nodes: myIp first", "ipv6",
       with(V4(), [](auto& f) { f.VirtualIP = "fd00::10"; }),
       "ipv6.myIp address family differs from virtualIp"},
      {"peerIp family", "ipv4", with(V4(), [](auto& f) { f.PeerIp = "fd00::4"; }),
       "ipv4.peerIp address family differs from virtualIp"},
      {"myIp checked before an empty peerIp", "ipv4",
       with(V4(), [](auto& f) { f.MasterIp = "fd00::3"; f.PeerIp = ""; }),
       "ipv4.myIp address family differs from virtualIp"},
      {"gateway family", "ipv6", with(V6(), [](auto& f) { f.Gateway = "10.0.0.1"; }),
       "ipv6.gateway address family differs from virtualIp"},
      {"bad cidr", "ipv4", with(V4(), [](auto& f) { f.Cidr = "10.0.0.0/33"; }),
       "ipv4.cidr is invalid: invalid CIDR address: 10.0.0.0/33"},
      {"vip outside", "ipv4",
       with(V4(), [](auto& f) { f.Cidr = "10.0.0.0/24"; f.VirtualIP = "10.0.1.2"; }),
       "ipv4.virtualIp is not in cidr 10.0.0.0/24"},
      {"peer outside", "ipv4",
       with(V4(), [](auto& f) { f.Cidr = "10.0.0.0/24"; f.PeerIp = "10.0.1.4"; }),
       "ipv4.peerIp is not in cidr 10.0.0.0/24"},
      {"gateway outside", "ipv4",
       with(V4(), [](auto& f) { f.Cidr = "10.0.0.0/29"; f.Gateway = "10.0.0.9"; }),
       "ipv4.gateway is not in cidr 10.0.0.0/29"},
      {"family check before cidr", "ipv4",
       with(V4(), [](auto& f) { f.Cidr = "bad"; f.Gateway = "fd00::1"; }),
       "ipv4.gateway address family differs from virtualIp"},
      {"v6 cidr, myIp outside", "ipv6",
       with(V6(), [](auto& f) { f.Cidr = "fd00::/120"; f.MasterIp = "fd00:1::3"; }),
       "ipv6.myIp is not in cidr fd00::/120"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(validateHaFamily(c.family, c.f)), c.error);
  }
}

TEST(NormalizeHaFamilyTest, RewritesTheFourAddressesOnly) {
  // Every field carries spaces or brackets, yet only the four addresses may change: the CIDR and
  // the interface have to keep their surrounding spaces.
  HaAddressFamily f{true, " [fd00::2] ", "[fd00::3]", "fd00::4 ", "[fd00::1]", " fd00::/64 ", " eth0 "};
  normalizeHaFamily(f);
  EXPECT_EQ(Show(f), Show(HaAddressFamily{true, "fd00::2", "fd00::3", "fd00::4", "fd00::1", " fd00::/64 ",
                                " eth0 "}));
  // Text that is no address is trimmed but keeps its brackets, so a later error message still
  // shows what was typed.
  HaAddressFamily odd{true, " [not-an-ip] ", "", "10.0.0.4", "", "", ""};
  normalizeHaFamily(odd);
  EXPECT_EQ(odd.VirtualIP, "[not-an-ip]");
}

// Fills only the flat fields and leaves both families absent, which is the condition under which
// normalizing builds a family from them.
InstallArgs TopLevel(const std::string& vip, const std::string& me, const std::string& peer) {
  InstallArgs a;
  a.VirtualIP = vip;
  a.masterIp = me;
  a.slaveIp = peer;
  a.Nic = "eth0";
  return a;
}

TEST(NormalizeInstallArgsTest, BuildsTheFamilyFromTheTopLevel) {
  // The leading space in the VIP must be gone both from the family that is built and from the
  // top-level field that is written back.
  InstallArgs a = TopLevel(" 10.0.0.2", "10.0.0.3", "10.0.0.4");
  a.Gateway = "10.0.0.1";
  a.cidr = "10.0.0.0/24";
  ASSERT_TRUE(normalizeInstallArgs(a));
  ASSERT_TRUE(a.IPv4);
  EXPECT_FALSE(a.IPv6);
  EXPECT_EQ(Show(*a.IPv4), Show(HaAddressFamily{true, "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.1",
                                      "10.0.0.0/24", "eth0"}));
  EXPECT_EQ(a.primaryFamily, "IPv4");
  EXPECT_EQ(a.VirtualIP, "10.0.0.2");

  // An IPv6 VIP makes the built family the IPv6 one and leaves IPv4 absent. The brackets go from
  // the VIP and from the peer address, again in the top-level copies too.
  InstallArgs b = TopLevel("[fd00::2]", "fd00::3", "[fd00::4]");
  ASSERT_TRUE(normalizeInstallArgs(b));
  EXPECT_FALSE(b.IPv4);
  ASSERT_TRUE(b.IPv6);
  EXPECT_EQ(b.primaryFamily, "IPv6");
  EXPECT_EQ(b.VirtualIP, "fd00::2");
  EXPECT_EQ(b.slaveIp, "fd00::4");
}

TEST(NormalizeInstallArgsTest, DualStackTopLevelComesFromTheIPv4FamilyAndIsIdempotent) {
  InstallArgs a;
  a.IPv4 = V4();
  a.IPv4->Cidr = "10.0.0.0/24";
  a.IPv6 = V6();
  a.IPv6->VirtualIP = "[fd00::2]";
  // Families exist here, so the top-level fields are outputs. The stale texts must be overwritten,
  // neither read nor reported as bad addresses.
  a.VirtualIP = "stale";
  a.slaveIp = "stale";
  ASSERT_TRUE(normalizeInstallArgs(a));
  EXPECT_EQ(a.primaryFamily, "IPv4");
  EXPECT_EQ(a.VirtualIP, "10.0.0.2");
  EXPECT_EQ(a.masterIp, "10.0.0.3");
  EXPECT_EQ(a.slaveIp, "10.0.0.4");
  EXPECT_EQ(a.Gateway, "10.0.0.1");
  EXPECT_EQ(a.cidr, "10.0.0.0/24");
  EXPECT_EQ(a.Nic, "eth0");
  EXPECT_EQ(a.IPv6->VirtualIP, "fd00::2");

  // The copy is taken after the first run, so the comparison shows that a second run on its own
  // output changes nothing.
  InstallArgs once = a;
  ASSERT_TRUE(normalizeInstallArgs(a));
  EXPECT_EQ(Show(a.IPv4), Show(once.IPv4));
  EXPECT_EQ(Show(a.IPv6), Show(once.IPv6));
  EXPECT_EQ(a.primaryFamily, once.primaryFamily);
  EXPECT_EQ(a.VirtualIP, once.VirtualIP);
  EXPECT_EQ(a.slaveIp, once.slaveIp);
  EXPECT_EQ(a.cidr, once.cidr);
}

TEST(NormalizeInstallArgsTest, PrimaryFamilyNamedByPrimaryFamilyIsKept) {
  InstallArgs a;
  a.IPv4 = V4();
  a.IPv6 = V6();
  // With both families present IPv4 would be the default, so the name given here must win. The
  // top-level gateway then ends up empty, because V6() has none and the IPv4 gateway must not leak
  // in.
  a.primaryFamily = "IPv6";
  ASSERT_TRUE(normalizeInstallArgs(a));
  EXPECT_EQ(a.primaryFamily, "IPv6");
  EXPECT_EQ(a.VirtualIP, "fd00::2");
  EXPECT_EQ(a.Gateway, "");
  // After the first run the top-level fields hold IPv6 values; a second run must still pick IPv6
  // and not fall back to IPv4.
  ASSERT_TRUE(normalizeInstallArgs(a));
  EXPECT_EQ(a.VirtualIP, "fd00::2");
}

TEST(NormalizeInstallArgsTest, Errors) {
  struct Case {
    const char* name;
    InstallArgs args;
    const char* error;
  };
  InstallArgs v6_vip_v4_nodes = TopLevel("fd00::10", "10.0.0.3", "10.0.0.4");
  InstallArgs no_peer = TopLevel("10.0.0.2", "10.0.0.3", "");
  InstallArgs bad_v6 = TopLevel("10.0.0.2", "10.0.0.3", "10.0.0.4");
  bad_v6.IPv6 = V6();
  bad_v6.IPv6->Gateway = "10.0.0.1";
  bad_v6.IPv4 = V4();
  bad_v6.IPv4->Cidr = "10.0.0.0/8";
  // Starts from the record with the broken IPv6 family and breaks IPv4 as well, so the row passes
  // only if IPv4 is validated first.
  InstallArgs bad_v4_first = bad_v6;
  bad_v4_first.IPv4->Cidr = "192.168.0.0/16";
  // An empty VIP has no family of its own; the expected message shows that the record is then
  // treated as ipv4.
  InstallArgs nothing;
  const Case cases[] = {
      {"v6 vip, v4 nodes", v6_vip_v4_nodes, "ipv6.myIp address family differs from virtualIp"},
      {"no peer", no_peer, "ipv4.peerIp must be set"},
      {"ipv6 checked after ipv4", bad_v6, "ipv6.gateway address family differs from virtualIp"},
      {"ipv4 first", bad_v4_first, "ipv4.virtualIp is not in cidr 192.168.0.0/16"},
      {"nothing at all", nothing, "ipv4.virtualIp must be set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Normalizing writes into its argument and the table is const, so each row works on a copy.
    InstallArgs a = c.args;
    EXPECT_EQ(Message(normalizeInstallArgs(a)), c.error);
  }
}

// Sets both a gateway and a data link, so that a row can remove one without tripping the rule that
// wants at least one of them. No family is set: these checks pass on the top-level fields alone.
InstallArgs Complete() {
  InstallArgs a;
  a.Slave = "root:pw@10.0.0.4";
  a.VirtualIP = "10.0.0.2";
  a.Nic = "eth0";
  a.DbRootPass = "rootpw";
  a.timeServer = "ntp";
  a.Gateway = "10.0.0.1";
  a.DataLink = "eth1";
  return a;
}

TEST(CheckMustHaveArgsTest, Table) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the row lambdas capture nothing.
    void (*change)(InstallArgs&);
    const char* ui_mode;
    const char* error;
  } cases[] = {
      {"complete", [](InstallArgs&) {}, "mini", ""},
      {"no slave", [](InstallArgs& a) { a.Slave = ""; }, "", "missing args for -slave"},
      {"no vip", [](InstallArgs& a) { a.VirtualIP = ""; }, "", "missing args for -vip"},
      {"no nic", [](InstallArgs& a) { a.Nic = ""; }, "", "missing args for -nic"},
      {"no db root password", [](InstallArgs& a) { a.DbRootPass = ""; }, "",
       "missing args for -db-root-pw"},
      {"no time server", [](InstallArgs& a) { a.timeServer = ""; }, "",
       "missing args for -time-server"},
      {"fixed order: slave before time server",
       [](InstallArgs& a) { a.timeServer = ""; a.Slave = ""; }, "", "missing args for -slave"},
      {"fixed order: nic before db root password",
       [](InstallArgs& a) { a.DbRootPass = ""; a.Nic = ""; }, "", "missing args for -nic"},
      {"mini needs the data link", [](InstallArgs& a) { a.DataLink = ""; }, "MINI\n",
       "'datalink' must be given"},
      {"other modes do not", [](InstallArgs& a) { a.DataLink = ""; }, "full\n", ""},
      {"gateway or data link", [](InstallArgs& a) { a.DataLink = ""; a.Gateway = ""; }, "",
       "at least one of '-gateway' or '-datalink' should be given"},
      {"data link alone", [](InstallArgs& a) { a.Gateway = ""; }, "mini", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    // The UI mode is read from a command's output. "MINI\n" must count as mini, so case and the
    // trailing newline may not matter.
    runner.On("ui_mode", 0, c.ui_mode);
    ScopedSystem system({&runner, nullptr, nullptr, nullptr});
    InstallArgs a = Complete();
    c.change(a);
    EXPECT_EQ(Message(checkMustHaveArgs(a)), c.error);
  }
}

TEST(CheckMustHaveArgsTest, FailingControlCommandIsNotMini) {
  FakeRunner runner;
  // The text says mini but the command exits with 1, so the output must be ignored. The missing
  // data link is then acceptable, since Complete() still has a gateway.
  runner.On("ui_mode", 1, "mini\n", "broken\n");
  ScopedSystem system({&runner, nullptr, nullptr, nullptr});
  InstallArgs a = Complete();
  a.DataLink = "";
  EXPECT_TRUE(checkMustHaveArgs(a));
}

struct LookupCall {
  std::string address, nic;
};

TEST(CheckCidrTest, ComputesMissingNetworksAndAnnouncesThem) {
  // Declared before the lookup that captures it by reference, so it outlives that lookup.
  std::vector<LookupCall> calls;
  ScopedCidrLookup lookup([&](const std::string& address, const std::string& nic) {
    calls.push_back({address, nic});
    return Result<std::string>(address.find(':') != std::string::npos ? address + "/64"
                                                                      : address + "/24");
  });
  InstallArgs a;
  a.IPv4 = V4();
  a.IPv6 = V6();
  CaptureStdout out;
  ASSERT_TRUE(checkCidr(a));
  EXPECT_EQ(out.text(),
            "No '-cidr' given, calculated CIDR: 10.0.0.3/24\n"
            "No '-cidr' given, calculated CIDR: fd00::3/64\n");
  // Stops the test here if a call is missing, before calls[0] and calls[1] are indexed.
  ASSERT_EQ(calls.size(), 2u);
  // The node's own address is looked up, not the VIP 10.0.0.2.
  EXPECT_EQ(calls[0].address, "10.0.0.3");
  EXPECT_EQ(calls[0].nic, "eth0");
  EXPECT_EQ(calls[1].address, "fd00::3");
  EXPECT_EQ(a.IPv4->Cidr, "10.0.0.3/24");
  EXPECT_EQ(a.IPv6->Cidr, "fd00::3/64");
  EXPECT_EQ(a.cidr, "10.0.0.3/24");
}

TEST(CheckCidrTest, GivenNetworksAreCheckedNotLookedUp) {
  int lookups = 0;
  ScopedCidrLookup lookup([&](const std::string&, const std::string&) {
    ++lookups;
    // The value is no CIDR at all, so a lookup made by mistake would show in the stored field as
    // well as in the counter.
    return Result<std::string>("x");
  });
  InstallArgs a;
  a.IPv6 = V6();
  a.IPv6->Cidr = "fd00::/64";
  // With no IPv4 family the top-level CIDR must come from IPv6 and replace this leftover.
  a.cidr = "stale";
  CaptureStdout out;
  ASSERT_TRUE(checkCidr(a));
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(a.cidr, "fd00::/64");
}

TEST(CheckCidrTest, Errors) {
  // This lookup fails on every call, so a row that sets no CIDR ends with its message, while the
  // rows that give one must never reach it.
  ScopedCidrLookup lookup([](const std::string& address, const std::string& nic) {
    return Result<std::string>(tl::unexpected(Error("ip '" + address + "' not found on device: " + nic)));
  });
  struct Case {
    const char* name;
    void (*change)(InstallArgs&);
    const char* error;
  } cases[] = {
      {"bad vip", [](InstallArgs& a) { a.IPv4->VirtualIP = "10.0.0"; },
       "Invalid virtual IP address: 10.0.0"},
      {"gateway outside", [](InstallArgs& a) { a.IPv4->Cidr = "10.0.0.0/29"; a.IPv4->Gateway = "10.0.0.9"; },
       "IP 10.0.0.9 not in network 10.0.0.0/29"},
      {"node outside", [](InstallArgs& a) { a.IPv4->Cidr = "10.1.0.0/16"; },
       "IP 10.0.0.3 not in network 10.1.0.0/16"},
      {"bad cidr", [](InstallArgs& a) { a.IPv4->Cidr = "10.1.0.0"; },
       "invalid CIDR address: 10.1.0.0"},
      {"lookup fails", [](InstallArgs&) {}, "ip '10.0.0.3' not found on device: eth0"},
      {"ipv6 second", [](InstallArgs& a) { a.IPv4->Cidr = "10.0.0.0/24"; a.IPv6 = V6(); a.IPv6->VirtualIP = "zz"; },
       "Invalid virtual IP address: zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallArgs a;
    a.IPv4 = V4();
    c.change(a);
    CaptureStdout out;
    EXPECT_EQ(Message(checkCidr(a)), c.error);
  }
}

}  // namespace
}  // namespace nvx
