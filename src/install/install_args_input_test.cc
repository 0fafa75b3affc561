/*
 * Exercises the decoders, the encoder, the interface check and the mapping onto InstallArgs. One
 * dual-stack sample is decoded both ways and later carried through to built arguments, while the
 * tables pair inputs with error texts, an empty text meaning success. The build tests other than
 * the dual-stack one start from SingleStack and change a few fields, so a changed value there
 * shifts their expectations. Some of them begin with a filled target, to pin down which fields a
 * build replaces and which it leaves alone.
 */
#include "install/install_args_input.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nvx {
namespace {

// A family as text, for comparisons with a readable failure.
std::string Show(const std::optional<HaAddressFamily>& f) {
  if (!f) return "absent";
  // Doubled braces print as single ones. The values follow the order in which HaAddressFamily is
  // initialized below, with the gateway after the peer, unlike VisibleHaAddressFamily, where it
  // comes second.
  return fmt::format("{{enabled={} vip={} me={} peer={} gw={} cidr={} nic={}}}", f->Enabled,
                     f->VirtualIP, f->MasterIp, f->PeerIp, f->Gateway, f->Cidr, f->Nic);
}

using ::testing::HasSubstr;

// Success gives an empty text, so a single comparison in the tables covers both outcomes.
std::string Message(const Status& s) { return s ? "" : s.error().message(); }

// The two data links differ, eth1 against eth2, so a test can tell which one was taken. Port 2222
// likewise cannot be mistaken for the default.
const char kDualStack[] = R"({
  "gateway": "172.20.0.1",
  "datalink": "eth1",
  "virtualIp": "172.20.0.2",
  "myIp": "172.20.0.3",
  "peerIp": "172.20.0.4",
  "peerSshUser": "root",
  "peerSshPass": "secret",
  "peerSshPort": 2222,
  "dbRootPass": "rootpw",
  "interface": "br_eth0",
  "timeServer": "172.20.0.3,172.20.0.9",
  "ipv4": {
    "enabled": true,
    "gateway": "172.20.0.1",
    "virtualIp": "172.20.0.2",
    "myIp": "172.20.0.3",
    "peerIp": "172.20.0.4",
    "cidr": "172.20.0.0/24"
  },
  "ipv6": {
    "enabled": true,
    "gateway": "",
    "virtualIp": "fd00:1::2",
    "myIp": "fd00:1::3",
    "peerIp": "fd00:1::4",
    "cidr": "fd00:1::/64"
  },
  "dbReplication": {
    "datalink": "eth2"
  }
})";

// The sample has neither peerSyncIp nor peerSshHost; the encoder's round trip below covers those
// two.
TEST(DecodeVisibleInstallArgsTest, DecodesEveryKey) {
  VisibleInstallArgs v;
  ASSERT_TRUE(decodeVisibleInstallArgs(kDualStack, v));
  EXPECT_EQ(v.Gateway, "172.20.0.1");
  EXPECT_EQ(v.DataLink, "eth1");
  EXPECT_EQ(v.VirtualIP, "172.20.0.2");
  EXPECT_EQ(v.MyIp, "172.20.0.3");
  EXPECT_EQ(v.PeerIp, "172.20.0.4");
  EXPECT_EQ(v.PeerSshUser, "root");
  EXPECT_EQ(v.PeerSshPass, "secret");
  EXPECT_EQ(v.PeerSshPort, 2222);
  EXPECT_EQ(v.DbRootPass, "rootpw");
  EXPECT_EQ(v.Interface, "br_eth0");
  EXPECT_EQ(v.TimeServer, "172.20.0.3,172.20.0.9");
  ASSERT_TRUE(v.IPv4);
  EXPECT_TRUE(v.IPv4->Enabled);
  EXPECT_EQ(v.IPv4->Cidr, "172.20.0.0/24");
  ASSERT_TRUE(v.IPv6);
  EXPECT_EQ(v.IPv6->VirtualIP, "fd00:1::2");
  EXPECT_EQ(v.IPv6->MyIp, "fd00:1::3");
  EXPECT_EQ(v.IPv6->PeerIp, "fd00:1::4");
  ASSERT_TRUE(v.DBReplication);
  EXPECT_EQ(v.DBReplication->DataLink, "eth2");

  // Comparing with the defaulted operator== covers the whole object, so fields without an
  // expectation of their own, such as the ipv4 gateway, must agree between the decoders too.
  VisibleInstallArgs lenient;
  ASSERT_TRUE(decodeVisibleInstallArgsLenient(kDualStack, lenient));
  EXPECT_EQ(lenient, v);
}

TEST(DecodeVisibleInstallArgsTest, KeysMatchIgnoringCaseAndNullsLeaveValues) {
  VisibleInstallArgs v;
  // Values set beforehand show the two effects of null: the plain field keeps `kept`, while the
  // section, present before the call, becomes absent.
  v.Gateway = "kept";
  v.IPv4 = VisibleHaAddressFamily{};
  // VIRTUALIP and peersshport differ from the table's keys in case alone. The strict decoder
  // refuses unknown keys, so success here shows that they were matched.
  ASSERT_TRUE(decodeVisibleInstallArgs(
      R"({"VIRTUALIP": "10.0.0.2", "gateway": null, "ipv4": null, "peersshport": 22})", v));
  EXPECT_EQ(v.VirtualIP, "10.0.0.2");
  EXPECT_EQ(v.Gateway, "kept");
  EXPECT_FALSE(v.IPv4);
  EXPECT_EQ(v.PeerSshPort, 22);
}

// One input goes through both decoders. The errors are matched as substrings, so a row can give
// just `syntax error` and leave out the position and detail that the parser adds.
struct DecodeCase {
  const char* name;
  const char* input;
  const char* strict_error;   // "" for success
  const char* lenient_error;  // "" for success
};

TEST(DecodeVisibleInstallArgsTest, StrictAndLenientTable) {
  // `{} 5` and `{} }` separate the two kinds of trailing input: the strict decoder parses the rest
  // again and finds a value in the first and a syntax error in the second, while the lenient one
  // reports a syntax error for both. The port rows show that neither `"22"` nor 22.5 is converted
  // to an int.
  const DecodeCase cases[] = {
      {"plain", R"({"virtualIp": "10.0.0.2"})", "", ""},
      {"trailing blanks", "{\"virtualIp\": \"10.0.0.2\"}\n  \t\r\n", "", ""},
      {"unknown key", R"({"virtualIp": "10.0.0.2", "bogus": 1})", "json: unknown field \"bogus\"",
       ""},
      {"unknown key in a section", R"({"ipv4": {"enabled": true, "nic": "eth0"}})",
       "json: unknown field \"nic\"", ""},
      {"unknown key in dbReplication", R"({"dbReplication": {"datalink": "x", "y": 1}})",
       "json: unknown field \"y\"", ""},
      {"second object", "{\"virtualIp\": \"10.0.0.2\"}\n{\"virtualIp\": \"10.0.0.3\"}",
       "multiple JSON values are not supported", "syntax error"},
      {"second value a number", "{} 5", "multiple JSON values are not supported",
       "syntax error"},
      {"garbage after", "{} }", "syntax error", "syntax error"},
      {"empty input", "", "syntax error", "syntax error"},
      {"broken object", R"({"virtualIp": )", "syntax error",
       "syntax error"},
      {"array", "[1, 2]", "json: cannot unmarshal array into the install arguments",
       "json: cannot unmarshal array into the install arguments"},
      {"port as text", R"({"peerSshPort": "22"})",
       "json: cannot unmarshal string into field peerSshPort of type int",
       "json: cannot unmarshal string into field peerSshPort of type int"},
      {"port fractional", R"({"peerSshPort": 22.5})",
       "json: cannot unmarshal number 22.5 into field peerSshPort of type int",
       "json: cannot unmarshal number 22.5 into field peerSshPort of type int"},
      {"enabled as text", R"({"ipv6": {"enabled": "yes"}})",
       "json: cannot unmarshal string into field ipv6.enabled of type bool",
       "json: cannot unmarshal string into field ipv6.enabled of type bool"},
      {"section as text", R"({"ipv4": "on"})",
       "json: cannot unmarshal string into field ipv4 of type object",
       "json: cannot unmarshal string into field ipv4 of type object"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Two fresh targets per row, so nothing carries over between the decoders or from an earlier
    // row.
    VisibleInstallArgs strict, lenient;
    Status s = decodeVisibleInstallArgs(c.input, strict);
    Status l = decodeVisibleInstallArgsLenient(c.input, lenient);
    if (*c.strict_error == '\0') {
      EXPECT_TRUE(s) << Message(s);
    } else {
      // An ASSERT, because the next line reads the error, which exists just on failure. It leaves
      // the test function, so the remaining rows do not run after a wrong success.
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), HasSubstr(c.strict_error));
    }
    if (*c.lenient_error == '\0') {
      EXPECT_TRUE(l) << Message(l);
    } else {
      ASSERT_FALSE(l);
      EXPECT_THAT(l.error().message(), HasSubstr(c.lenient_error));
    }
  }
}

TEST(DecodeVisibleInstallArgsTest, LenientIgnoresUnknownKeysButKeepsTheKnownOnes) {
  VisibleInstallArgs v;
  // The unknown keys sit at both depths, and one holds a nested object, so skipping has to cope
  // with a whole subtree and still reach the ipv4 section after it.
  ASSERT_TRUE(decodeVisibleInstallArgsLenient(
      R"({"virtualIp": "10.0.0.2", "extra": {"deep": [1, 2]}, "ipv4": {"enabled": true, "x": 1}})",
      v));
  EXPECT_EQ(v.VirtualIP, "10.0.0.2");
  ASSERT_TRUE(v.IPv4);
  EXPECT_TRUE(v.IPv4->Enabled);
}

TEST(EncodeVisibleInstallArgsTest, OmitsEmptyOptionalKeysAndKeepsTheOrder) {
  // DataLink is left empty and is still expected as an empty string, whereas the empty peerSyncIp
  // and peerSshHost and the absent sections must not show up.
  VisibleInstallArgs v;
  v.Gateway = "172.20.0.1";
  v.VirtualIP = "172.20.0.2";
  v.MyIp = "172.20.0.3";
  v.PeerIp = "172.20.0.4";
  v.PeerSshUser = "root";
  v.PeerSshPass = "pw";
  v.PeerSshPort = 22;
  // The angle brackets are expected as Unicode escapes in the text; the round trip at the end
  // turns them back into plain characters.
  v.DbRootPass = "db<pw>";
  v.Interface = "br_eth0";
  v.TimeServer = "172.20.0.3";
  EXPECT_EQ(encodeVisibleInstallArgs(v), R"({
  "gateway": "172.20.0.1",
  "datalink": "",
  "virtualIp": "172.20.0.2",
  "myIp": "172.20.0.3",
  "peerIp": "172.20.0.4",
  "peerSshUser": "root",
  "peerSshPass": "pw",
  "peerSshPort": 22,
  "dbRootPass": "db\u003cpw\u003e",
  "interface": "br_eth0",
  "timeServer": "172.20.0.3"
})");

  v.PeerSyncIp = "10.1.0.4";
  v.PeerSshHost = "peer.example";
  // An enabled section with its own interface is refused by buildInstallArgs, yet it can be
  // encoded and decoded, because neither step applies that rule.
  v.IPv6 = VisibleHaAddressFamily{true, "", "fd00::2", "fd00::3", "fd00::4", "", "eth9"};
  v.DBReplication = VisibleDBReplication{"eth1"};
  std::string text = encodeVisibleInstallArgs(v);
  // The match spans the neighbouring keys, so it checks where the two optional ones are placed,
  // not just that they exist.
  EXPECT_THAT(text, HasSubstr(R"(  "peerIp": "172.20.0.4",
  "peerSyncIp": "10.1.0.4",
  "peerSshHost": "peer.example",
  "peerSshUser": "root",)"));
  // Running on to the final brace, this also pins dbReplication as the last key.
  EXPECT_THAT(text, HasSubstr(R"(  "timeServer": "172.20.0.3",
  "ipv6": {
    "enabled": true,
    "gateway": "",
    "virtualIp": "fd00::2",
    "myIp": "fd00::3",
    "peerIp": "fd00::4",
    "cidr": "",
    "interface": "eth9"
  },
  "dbReplication": {
    "datalink": "eth1"
  }
})"));
  // An absent section must leave no key at all, not one with a null value.
  EXPECT_EQ(text.find("\"ipv4\""), std::string::npos);

  // What is written reads back the same.
  VisibleInstallArgs back;
  // The strict decoder makes the round trip tell more: a key that the encoder writes and the
  // decode table lacks would fail as unknown.
  ASSERT_TRUE(decodeVisibleInstallArgs(text, back));
  EXPECT_EQ(back, v);
}

TEST(ValidateVisibleFamilyInterfaceTest, Table) {
  // Initialized in the order enabled, gateway, virtualIp, myIp, peerIp, cidr, interface; the first
  // empty string is thus the gateway.
  VisibleHaAddressFamily enabled{true, "", "10.0.0.2", "10.0.0.3", "10.0.0.4", "", ""};
  VisibleHaAddressFamily own_nic = enabled;
  own_nic.Interface = "eth0";
  // Copied from own_nic, so it names eth0 and still passes, even without a top-level interface:
  // the check ends at the disabled flag.
  VisibleHaAddressFamily disabled = own_nic;
  disabled.Enabled = false;
  struct Case {
    const char* name;
    const char* section;
    std::optional<VisibleHaAddressFamily> family;
    const char* top;
    const char* error;
  } cases[] = {
      {"absent", "ipv4", std::nullopt, "", ""},
      {"disabled with its own interface", "ipv6", disabled, "", ""},
      {"enabled", "ipv4", enabled, "eth0", ""},
      {"no top-level interface", "ipv6", enabled, "",
       "interface must be set when ipv6 is enabled"},
      {"own interface equal to the top-level one", "ipv4", own_nic, "eth0",
       "ipv4.interface is not supported; configure top-level interface only"},
      {"own interface", "ipv6", own_nic, "eth1",
       "ipv6.interface is not supported; configure top-level interface only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared in full rather than as a substring, since these messages contain no parser text.
    EXPECT_EQ(Message(validateVisibleFamilyInterface(c.section, c.family, c.top)), c.error);
  }
}

// The base input for the build tests. PeerSshPort stays 0 to reach the default port, the password
// holds a colon and an at sign to show that the login takes it unchanged, and no section is set,
// so the family has to come from the top level.
VisibleInstallArgs SingleStack() {
  VisibleInstallArgs v;
  v.Gateway = "10.0.0.1";
  v.DataLink = "eth1";
  v.VirtualIP = "10.0.0.2";
  v.MyIp = "10.0.0.3";
  v.PeerIp = "10.0.0.4";
  v.PeerSshUser = "admin";
  v.PeerSshPass = "p:w@x";
  v.DbRootPass = "rootpw";
  v.Interface = "eth0";
  v.TimeServer = "ntp1,ntp2";
  return v;
}

TEST(BuildInstallArgsTest, SingleFamilyFromTheTopLevel) {
  InstallArgs a;
  ASSERT_TRUE(buildInstallArgs(SingleStack(), a));
  EXPECT_EQ(a.Gateway, "10.0.0.1");
  EXPECT_EQ(a.DataLink, "eth1");
  EXPECT_EQ(a.VirtualIP, "10.0.0.2");
  EXPECT_EQ(a.masterIp, "10.0.0.3");
  EXPECT_EQ(a.slaveIp, "");  // normalizeInstallArgs fills it
  EXPECT_EQ(a.DbRootPass, "rootpw");
  EXPECT_EQ(a.Nic, "eth0");
  EXPECT_EQ(a.timeServer, "ntp1,ntp2");
  EXPECT_EQ(a.slavePort, 22);
  ASSERT_TRUE(a.IPv4);
  EXPECT_FALSE(a.IPv6);
  EXPECT_TRUE(a.IPv4->Enabled);
  EXPECT_EQ(a.IPv4->VirtualIP, "10.0.0.2");
  EXPECT_EQ(a.IPv4->MasterIp, "10.0.0.3");
  EXPECT_EQ(a.IPv4->PeerIp, "10.0.0.4");
  EXPECT_EQ(a.IPv4->Gateway, "10.0.0.1");
  // The top-level form has no cidr key to take a network from.
  EXPECT_EQ(a.IPv4->Cidr, "");
  EXPECT_EQ(a.IPv4->Nic, "eth0");
  // PeerSshHost is empty, so the host is the peer of the IPv4 family just built, and port 0 has
  // become 22.
  EXPECT_EQ(a.Slave, "admin:p:w@x@10.0.0.4:22");
}

TEST(BuildInstallArgsTest, SingleIPv6FamilyLeavesTheOtherFieldAlone) {
  VisibleInstallArgs v = SingleStack();
  v.VirtualIP = "fd00::2";
  v.MyIp = "fd00::3";
  v.PeerIp = "fd00::4";
  v.Gateway = "";
  v.PeerSshPort = 2222;
  InstallArgs a;
  // Stands for a family left from earlier values, on top of which a description is applied.
  a.IPv4 = HaAddressFamily{true, "10.9.9.2", "10.9.9.3", "10.9.9.4", "", "", "eth0"};
  ASSERT_TRUE(buildInstallArgs(v, a));
  ASSERT_TRUE(a.IPv6);
  EXPECT_EQ(a.IPv6->VirtualIP, "fd00::2");
  ASSERT_TRUE(a.IPv4);  // untouched
  EXPECT_EQ(a.IPv4->VirtualIP, "10.9.9.2");
  EXPECT_EQ(a.slavePort, 2222);
  // The IPv4 family, present, gives the host.
  EXPECT_EQ(a.Slave, "admin:p:w@x@10.9.9.4:2222");

  // With nothing in the target beforehand, the IPv6 family is the one present. Its peer becomes
  // the host and gets brackets, which keep its colons apart from the port's.
  InstallArgs fresh;
  ASSERT_TRUE(buildInstallArgs(v, fresh));
  EXPECT_FALSE(fresh.IPv4);
  EXPECT_EQ(fresh.Slave, "admin:p:w@x@[fd00::4]:2222");
}

TEST(BuildInstallArgsTest, NoVipAndNoSectionBuildsNoFamily) {
  VisibleInstallArgs v = SingleStack();
  v.VirtualIP = "";
  // Without a family there is no peer address to fall back on, so the login depends on this
  // explicit host.
  v.PeerSshHost = "peer.example";
  v.PeerSshPass = "";
  InstallArgs a;
  ASSERT_TRUE(buildInstallArgs(v, a));
  EXPECT_FALSE(a.IPv4);
  EXPECT_FALSE(a.IPv6);
  // An empty password keeps its colon, so the user still ends at the same separator.
  EXPECT_EQ(a.Slave, "admin:@peer.example:22");
}

TEST(BuildInstallArgsTest, SectionsReplaceTheFamiliesAndADisabledOneIsDropped) {
  VisibleInstallArgs v = SingleStack();
  v.IPv4 = VisibleHaAddressFamily{true, "172.20.0.1", "172.20.0.2", "172.20.0.3", "172.20.0.4",
                                  "172.20.0.0/24", ""};
  v.IPv6 = VisibleHaAddressFamily{false, "", "fd00::2", "fd00::3", "fd00::4", "", "eth7"};
  InstallArgs a;
  // Unlike in the single-family form, this earlier family must go: a given ipv4 section causes
  // both fields to be reassigned.
  a.IPv6 = HaAddressFamily{true, "fd00::9", "fd00::8", "fd00::7", "", "", "eth0"};
  ASSERT_TRUE(buildInstallArgs(v, a));
  ASSERT_TRUE(a.IPv4);
  EXPECT_FALSE(a.IPv6);  // disabled: dropped, its values (even its interface) ignored
  EXPECT_EQ(Show(*a.IPv4), Show(HaAddressFamily{true, "172.20.0.2", "172.20.0.3", "172.20.0.4",
                                      "172.20.0.1", "172.20.0.0/24", "eth0"}));
  // The top-level single-family values are still copied.
  EXPECT_EQ(a.VirtualIP, "10.0.0.2");
  EXPECT_EQ(a.Slave, "admin:p:w@x@172.20.0.4:22");
}

TEST(BuildInstallArgsTest, DualStackFromTheSampleFile) {
  VisibleInstallArgs v;
  ASSERT_TRUE(decodeVisibleInstallArgs(kDualStack, v));
  InstallArgs a;
  ASSERT_TRUE(buildInstallArgs(v, a));
  ASSERT_TRUE(a.IPv4);
  ASSERT_TRUE(a.IPv6);
  EXPECT_EQ(a.IPv6->Nic, "br_eth0");
  EXPECT_EQ(a.IPv6->MasterIp, "fd00:1::3");
  EXPECT_EQ(a.DataLink, "eth2");  // dbReplication wins
  EXPECT_EQ(a.slavePort, 2222);
  // With both families present, the IPv4 one supplies the host.
  EXPECT_EQ(a.Slave, "root:secret@172.20.0.4:2222");
}

TEST(BuildInstallArgsTest, DbReplicationReplacesTheDataLinkEvenWhenEmpty) {
  VisibleInstallArgs v = SingleStack();
  // A section that is present but holds an empty link still overwrites the top-level eth1;
  // presence alone counts.
  v.DBReplication = VisibleDBReplication{};
  InstallArgs a;
  ASSERT_TRUE(buildInstallArgs(v, a));
  EXPECT_EQ(a.DataLink, "");
}

TEST(BuildInstallArgsTest, InterfaceRulesComeFirst) {
  struct Case {
    const char* name;
    std::optional<VisibleHaAddressFamily> v4, v6;
    const char* top;
    const char* error;
  };
  VisibleHaAddressFamily on{true, "", "10.0.0.2", "10.0.0.3", "10.0.0.4", "", ""};
  VisibleHaAddressFamily on6{true, "", "fd00::2", "fd00::3", "fd00::4", "", ""};
  VisibleHaAddressFamily own6 = on6;
  own6.Interface = "eth0";
  // In the second row the absent ipv4 section passes and the message names ipv6. In the third,
  // ipv4 passes and ipv6 is refused for naming eth0, although that equals the top-level interface.
  const Case cases[] = {
      {"fine", on, on6, "eth0", ""},
      {"no interface", std::nullopt, on6, "", "interface must be set when ipv6 is enabled"},
      {"own interface, same as top", on, own6, "eth0",
       "ipv6.interface is not supported; configure top-level interface only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisibleInstallArgs v = SingleStack();
    v.Interface = c.top;
    v.IPv4 = c.v4;
    v.IPv6 = c.v6;
    InstallArgs a;
    // A marker: the input carries `rootpw`, so finding `before` after a refusal shows that step 2
    // was not reached.
    a.DbRootPass = "before";
    Status s = buildInstallArgs(v, a);
    EXPECT_EQ(Message(s), c.error);
    if (!s) {
      EXPECT_EQ(a.DbRootPass, "before");  // nothing filled
    }
  }
}

}  // namespace
}  // namespace nvx
