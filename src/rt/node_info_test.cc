/*
 * Checks the node facts at three depths: the parser on plain text, the complete read against a
 * fake runner and a rooted file system, and the awk pipeline in a real shell. The fake runner
 * records the command lines it gets, which lets tests check quoting, the order of calls and that
 * nothing ran. The real shell covers what recorded text cannot show: how awk splits a line and
 * which exit status wins in the pipeline.
 */
#include "rt/node_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/journal.h"
#include "base/paths.h"
#include "fixtures/fake_runner.h"
#include "fixtures/keepalived_conf.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/stand_in_runner.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;
using testing::FakeRunner;
using testing::RootedFileSystem;

// The recorded form is the arguments joined by spaces, which is why the script after -c has no
// quotes of its own. The quotes around the awk words come from ShellQuote.
const char kShowConfigLine[] =
    "sudo bash -c set -o pipefail; /usr/local/bin/pavra2 show-config | awk -F': ' "
    "'/execUser/ {gsub(/[\",]/, \"\", $2); print $2}'";

class NodeInfoTest : public ::testing::Test {
 protected:
  NodeInfoTest() {
    ServeFileCommands(runner_, fs_);
    // An empty file is enough, since only the tool's existence is checked; its output comes from
    // the runner's answer to show-config.
    fs_.Put(paths::kInstalledTool, "");
    runner_.On("show-config", 0, "nimvex\n");
  }

  // Declaration order counts: fs_ takes its root from dir_, and system_ takes pointers to runner_
  // and fs_, so it must be built last and destroyed first.
  testing::TempDir dir_;
  RootedFileSystem fs_{dir_.path()};
  FakeRunner runner_;
  ScopedSystem system_{{&runner_, &fs_, nullptr, nullptr}};
};

TEST_F(NodeInfoTest, ReadsThePrimaryInstance) {
  // Both texts must give the same facts: the further instance of the dual-stack one must not leak
  // into the primary one's.
  for (const std::string& conf : {testing::KeepalivedConf(), testing::DualStackKeepalivedConf()}) {
    fs_.Put(paths::kKeepalivedConf, conf);
    Result<NodeInfo> info = GetNodeInfo();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->VirtualIp, "172.20.0.2");
    EXPECT_EQ(info->LocalIp, "172.20.0.3");
    EXPECT_EQ(info->PeerIp, "172.20.0.4");
    EXPECT_EQ(info->Nic, "br_eth0");
    EXPECT_EQ(info->Vrid, 51);
    EXPECT_EQ(info->Priority, 100);
    EXPECT_EQ(info->Gateway, "172.20.0.1");
    EXPECT_EQ(info->ExecUser, "nimvex");
    EXPECT_EQ(info->PeerPort, 0);
  }
  std::vector<std::string> lines = runner_.command_lines();
  // Each read runs two commands, the tool and then cat, and there are two configurations.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kShowConfigLine);
  EXPECT_EQ(lines[1], "sudo bash -c cat -- '/etc/keepalived/keepalived.conf'");
}

TEST_F(NodeInfoTest, EmptyGatewayIsEmpty) {
  // The quotes are stripped to nothing. An empty gateway must stay distinct from a missing
  // argument, which is an error.
  fs_.Put(paths::kKeepalivedConf, testing::KeepalivedConf("100", "''"));
  Result<NodeInfo> info = GetNodeInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Gateway, "");
}

TEST_F(NodeInfoTest, NotDeployedFailsBeforeReadingAnything) {
  ASSERT_TRUE(fs_.Remove(paths::kInstalledTool));
  Result<NodeInfo> info = GetNodeInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "HA environment not deployed");
  // No recorded command proves that the existence check comes before both the tool and the
  // configuration file.
  EXPECT_TRUE(runner_.command_lines().empty());
}

TEST_F(NodeInfoTest, PassesOnCommandErrors) {
  // The text is standard output, as in the fixture, so it must appear neither as a value nor in
  // the error.
  runner_.On("show-config", 1, "sudo: a password is required\n");
  Result<NodeInfo> info = GetNodeInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "exit status 1");

  // A new answer for the same command lets the read get past the user and fail at the next step,
  // the configuration file.
  runner_.On("show-config", 0, "root\n");
  info = GetNodeInfo();  // no keepalived.conf
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "ReadFileByCmd fail: exit status 1");
}

TEST(KeepalivedFactsTest, NamesTheMissingFact) {
  std::string good = testing::KeepalivedConf();
  // Works on a fresh copy and changes only the first occurrence. The text to replace must be
  // present, as replace throws when given npos.
  auto without = [&](const std::string& from, const std::string& replacement) {
    std::string conf = good;
    size_t at = conf.find(from);
    conf.replace(at, from.size(), replacement);
    return conf;
  };
  // A case breaks one fact and leaves those looked up before it intact, since the parser stops at
  // its first failure. The interface case ends without a line end, so the closing delimiter is
  // what is missing. The number 99999999999 fits a long long, so it tests the int limit and not
  // from_chars.
  struct Case {
    std::string conf;
    std::string error;
  };
  const Case cases[] = {
      {without("virtual_ipaddress", "virtual_address"), "find vip: 'virtual_ipaddress' not found"},
      {without("unicast_src_ip", "unicast_source"), "find local ip: 'unicast_src_ip' not found"},
      {without("unicast_peer", "unicast_remote"), "find peer ip: 'unicast_peer' not found"},
      {"virtual_ipaddress { 1.2.3.4 }\nunicast_src_ip 1.2.3.3\nunicast_peer { 1.2.3.5 }\n"
       "interface eth0",
       "find vrrp interface: '\n' not found"},
      {without("virtual_router_id 51", "virtual_router_id fifty-one"),
       "find vrid: parsing \"fifty-one\": invalid syntax"},
      {without("virtual_router_id 51", "virtual_router_id 99999999999"),
       "find vrid: parsing \"99999999999\": value out of range"},
      {without("priority 100", "priority "), "find priority: parsing \"\": invalid syntax"},
      {without("priority 100", "priority 1.5"), "find priority: parsing \"1.5\": invalid syntax"},
      {without("pavra2-service-check", "service-check"),
       "find gateway: 'pavra2-service-check' not found"},
      {without(" br_eth0 '172.20.0.1' 172.20.0.4 /var/lib/nimvex/single_run", ""),
       "find gateway: unexpected: 172.20.0.2"},
      {good.substr(0, good.find("172.20.0.2 dev")), "find vip: '}' not found"},
      {"", "find vip: 'virtual_ipaddress' not found"},
  };
  for (const Case& c : cases) {
    Result<NodeInfo> info = ParseKeepalivedFacts(c.conf);
    ASSERT_FALSE(info) << c.error;
    EXPECT_EQ(info.error().message(), c.error);
  }
}

TEST(KeepalivedFactsTest, EveryTruncationGivesAnErrorOrTheFacts) {
  std::string conf = testing::DualStackKeepalivedConf();
  for (size_t n = 0; n <= conf.size(); ++n) {
    Result<NodeInfo> info = ParseKeepalivedFacts(std::string_view(conf).substr(0, n));
    // The gateway is looked up last and needs its closing double quote, so a cut text that still
    // parses must hold the complete gateway.
    if (info) {
      EXPECT_EQ(info->Gateway, "172.20.0.1");
    }
  }
  EXPECT_TRUE(ParseKeepalivedFacts(conf));
  // The explicit length keeps the NUL, which a plain literal would drop. It must not end the
  // search early.
  EXPECT_TRUE(ParseKeepalivedFacts(std::string("\0", 1) + conf));
}

TEST(FindOccurrenceTest, TakesTheFirstMatchAfterTheKey) {
  // The x=1 before the key is skipped, and the search stops at the first end, so x=3 is not
  // reached.
  EXPECT_EQ(*FindOccurrence("a x=1; key x= 2 ;x=3;", "key", "=", ";"), "2");
  EXPECT_EQ(*FindOccurrence("key{\n\t v \r\n}", "key", "{", "}"), "v");
  EXPECT_EQ(FindOccurrence("key", "key", "{", "}").error().message(), "'{' not found");
  EXPECT_EQ(FindOccurrence("key {", "key", "{", "}").error().message(), "'}' not found");
  // Both delimiters are there, yet the key is reported, because it is looked up first.
  EXPECT_EQ(FindOccurrence("{}", "key", "{", "}").error().message(), "'key' not found");
}

TEST_F(NodeInfoTest, ConfigValueIsTrimmedAndJournalled) {
  ScopedJournalCapture journal;
  runner_.On("show-config", 0, "  admin \n");
  Result<std::string> v = GetPavra2ConfigValue("execUser");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "admin");
  ASSERT_EQ(journal.entries().size(), 1u);
  EXPECT_EQ(journal.entries()[0].priority, kJournalInfo);
  EXPECT_EQ(journal.entries()[0].message, "pavra2 configuration [execUser]:admin\n");
}

TEST_F(NodeInfoTest, ConfigKeyCannotChangeTheCommand) {
  (void)GetPavra2ConfigValue("a'b/c.d");
  // Two layers of quoting show here: a'b/c.d first becomes a'b\/c\.d for awk, then the single
  // quote becomes '\'' for the shell.
  EXPECT_EQ(runner_.command_lines().back(),
            "sudo bash -c set -o pipefail; /usr/local/bin/pavra2 show-config | awk -F': ' "
            "'/a'\\''b\\/c\\.d/ {gsub(/[\",]/, \"\", $2); print $2}'");
  size_t before = runner_.command_lines().size();
  // A line end in the key is refused before a command is built, so the count of commands stays the
  // same.
  EXPECT_FALSE(GetPavra2ConfigValue("x\ny"));
  EXPECT_EQ(runner_.command_lines().size(), before);
}

// The command line the tool builds, run by a real shell and awk, with a
// stand-in for the installed tool.
class ConfigValueInARealShellTest : public ::testing::Test {
 protected:
  ConfigValueInARealShellTest() { runner_.Redirect(paths::kInstalledTool, "pavra2"); }

  testing::StandInRunner runner_;
  // The runner alone is enough, since GetPavra2ConfigValue does not look for the tool in the file
  // system.
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
};

TEST_F(ConfigValueInARealShellTest, ExtractsTheValue) {
  runner_.AddProgram("pavra2",
                     "[ \"$1\" = show-config ] || exit 2\n"
                     "cat <<'END'\n"
                     "{\n  \"nodeip\": \"172.20.0.3\",\n  \"repo\": \"a.b\",\n"
                     "  \"execUser\": \"ops\",\n  \"version\": 0\n}\n"
                     "END\n"
                     // Standard error is no part of the value, even when it
                     // names the key.
                     "echo 'execUser: deprecated spelling' >&2\n");
  struct Case {
    std::string key;
    std::string value;
  };
  // The pattern is matched against the whole line, so a.b finds the repo line through its value.
  // An unescaped x.* would match the execUser line; as a literal it matches nothing and gives an
  // empty value.
  const Case cases[] = {{"execUser", "ops"}, {"nodeip", "172.20.0.3"}, {"a.b", "a.b"},
                        {"a'b", ""}, {"x.*", ""}};
  for (const Case& c : cases) {
    Result<std::string> v = GetPavra2ConfigValue(c.key);
    ASSERT_TRUE(v) << c.key << ": " << v.error().message();
    EXPECT_EQ(*v, c.value) << c.key;
  }
}

// Seen on a node whose record was missing: the tool's complaint was read
// as the execution user.
TEST_F(ConfigValueInARealShellTest, FailingToolIsAFailureNotAValue) {
  // Here awk reads no input and exits with 0, so without pipefail the run would pass as an empty
  // value.
  runner_.AddProgram("pavra2",
                     "echo 'HA config not found: open /etc/pavra2.conf: no such file or "
                     "directory' >&2\n"
                     "exit 1\n");
  ScopedJournalCapture journal;
  Result<std::string> v = GetPavra2ConfigValue("execUser");
  ASSERT_FALSE(v) << *v;
  EXPECT_EQ(v.error().message(),
            "exit status 1: HA config not found: open /etc/pavra2.conf: no such file or directory");
  EXPECT_TRUE(v.error().Is("exit-status"));
  ASSERT_EQ(journal.entries().size(), 1u);
  EXPECT_EQ(journal.entries()[0].message,
            "pavra2 configuration [execUser] not read: exit status 1: HA config not found: open "
            "/etc/pavra2.conf: no such file or directory\n");

  // What the tool printed before it failed is no value either.
  runner_.AddProgram("pavra2", "echo '  \"execUser\": \"half\",'\nexit 4\n");
  // By now awk has printed half with success; the tool's status 4 must still discard it. Nothing
  // went to standard error, so the message is the bare status.
  v = GetPavra2ConfigValue("execUser");
  ASSERT_FALSE(v) << *v;
  EXPECT_EQ(v.error().message(), "exit status 4");
}

TEST_F(ConfigValueInARealShellTest, MissingToolIsAFailure) {
  Result<std::string> v = GetPavra2ConfigValue("execUser");  // no stand-in written
  ASSERT_FALSE(v) << *v;
  // 127 is the shell's status for a command it cannot find. The directory in front of /pavra2 is
  // left open by matching only both ends of the message.
  EXPECT_THAT(v.error().message(), StartsWith("exit status 127: bash: line 1: "));
  EXPECT_THAT(v.error().message(), EndsWith("/pavra2: No such file or directory"));
}

}  // namespace
}  // namespace nvx
