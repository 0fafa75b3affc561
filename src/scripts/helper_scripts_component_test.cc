// The generated status and database scripts run for real: bash, the real
// database clients against a throwaway replicating pair on loopback, and
// stand-ins for ip, ping, systemctl and nimvex-ctl, in a private mount
// namespace so that the scripts' own PATH finds the stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>

#include "fixtures/file_text.h"
#include "fixtures/mariadb_pair.h"
#include "fixtures/script_sandbox.h"
#include "fixtures/silent_listener.h"
#include "scripts/ha_status_script.h"
#include "scripts/mysql_status_script.h"

namespace nvx {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kUser[] = "nimvex_ha";
// Quotes and a dollar sign: the shell literal and the environment carry it.
constexpr char kPassword[] = "it's\"a$pw";

// Blank lines stay in the result as empty strings, which the layout comparisons rely on. A final
// newline adds no extra entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The label is padded to 32 columns and one space follows. "Owns virtual address:" has 21
// characters, so 12 blanks stand before its answer.
std::string Row(const std::string& label, const std::string& answer) {
  return fmt::format("{:<32} {}", label, answer);
}

// "name: value" lines split at the first colon, as the replication readers
// take them.
std::map<std::string, std::string> Fields(const std::string& text) {
  // A name that occurs twice keeps its last value, and lines without a colon are skipped.
  std::map<std::string, std::string> fields;
  for (const std::string& raw : Lines(text)) {
    size_t colon = raw.find(':');
    if (colon == std::string::npos) continue;
    auto trim = [](std::string s) {
      // For a string of blanks only, the first erase removes everything. The second search then
      // finds nothing, and npos + 1 wraps to 0, which is a valid position in the empty string.
      s.erase(0, s.find_first_not_of(" \t"));
      s.erase(s.find_last_not_of(" \t") + 1);
      return s;
    };
    fields[trim(raw.substr(0, colon))] = trim(raw.substr(colon + 1));
  }
  return fields;
}

// Each test gets its own sandbox, while the database pair is shared and only borrowed through
// pair_. Whatever a test changes on the servers can therefore be seen by the tests after it.
class HelperScriptsComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testing::ScriptSandbox>> box = testing::ScriptSandbox::Create();
    ASSERT_TRUE(box) << box.error().message();
    box_ = std::move(*box);
    Result<testing::MariaDbPair*> pair = testing::SharedMariaDbPair();
    ASSERT_TRUE(pair) << pair.error().message();
    pair_ = *pair;
    // The account may be left over from an earlier test on the shared pair, hence OR REPLACE. In
    // SQL a doubled single quote stands for one, so the server stores exactly the text of
    // kPassword.
    Result<std::string> created = pair_->a().Query(fmt::format(
        "CREATE OR REPLACE USER '{0}'@'localhost' IDENTIFIED BY 'it''s\"a$pw';"
        "GRANT ALL PRIVILEGES ON *.* TO '{0}'@'localhost';",
        kUser));
    ASSERT_TRUE(created) << created.error().message();

    // The clients find server a through the system option file, which also
    // names a wrong password for each of them: the scripts' own must win.
    box_->Bind("/etc/mysql");
    box_->WriteFile("/etc/mysql/my.cnf", "[client]\nsocket=" + pair_->a().socket() +
                                             "\npassword=wrong\n"
                                             "[mysql]\npassword=wrong\n"
                                             "[mysqladmin]\npassword=wrong\n");

    log_ = box_->scratch() + "/calls.log";
    // Every other program records its environment.
    env_log_ = box_->scratch() + "/env.log";
    const std::string record_env = "{ echo \"== $0\"; env; } >> " + env_log_ + "\n";
    box_->AddProgram("ip", R"(#!/bin/bash
)" + record_env + R"(echo "ip $*" >> )" + log_ + R"(
echo "2: $4: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500"
echo "    inet 198.51.100.11/24 brd 198.51.100.255 scope global $4"
echo "    inet 198.51.100.10/24 scope global secondary $4"
echo "    inet6 fd00:1::11/64 scope global"
)");
    box_->AddProgram("ping", R"(#!/bin/bash
)" + record_env + R"(echo "ping $*" >> )" + log_ + R"(
case "${@: -1}" in
  198.51.100.1 | 198.51.100.10 | 198.51.100.11 | fd00:1::11) exit 0 ;;
esac
exit 1
)");
    box_->AddProgram("systemctl", R"(#!/bin/bash
)" + record_env + R"(case "$2" in
  keepalived) echo active ;;
  nimvex-ha) echo inactive; exit 3 ;;
  *) echo unknown; exit 4 ;;
esac
)");
    // The platform line and the indented MN line are there to be filtered out: the report is
    // expected to keep just the two status lines that start at the margin.
    box_->AddProgram("nimvex-ctl", R"(#!/bin/bash
)" + record_env + R"(echo "Nimvex platform 4.6"
echo "MN status: Running [PID:4711]"
echo "  MN indented is dropped"
echo "UI status: Running [PID:4712]"
)");
  }

  // With TERM set to dumb, tput reports no 8 colours, so the colour variables stay empty and the
  // output can be compared as plain text.
  ExecResult RunScript(const std::string& name, const std::string& text,
                       const std::vector<std::string>& args = {}) {
    std::string path = box_->scratch() + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the script is started.
    std::ofstream(path, std::ios::binary) << text;
    return box_->Run(path, args, {{"TERM", "dumb"}});
  }

  std::unique_ptr<testing::ScriptSandbox> box_;
  testing::MariaDbPair* pair_ = nullptr;
  std::string log_;
  std::string env_log_;
};

TEST_F(HelperScriptsComponentTest, StatusReportLayout) {
  std::string port = std::to_string(pair_->a().port());
  HaStatusScript script = NewHaStatusScript("br_eth0", "198.51.100.1", "127.0.0.1", "198.51.100.10",
                                            {kUser, kPassword}, "198.51.100.11");
  // The peer check connects to a port, so server a's database port serves in place of an SSH
  // daemon on 127.0.0.1.
  script.SetPeerPort(pair_->a().port());
  // The database listens on 127.0.0.1 only: the same port on ::1 refuses.
  script.SetSecondary("IPv6", "br_eth0", "", "::1", "fd00:1::10", "fd00:1::11", pair_->a().port());
  Result<std::string> text = script.BuildScript();
  ASSERT_TRUE(text);

  ExecResult run = RunScript("pavra2-status", *text);
  ASSERT_FALSE(run.error) << run.error->message() << "\n" << run.err;
  std::vector<std::string> lines = Lines(run.out);
  // The expected start of the report, line by line. The second family has an empty gateway, which
  // leaves two blanks inside its label and gives "n/a" instead of a ping result.
  std::vector<std::string> head = {
      "Status report from 198.51.100.11",
      "================================",
      Row("Owns virtual address:", "yes"),
      Row("Self 198.51.100.11 reachable:", "yes"),
      Row("Gateway 198.51.100.1 reachable:", "yes"),
      Row("VIP 198.51.100.10 reachable:", "yes"),
      Row("Peer 127.0.0.1 reachable:", "yes"),
      "",
      "IPv6 Status:",
      "-------------",
      Row("Owns virtual address:", "no"),
      Row("Self fd00:1::11 reachable:", "yes"),
      Row("Gateway  reachable:", "n/a"),
      Row("VIP fd00:1::10 reachable:", "no"),
      Row("Peer ::1 reachable:", "no"),
      Row("Keepalived status:", "active"),
      Row("Nimvex HA Monitor:", "inactive"),
      Row("MySQL status:", "mysqld is alive"),
      "MN status: Running [PID:4711]",
      "UI status: Running [PID:4712]",
      "",
      "Slave Status:",
      "-------------",
  };
  // The iterator arithmetic below needs at least head.size() lines. The strict comparison also
  // demands at least one line of replica status after the fixed part.
  ASSERT_GT(lines.size(), head.size()) << run.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head) << run.out;

  std::vector<std::string> slave(lines.begin() + head.size(), lines.end());
  // Every line after the fixed part has to concern the replica threads, their errors or the delay;
  // any other column of the replica status would fail here.
  for (const std::string& line : slave) {
    EXPECT_THAT(line, ContainsRegex("Running|Error|Behind|running|error|behind"));
  }
  // Fields takes one text, so the lines are joined again with their newlines.
  std::map<std::string, std::string> fields = Fields(
      std::accumulate(slave.begin(), slave.end(), std::string(),
                      [](std::string all, const std::string& l) { return all + l + "\n"; }));
  EXPECT_EQ(fields["Slave_IO_Running"], "Yes");
  EXPECT_EQ(fields["Slave_SQL_Running"], "Yes");
  EXPECT_EQ(fields["Seconds_Behind_Master"], "0");

  std::ifstream log(log_);
  std::stringstream calls;
  calls << log.rdbuf();
  // The newline in the expected text marks the end of the argument list, so a longer interface
  // name or an additional argument would not match.
  EXPECT_THAT(calls.str(), HasSubstr("ip addr show dev br_eth0\n"));
  EXPECT_THAT(calls.str(), HasSubstr("ping -c 1 -w 5 -q 198.51.100.1\n"));
  // The peer is checked on its SSH port, not with ping.
  EXPECT_THAT(calls.str(), Not(HasSubstr("ping -c 1 -w 5 -q 127.0.0.1")));
  // "pw" is the tail of the password and occurs nowhere else in the expected output, so even a
  // partly printed password is noticed.
  EXPECT_THAT(run.out, Not(HasSubstr("pw")));
}

TEST_F(HelperScriptsComponentTest, DatabaseReportAndBinaryLogRotation) {
  Result<std::string> text =
      NewMysqlStatusScript("127.0.0.1", "198.51.100.11", "198.51.100.10", "br_eth0", kUser,
                           kPassword)
          .BuildScript();
  ASSERT_TRUE(text);
  ExecResult run = RunScript("pavra2-mysql", *text, {"master"});
  ASSERT_FALSE(run.error) << run.error->message() << "\n" << run.err;
  std::vector<std::string> lines = Lines(run.out);
  const std::string banner = "Status report from (Self / Peer) is (198.51.100.11 / 127.0.0.1)";
  std::vector<std::string> head = {
      banner,
      std::string(banner.size(), '='),
      fmt::format("{:>32}   {}", "Owns virtual address:", "yes"),
      fmt::format("{:>32}   {}", "Self / Peer reachable:", "yes / no"),
      fmt::format("{:>32}   {}", "Keepalived status:", "active"),
      fmt::format("{:>32}   {}", "MySQL status:", "mysqld is alive"),
  };
  ASSERT_GT(lines.size(), head.size()) << run.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head) << run.out;
  std::ifstream log(log_);
  std::stringstream calls;
  calls << log.rdbuf();
  EXPECT_THAT(calls.str(), HasSubstr("ip addr show dev br_eth0\n"));

  // The coordinates as the replication readers take them.
  Result<std::map<std::string, std::string>> master = pair_->a().QueryRow("show master status");
  ASSERT_TRUE(master);
  std::map<std::string, std::string> fields = Fields(run.out);
  EXPECT_EQ(fields["File"], (*master)["File"]);
  EXPECT_EQ(fields["Position"], (*master)["Position"]);
  EXPECT_EQ(fields["Slave_IO_Running"], "Yes");
  // Server a replicates from b, so the port of its master is b's.
  EXPECT_EQ(fields["Master_Port"], std::to_string(pair_->b().port()));

  Result<std::string> flush = NewMysqlBinLogRefreshScript(kUser, kPassword).BuildScripts();
  ASSERT_TRUE(flush);
  ExecResult flushed = RunScript("pavra2-mysql-flush-binlog", *flush);
  ASSERT_FALSE(flushed.error) << flushed.err;
  Result<std::map<std::string, std::string>> after = pair_->a().QueryRow("show master status");
  ASSERT_TRUE(after);
  // Flushing closes the current binary log and opens the next one, so a changed file name shows
  // that the script reached the server. The comparison uses the row read before the flush.
  EXPECT_NE((*after)["File"], (*master)["File"]);
}

// The password reaches the database clients only: no other program the
// scripts start finds it in its environment.
TEST_F(HelperScriptsComponentTest, PasswordReachesNoOtherProgram) {
  Result<std::string> status = NewHaStatusScript("br_eth0", "198.51.100.1", "127.0.0.1",
                                                 "198.51.100.10", {kUser, kPassword}, "198.51.100.11")
                                   .BuildScript();
  Result<std::string> mysql = NewMysqlStatusScript("127.0.0.1", "198.51.100.11", "198.51.100.10",
                                                   "br_eth0", kUser, kPassword)
                                  .BuildScript();
  ASSERT_TRUE(status && mysql);
  ExecResult run = RunScript("pavra2-status", *status);
  ASSERT_FALSE(run.error) << run.err;
  // A successful database call shows that the password was really in use; without it, finding no
  // leak would prove nothing.
  EXPECT_THAT(run.out, HasSubstr(Row("MySQL status:", "mysqld is alive")));
  run = RunScript("pavra2-mysql", *mysql);
  ASSERT_FALSE(run.error) << run.err;

  std::string envs = testing::FileText(env_log_);
  for (const char* program : {"systemctl", "ping", "nimvex-ctl", "ip"}) {
    EXPECT_THAT(envs, HasSubstr(std::string("/") + program + "\n")) << program << " never ran";
  }
  std::vector<std::string> leaks;
  std::string program;
  // A header line sets the program that the environment lines after it are charged to, so a
  // failure names the culprit together with the variable.
  for (const std::string& line : Lines(envs)) {
    if (line.rfind("== ", 0) == 0) program = line.substr(3);
    if (line.find(kPassword) != std::string::npos) leaks.push_back(program + ": " + line);
  }
  EXPECT_THAT(leaks, ::testing::IsEmpty());
}

// A server that takes the connection and never answers fails each client
// call at connect within 5 seconds, so the report still comes (three calls).
TEST_F(HelperScriptsComponentTest, SilentServerFailsEachCallAtConnect) {
  testing::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  // This replaces the file written by SetUp. TCP is forced because the listener has a port and no
  // socket file.
  box_->WriteFile("/etc/mysql/my.cnf",
                  fmt::format("[client]\nprotocol=tcp\nhost=127.0.0.1\nport={}\n", silent.port()));
  Result<std::string> text =
      NewMysqlStatusScript("127.0.0.1", "198.51.100.11", "198.51.100.10", "br_eth0", kUser,
                           kPassword)
          .BuildScript();
  ASSERT_TRUE(text);
  std::string path = box_->scratch() + "/pavra2-mysql";
  std::ofstream(path, std::ios::binary) << *text;
  auto start = std::chrono::steady_clock::now();
  // RunScript takes no time limit, so the script is written and started directly. The 60 seconds
  // lie above the bound checked below, so a run that is merely slow still gets measured.
  ExecResult run = box_->Run(path, {}, {{"TERM", "dumb"}}, std::chrono::seconds(60));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run.error) << run.error->message() << "\n" << run.err;
  EXPECT_THAT(run.out, HasSubstr(fmt::format("{:>32}   {}", "MySQL status:", "not alived")));
  // Three calls of at most 5 seconds make 15, and the bound of 30 leaves room for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(HelperScriptsComponentTest, NoDatabaseStillExitsZero) {
  // The socket path does not exist, so the clients fail to connect at once. The script must still
  // finish with status 0 and put the failure into its report.
  box_->WriteFile("/etc/mysql/my.cnf", "[client]\nsocket=" + box_->scratch() + "/absent.sock\n");
  Result<std::string> text =
      NewMysqlStatusScript("127.0.0.1", "198.51.100.11", "198.51.100.10", "br_eth0", kUser,
                           kPassword)
          .BuildScript();
  ASSERT_TRUE(text);
  ExecResult run = RunScript("pavra2-mysql", *text);
  ASSERT_FALSE(run.error) << run.err;
  EXPECT_THAT(run.out, HasSubstr(fmt::format("{:>32}   {}", "MySQL status:", "not alived")));
}

}  // namespace
}  // namespace nvx
