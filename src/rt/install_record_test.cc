/*
 * Checks how the install record is read, decoded, normalised and written. The fixture tests run
 * with a file system rooted in a temporary directory and a fake command runner, so both the files
 * and the command lines of a write can be examined. The decode tests touch no files and hand their
 * texts straight to DecodeInstallRecord. Many expectations spell out whole texts or messages, so a
 * change of key order, layout or wording in the JSON code shows up here.
 */
#include "rt/install_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.h"
#include "fixtures/fake_runner.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"
#include "fixtures/keepalived_conf.h"

namespace nvx {
namespace {

using testing::FakeRunner;
using testing::RootedFileSystem;

// A dual-stack record as installation writes it.
const char kRecord[] = R"({
  "nodeip": "172.20.0.3",
  "peerip": "172.20.0.4",
  "peerport": 2222,
  "dbvip": "172.20.0.2",
  "nic": "br_eth0",
  "gw": "172.20.0.1",
  "datalink": "eth1",
  "ipv4": {
    "enabled": true,
    "virtualIp": "172.20.0.2",
    "nodeIp": "172.20.0.3",
    "peerIp": "172.20.0.4",
    "gateway": "172.20.0.1",
    "cidr": "172.20.0.0/24"
  },
  "ipv6": {
    "enabled": true,
    "virtualIp": "fd00:1::2",
    "nodeIp": "fd00:1::3",
    "peerIp": "fd00:1::4",
    "cidr": "fd00:1::/64",
    "nic": "br_eth0"
  },
  "vrid": 51,
  "dbnetwork": "172.20.0.0/24",
  "repo": "nimvex-local",
  "execUser": "root",
  "version": 3,
  "checkInterval": "2",
  "checkTimeout": "11",
  "checkRetries": "4",
  "baseInterval": "31",
  "maxInterval": "121",
  "flushBinLogInterval": "3600"
})";

// The order of the members matters: fs_ is built from dir_'s path, and system_ comes last so that
// it is destroyed first, before the runner and the file system it points to.
class InstallRecordTest : public ::testing::Test {
 protected:
  // A write ends in a mv command given to the runner. Tying the runner to fs_ is what lets the
  // tests find the moved file there afterwards.
  InstallRecordTest() { ServeFileCommands(runner_, fs_); }

  testing::TempDir dir_;
  RootedFileSystem fs_{dir_.path()};
  FakeRunner runner_;
  ScopedSystem system_{{&runner_, &fs_, nullptr, nullptr}};
};

// kRecord lacks the ipv4 nic and the ipv6 gateway, so the round trip also shows that keys left out
// on reading stay out on writing.
TEST_F(InstallRecordTest, ReadsAndWritesTheSameText) {
  fs_.Put(paths::kInstallRecord, kRecord);
  Result<InstallRecord> r = GetInstallRecord(paths::kInstallRecord);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->PeerPort, 2222);
  EXPECT_EQ(r->Vrid, 51);
  EXPECT_EQ(r->GetInitialPriority(), 0);
  EXPECT_EQ(r->Version, 3);
  ASSERT_TRUE(r->IPv6);
  EXPECT_EQ(r->IPv6->Gateway, "");
  EXPECT_EQ(r->IPv6->Nic, "br_eth0");
  // With a router id, keepalived.conf is not consulted.
  EXPECT_TRUE(runner_.command_lines().empty());

  ASSERT_TRUE(r->Persist("/etc/pavra2.conf.new"));
  // Compared byte for byte, so kRecord must keep ToJson's key order, its indentation of two blanks
  // and its lack of a final line end.
  EXPECT_EQ(fs_.Get("/etc/pavra2.conf.new"), std::string(kRecord));
  // Looks at the real file behind the rooted path; the mask drops the file type bits and leaves
  // the permissions.
  EXPECT_EQ(RealFileSystem().Stat(fs_.HostPath("/etc/pavra2.conf.new"))->mode & 0777, 0640u);
  // Written through a temporary file moved into place under sudo.
  ASSERT_EQ(runner_.command_lines().size(), 1u);
  // With position 0, rfind can match at the start only, which makes this a prefix test. The rest
  // of the temporary name is left open.
  EXPECT_EQ(runner_.command_lines()[0].rfind("sudo bash -c mv -f -- '/tmp/tmpFile", 0), 0u);
}

TEST_F(InstallRecordTest, LeavesOutEmptyOptionalKeys) {
  InstallRecord r;
  r.NodeIp = "10.0.0.1";
  r.PeerPort = 22;
  // A section that is present but empty is still written, with its flag and three addresses; its
  // empty gateway, cidr and nic are not.
  r.IPv4 = HaAddressFamilyRecord{false, "", "", "", "", "", ""};
  // Set so that the exact comparison below would fail if the priority ever reached the text.
  r.SetInitialPriority(99);
  EXPECT_EQ(r.ToJson(), R"({
  "nodeip": "10.0.0.1",
  "peerip": "",
  "peerport": 22,
  "dbvip": "",
  "nic": "",
  "gw": "",
  "datalink": "",
  "ipv4": {
    "enabled": false,
    "virtualIp": "",
    "nodeIp": "",
    "peerIp": ""
  },
  "vrid": 0,
  "execUser": "",
  "version": 0,
  "checkInterval": "",
  "checkTimeout": "",
  "checkRetries": "",
  "baseInterval": "",
  "maxInterval": "",
  "flushBinLogInterval": ""
})");
}

TEST_F(InstallRecordTest, MissingPeerPortReadsAs22) {
  Result<InstallRecord> r = DecodeInstallRecord(R"({"nodeip": "a", "vrid": 1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PeerPort, 22);
  // A null is skipped by the decoder, so the 22 set beforehand remains, just as when the key is
  // missing.
  r = DecodeInstallRecord(R"({"peerport": null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PeerPort, 22);
}

TEST_F(InstallRecordTest, AddressesAreStoredBare) {
  // Mixes blanks, brackets and both together, at the top level and inside a section, with blanks
  // around the network and the interface name as a counter-check.
  fs_.Put(paths::kInstallRecord, R"({
    "nodeip": " 172.20.0.3 ", "peerip": "[fd00:1::4]", "dbvip": " [fd00:1::2] ",
    "gw": "[not-an-ip]", "vrid": 7, "dbnetwork": " 172.20.0.0/24 ",
    "ipv6": {"enabled": true, "virtualIp": "[fd00:1::2]", "nodeIp": " fd00:1::3",
             "peerIp": "[FD00:1::4]", "gateway": "[fd00:1::1] ", "nic": " eth0 "}
  })");
  Result<InstallRecord> r = GetInstallRecord(paths::kInstallRecord);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->NodeIp, "172.20.0.3");
  EXPECT_EQ(r->PeerIp, "fd00:1::4");
  EXPECT_EQ(r->VirtualIP, "fd00:1::2");
  // Brackets come off only around an address; other text keeps them.
  EXPECT_EQ(r->Gateway, "[not-an-ip]");
  EXPECT_EQ(r->Cidr, " 172.20.0.0/24 ");  // networks and names are left alone
  EXPECT_EQ(r->IPv6->VirtualIP, "fd00:1::2");
  EXPECT_EQ(r->IPv6->NodeIp, "fd00:1::3");
  EXPECT_EQ(r->IPv6->PeerIp, "FD00:1::4");  // written form kept
  EXPECT_EQ(r->IPv6->Gateway, "fd00:1::1");
  EXPECT_EQ(r->IPv6->Nic, " eth0 ");

  // Persist normalises whatever the caller put in.
  r->PeerIp = " [fd00:1::5] ";
  ASSERT_TRUE(r->Persist(paths::kInstallRecord));
  std::string text = *fs_.Get(paths::kInstallRecord);
  EXPECT_NE(text.find("\"peerip\": \"fd00:1::5\","), std::string::npos) << text;
}

TEST_F(InstallRecordTest, RecordWithoutRouterIdTakesItFromKeepalived) {
  // Both files are needed for the keepalived facts here; with neither in place the next test gets
  // "HA environment not deployed".
  fs_.Put(paths::kInstalledTool, "");
  fs_.Put(paths::kKeepalivedConf, testing::KeepalivedConf("99"));
  for (const char* vrid : {"", R"(, "vrid": 0)", R"(, "vrid": -3)"}) {
    fs_.Put(paths::kInstallRecord, std::string(R"({"nodeip": "172.20.0.3")") + vrid + "}");
    Result<InstallRecord> r = GetInstallRecord(paths::kInstallRecord);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Vrid, 51) << vrid;
    EXPECT_EQ(r->GetInitialPriority(), 99) << vrid;
  }
  // The installed tool is not asked for anything: it would read this very
  // record again.
  for (const std::string& line : runner_.command_lines()) {
    EXPECT_EQ(line.find("show-config"), std::string::npos) << line;
  }
}

TEST_F(InstallRecordTest, RecordWithoutRouterIdFailsWhereKeepalivedFactsDo) {
  fs_.Put(paths::kInstallRecord, R"({"nodeip": "172.20.0.3"})");
  Result<InstallRecord> r = GetInstallRecord(paths::kInstallRecord);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HA environment not deployed");

  fs_.Put(paths::kInstalledTool, "");
  // An instance without addresses fails the whole read, although the record wants just the router
  // id and the priority from it.
  fs_.Put(paths::kKeepalivedConf, "vrrp_instance nimvex {\n}\n");
  r = GetInstallRecord(paths::kInstallRecord);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "find vip: 'virtual_ipaddress' not found");
}

TEST_F(InstallRecordTest, ReadErrorsComeBackUnchanged) {
  Result<InstallRecord> r = GetInstallRecord(paths::kInstallRecord);
  ASSERT_FALSE(r);
  // The message names the path the caller asked for, not the place under the temporary directory.
  EXPECT_EQ(r.error().message(), "open /etc/pavra2.conf: No such file or directory");
  EXPECT_TRUE(r.error().Is("not-found"));
}

TEST_F(InstallRecordTest, KeysMatchIgnoringCaseWhenNoExactKeyExists) {
  Result<InstallRecord> r =
      DecodeInstallRecord(R"({"NodeIP": "a", "EXECUSER": "b", "IPV4": {"Enabled": true}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->NodeIp, "a");
  EXPECT_EQ(r->ExecUser, "b");
  // Case is ignored at both levels: IPV4 finds the section and Enabled finds the flag inside it.
  ASSERT_TRUE(r->IPv4);
  EXPECT_TRUE(r->IPv4->Enabled);
}

// Hostile texts: every one must give an error or a record, never a crash.
TEST(InstallRecordDecodeTest, EveryTruncationOfARecordIsRejected) {
  std::string text = kRecord;
  ASSERT_TRUE(DecodeInstallRecord(text));
  // Runs from the empty text to the one that lacks nothing but the closing brace. The outer object
  // is never complete, so each prefix fails before any field is decoded.
  for (size_t n = 0; n < text.size(); ++n) {
    Result<InstallRecord> r = DecodeInstallRecord(std::string_view(text).substr(0, n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u) << r.error().message();
  }
}

TEST(InstallRecordDecodeTest, RejectsWrongShapesWithClearErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The vrid values lie one above and one below the range of a 32-bit int. The version value is 2
  // to the power of 64, too large for an unsigned 64-bit integer, so the parser holds it as a
  // floating-point number and the message shows it in that form.
  const Case cases[] = {
      {R"({"peerport": "22"})", "json: cannot unmarshal string into field peerport of type int"},
      {R"({"peerport": 22.0})", "json: cannot unmarshal number 22.0 into field peerport of type int"},
      {R"({"peerport": 1.5})", "json: cannot unmarshal number 1.5 into field peerport of type int"},
      {R"({"vrid": 2147483648})",
       "json: cannot unmarshal number 2147483648 into field vrid of type int"},
      {R"({"vrid": -2147483649})",
       "json: cannot unmarshal number -2147483649 into field vrid of type int"},
      {R"({"version": 18446744073709551616})",
       "json: cannot unmarshal number 1.8446744073709552e+19 into field version of type int"},
      {R"({"nodeip": 1})", "json: cannot unmarshal number 1 into field nodeip of type string"},
      {R"({"nodeip": ["a"]})", "json: cannot unmarshal array into field nodeip of type string"},
      {R"({"execUser": {"a": 1}})",
       "json: cannot unmarshal object into field execUser of type string"},
      {R"({"ipv4": "yes"})", "json: cannot unmarshal string into field ipv4 of type object"},
      {R"({"ipv4": {"enabled": "true"}})",
       "json: cannot unmarshal string into field ipv4.enabled of type bool"},
      {R"({"ipv6": {"nodeIp": false}})",
       "json: cannot unmarshal bool into field ipv6.nodeIp of type string"},
      {"[]", "json: cannot unmarshal array into the install record"},
      {"null", "json: cannot unmarshal null into the install record"},
      {"\"text\"", "json: cannot unmarshal string into the install record"},
  };
  for (const Case& c : cases) {
    Result<InstallRecord> r = DecodeInstallRecord(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // The lengths 17 and 8 are given because a plain C string would end at the embedded NUL. The
  // 1001 brackets inside an object go past the depth limit of 1000, and 1e400 is beyond the range
  // of a double.
  for (std::string bad : {std::string("{\"nodeip\": \"a\0b\"}", 17), std::string("{\"a\":1}\0", 8),
                          std::string("{\"nodeip\": \"\xff\"}"), std::string("{} {}"),
                          std::string("{\"peerport\": 1e400}"), std::string(100000, '['),
                          "{\"x\": " + std::string(1001, '[') + std::string(1001, ']') + "}",
                          std::string("{\"ipv4\": ") + std::string(50000, '{'),
                          std::string("\xEF\xBB\xBF{}x"), std::string("{\"nodeip\": 'a'}")}) {
    Result<InstallRecord> r = DecodeInstallRecord(bad);
    // Cut to 40 characters because some of these texts run to tens of thousands.
    ASSERT_FALSE(r) << bad.substr(0, 40);
    EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u) << r.error().message();
  }
}

TEST(InstallRecordDecodeTest, AcceptsOddButValidDocuments) {
  // Nesting under an unknown key, escaped NUL, duplicates (last wins), nulls
  // that leave the defaults.
  std::string deep = std::string(999, '[') + std::string(999, ']');
  Result<InstallRecord> r = DecodeInstallRecord("{\"x\": " + deep + R"(, "nodeip": "a\u0000b",
      "vrid": 5, "vrid": 6, "ipv4": null, "version": null, "repo": null})");
  ASSERT_TRUE(r) << r.error().message();
  // The length is needed for the comparison to reach past the NUL.
  EXPECT_EQ(r->NodeIp, std::string("a\0b", 3));
  EXPECT_EQ(r->Vrid, 6);
  EXPECT_FALSE(r->IPv4);
  EXPECT_EQ(r->Version, 0);
  // A NUL and markup characters survive the round trip.
  r->Repo = "<a&b>";
  Result<InstallRecord> again = DecodeInstallRecord(r->ToJson());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->NodeIp, r->NodeIp);
  EXPECT_EQ(again->Repo, "<a&b>");
  // The file holds the escapes, while decoding gives back the plain characters checked above.
  EXPECT_NE(r->ToJson().find(R"("repo": "\u003ca\u0026b\u003e")"), std::string::npos);
}

}  // namespace
}  // namespace nvx
