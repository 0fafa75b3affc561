// "Does this node hold the VIP?" as the three generated scripts answer it,
// run for real under bash: a stand-in ip lists the interface's addresses,
// and only the whole address before the prefix length may match the VIP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/script_sandbox.h"
#include "scripts/ha_status_script.h"
#include "scripts/node_scripts.h"
#include "scripts/service_check.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;

// Used twice: rendered into the service check as its log file, and read back through the sandbox
// after the run.
constexpr char kLogPath[] = "/var/log/nimvex/nx-vip.log";

struct Case {
  const char* name;
  const char* vip;
  const char* listed;  // the interface's address line besides its own address
  bool owns;
};

// Found by GoogleTest through argument-dependent lookup, so messages show the case's name instead
// of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"Ipv6Vip", "2001:db8::ff", "inet6 2001:db8::ff/128 scope global", true},
    {"Ipv6VipIsPrefixOfAnotherAddress", "2001:db8::ff", "inet6 2001:db8::ff:fe00:1/64 scope global", false},
    {"Ipv4Vip", "10.0.0.1", "inet 10.0.0.1/32 scope global secondary eth0", true},
    {"Ipv4VipIsPrefixOfAnotherAddress", "10.0.0.1", "inet 10.0.0.10/24 scope global secondary eth0", false},
    {"Ipv4VipIsOnlyThePointToPointPeer", "10.0.0.1", "inet 10.0.0.2 peer 10.0.0.1/32 scope global eth0", false},
    {"Ipv4VipIsOnlyTheBroadcast", "10.0.0.255", "inet 10.0.0.7/24 brd 10.0.0.255 scope global eth0", false},
};

class VipOwnershipScriptTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testing::ScriptSandbox>> box = testing::ScriptSandbox::Create();
    // Skipping returns from SetUp and keeps the test body from running, so box_ is not used while
    // null.
    if (!box) GTEST_SKIP() << box.error().message();
    box_ = std::move(*box);
    box_->Bind("/var/log");
    box_->Bind("/run");
    // Answers for eth0 only; every other tool fails at once.
    box_->AddProgram("ip", std::string(R"(#!/bin/bash
[ "$*" = "addr show dev eth0" ] || exit 1
echo "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500"
echo "    inet 192.0.2.11/24 brd 192.0.2.255 scope global eth0"
echo "    )") + GetParam().listed + "\"\n");
    // With these failing, no answer can come from a real database, peer or service on the host.
    for (const char* name : {"ping", "mysql", "mysqladmin", "systemctl", "nimvex-ctl"}) {
      box_->AddProgram(name, "#!/bin/bash\nexit 1\n");
    }
  }

  ExecResult Run(const std::string& name, const std::string& text, const std::vector<std::string>& args) {
    std::string path = box_->scratch() + "/" + name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the sandbox starts it.
    std::ofstream(path, std::ios::binary) << text;
    return box_->Run(path, args, {{"TERM", "dumb"}});
  }

  // The answer of the first line that starts with `label`, after it.
  static std::string Answer(const std::string& out, const std::string& label) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      // The label may stand anywhere in the line. Only the blanks after it are dropped, so "Owns
      // virtual address:  yes" gives "yes", and anything trailing would make the comparison fail.
      size_t at = line.find(label);
      if (at == std::string::npos) continue;
      std::string rest = line.substr(at + label.size());
      return rest.substr(rest.find_first_not_of(' '));
    }
    // Equal to neither "yes" nor "no", so a script that never prints the line fails in both kinds
    // of case.
    return "<no line>";
  }

  std::unique_ptr<testing::ScriptSandbox> box_;
};

TEST_P(VipOwnershipScriptTest, StatusScript) {
  const Case& c = GetParam();
  Result<std::string> text =
      NewHaStatusScript("eth0", "", "", c.vip, {"nimvex_ha", "pw"}, "192.0.2.11").BuildScript();
  ASSERT_TRUE(text) << text.error().message();
  ExecResult r = Run("pavra2-status", *text, {});
  // Only the start is required, not a zero exit status, because the tools the script calls are
  // made to fail.
  ASSERT_TRUE(r.started);
  EXPECT_EQ(Answer(r.out, "Owns virtual address:"), c.owns ? "yes" : "no") << r.out << r.err;
}

TEST_P(VipOwnershipScriptTest, DatabaseStatusScript) {
  const Case& c = GetParam();
  // As the installation makes it: the VIP is looked for on the installed
  // interface.
  InstallArgs args;
  args.Nic = "eth0";
  args.VirtualIP = c.vip;
  args.masterIp = "192.0.2.11";
  args.slaveIp = "192.0.2.12";
  args.admUser = {"nimvex_ha", "pw"};
  Result<std::string> text = BuildMysqlStatusScriptFor(args, Node::kLocal);
  ASSERT_TRUE(text) << text.error().message();
  ExecResult r = Run("pavra2-mysql", *text, {"master"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(Answer(r.out, "Owns virtual address:"), c.owns ? "yes" : "no") << r.out << r.err;
}

TEST_P(VipOwnershipScriptTest, ServiceCheck) {
  const Case& c = GetParam();
  Result<std::string> text = NewServiceCheckCtx(kLogPath, {"nimvex_ha", "pw"}).BuildConf();
  ASSERT_TRUE(text) << text.error().message();
  // The empty third argument keeps its place, so the ones after it stay in position.
  ExecResult r = Run("pavra2-service-check", *text, {c.vip, "eth0", "", "192.0.2.12", "/nonexistent"});
  ASSERT_TRUE(r.started);
  // This script's answer is read from its log, not its output. If no log was written, the text
  // stays empty and the match below fails.
  std::ifstream in(box_->HostPath(kLogPath));
  std::stringstream log;
  log << in.rdbuf();
  // The positive message includes the address, so the right VIP has to be named and not just some
  // VIP.
  EXPECT_THAT(log.str(), HasSubstr(c.owns ? "Server owns VIP " + std::string(c.vip) : "Server is Fail-Over"))
      << log.str();
}

INSTANTIATE_TEST_SUITE_P(Cases, VipOwnershipScriptTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& c) { return c.param.name; });

}  // namespace
}  // namespace nvx
