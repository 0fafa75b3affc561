// install-ha on the two-node lab, run inside node A as an operator would:
// two independent nodes become a pair (IPv4 as the sudo user with password
// login; change-ip then moves it to new addresses and on to IPv6; install-ha
// again over the healthy IPv6 pair from the Debian package with key login;
// IPv4 after a refused switch of peer, made dual stack by change-ip; dual
// stack from a -config file after an interrupted run), bad input is refused
// before anything changes, operator values with shell metacharacters arrive
// intact, and no password shows in a process list, a log or the journal.
// On the dual-stack pair the operator's daily commands run next, then the
// database resynchronisation and the upgrades; last, the quicker pair of
// the lab fixture is compared with what the product made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/lab.h"
#include "fixtures/lab_pair.h"
#include "install/change_ip_lab_scenarios.h"
#include "install/debian_package_lab.h"
#include "install/installed_pair_lab_scenarios.h"
#include "install/node_snapshot_lab.h"
#include "install/upgrade_lab_scenarios.h"

namespace nvx {
namespace {

using testing::Exec;
using testing::kLabGatewayIp;
using testing::kLabGatewayIp6;
using testing::kLabNodeAIp;
using testing::kLabNodeAIp6;
using testing::kLabNodeBIp;
using testing::kLabNodeBIp6;
using testing::kLabVip;
using testing::kLabVip6;
using testing::Lab;
using testing::LabRun;
using testing::LabVipHolder;
using testing::Trimmed;
using testing::WaitFor;

[[maybe_unused]] const auto* const kLab = ::testing::AddGlobalTestEnvironment(
    new testing::LabEnvironment(NVX_LAB, NVX_BIN_DIR));

constexpr char kTool[] = "/opt/pavra2-dev/bin/pavra2";
constexpr char kDbRootCnf[] = "/root/.nvx-lab/db-root.cnf";
constexpr char kDb[] = "mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf -N -B -e ";
// The run's output and the process-list samples, inside node A.
constexpr char kRunLog[] = "/root/install-ha.out";
constexpr char kSamples[] = "/root/cmdline-samples";
constexpr char kRunScript[] = "/root/run-install.sh";
// The sudo user's authorized keys on B as the lab made them.
constexpr char kSavedKeys[] = "/root/.nvx-lab/nvxadmin-authorized_keys";
// A database root password and time servers that a careless shell line
// would execute: each would create a file under /tmp.
constexpr char kNastyDbPassword[] = "it's;$(touch /tmp/nvx-pwned-db) `touch /tmp/nvx-pwned-bq` x";
constexpr char kNastyTimeServers[] = "198.51.100.1,a'b;touch /tmp/nvx-pwned-ts";
constexpr char kNastyRepo[] = "r';touch /tmp/nvx-pwned-repo;'";

const char* const kNodes[] = {"A", "B"};

std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + Q(w);
  return out;
}

std::string Sql(const std::string& node, const std::string& statement) {
  return testing::LabSql(node, statement);
}

// The programs that the Debian package installs.
constexpr char kPackagedTool[] = "/usr/sbin/pavra2";

struct ToolRun {
  int exit_code = -1;
  std::string output;
};

// The tool in node A, as `user`, its output kept in kRunLog. With
// `sample_secrets` a sampler records every process's argument list on both
// nodes from the moment the tool has read its options until it ends.
ToolRun RunInstall(const std::vector<std::string>& args, const std::string& user = "root",
                   bool sample_secrets = false, const std::string& tool = kTool) {
  std::string command = Join(std::vector<std::string>{tool, "install-ha"});
  if (!args.empty()) command += " " + Join(args);
  if (user != "root") command = "runuser -u " + user + " -- " + command;
  std::string script = fmt::format("cd /tmp && {} > {} 2>&1 < /dev/null", command, kRunLog);
  if (sample_secrets) {
    // Sampling starts once the tool has printed its first line (its own
    // options are blanked by then) and ends with it.
    const std::string sampler = fmt::format(
        "python3 -c '\n"
        "import os, sys, time\n"
        "seen = set()\n"
        "deadline = time.time() + 900\n"
        "while not os.path.exists(\"{0}\") and time.time() < deadline: time.sleep(0.01)\n"
        "while time.time() < deadline:\n"
        "  for p in os.listdir(\"/proc\"):\n"
        "    if not p.isdigit(): continue\n"
        "    try:\n"
        "      with open(\"/proc/\" + p + \"/cmdline\", \"rb\") as f: seen.add(f.read())\n"
        "    except OSError: pass\n"
        "  if os.path.exists(\"{1}\"): break\n"
        "  time.sleep(0.02)\n"
        "with open(\"{2}\", \"wb\") as f: f.write(b\"\\n\".join(seen))\n"
        "'",
        "/tmp/nvx-install-started", "/tmp/nvx-install-done", kSamples);
    for (const char* node : kNodes) {
      Exec(node, "rm -f /tmp/nvx-install-started /tmp/nvx-install-done " + std::string(kSamples));
      Exec(node, "setsid sh -c " + Q(sampler) + " > /dev/null 2>&1 < /dev/null &");
    }
    script = fmt::format(
        "cd /tmp && ( {} > {} 2>&1 < /dev/null & pid=$!; "
        "while ! grep -q 'Virtual Router ID' {} 2>/dev/null && kill -0 $pid 2>/dev/null; do "
        "sleep 0.02; done; touch /tmp/nvx-install-started; "
        "ssh -o BatchMode=yes root@{} touch /tmp/nvx-install-started; "
        "wait $pid; rc=$?; touch /tmp/nvx-install-done; "
        "ssh -o BatchMode=yes root@{} touch /tmp/nvx-install-done; exit $rc )",
        command, kRunLog, kRunLog, kLabNodeBIp, kLabNodeBIp);
  }
  // From a file: the operator's words (passwords among them) stay out of
  // this shell's own argument list.
  testing::PutFile("A", kRunScript, script + "\n", "0700");
  LabRun run = Exec("A", std::string("sh ") + kRunScript);
  ToolRun result{run.exit_code, Exec("A", std::string("cat ") + kRunLog).output};
  if (result.exit_code == 0) {
    // The task runner's timings, for the test log.
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("Task ") != std::string::npos || line.starts_with("Total spend")) {
        std::cout << "    " << line << "\n";
      }
    }
  }
  if (sample_secrets) {
    for (const char* node : kNodes) {
      WaitFor([&] { return Exec(node, std::string("test -s ") + kSamples).exit_code == 0; },
              std::chrono::seconds(20));
    }
  }
  return result;
}

std::string RunOutput(const ToolRun& run) {
  return fmt::format("exit status {}, output:\n{}", run.exit_code, run.output);
}

bool ApiAnswersThroughVip(const std::string& vip) {
  std::string host = vip.find(':') != std::string::npos ? "[" + vip + "]" : vip;
  return WaitFor(
      [&] {
        return Trimmed(Exec("A", "curl -s -o /dev/null -w '%{http_code}' -X POST --max-time 3 "
                                 "http://" +
                                     host + ":8080/nimvex/api")
                           .output) == "200";
      },
      std::chrono::seconds(120));
}


struct Expected {
  std::string primary_vip;
  std::string node_a;  // A's address of the primary family
  std::string node_b;
  bool dual = false;
};

// The end state of an installation made on A with B as the peer.
void ExpectInstalledPair(const Expected& e) {
  SCOPED_TRACE(e.primary_vip);
  bool v6_primary = e.primary_vip.find(':') != std::string::npos;
  EXPECT_EQ(LabVipHolder(v6_primary), "A");
  if (e.dual) {
    EXPECT_EQ(LabVipHolder(!v6_primary), "A");
  }
  EXPECT_EQ(Exec("A", "grep -c 'priority 100' /etc/keepalived/keepalived.conf").exit_code, 0);
  EXPECT_EQ(Exec("B", "grep -c 'priority 99' /etc/keepalived/keepalived.conf").exit_code, 0);

  for (const char* node : kNodes) {
    SCOPED_TRACE(node);
    std::string other = std::string(node) == "A" ? e.node_b : e.node_a;
    EXPECT_TRUE(WaitFor(
        [&] {
          std::string s = testing::LabSlaveStatus(node);
          return testing::ListingField(s, "Slave_IO_Running") == "Yes" && testing::ListingField(s, "Slave_SQL_Running") == "Yes";
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(testing::ListingField(testing::LabSlaveStatus(node), "Master_Host"), other);
    EXPECT_EQ(Trimmed(Exec(node, "systemctl is-enabled nimvex-ha").output), "enabled");
    EXPECT_TRUE(WaitFor([&] { return Exec(node, "systemctl is-active nimvex-ha").exit_code == 0; },
                        std::chrono::seconds(60)));
    EXPECT_EQ(Trimmed(Exec(node, "systemctl is-enabled keepalived").output), "disabled");
    EXPECT_EQ(Trimmed(Exec(node, "systemctl is-enabled nimvex").output), "disabled");
    std::string host = v6_primary ? "[" + e.primary_vip + "]" : e.primary_vip;
    if (e.dual) host = kLabVip;  // the database VIP is the IPv4 one
    EXPECT_EQ(Trimmed(Exec(node, "nimvex-ctl show_configuration | grep '^DB.url='").output),
              "DB.url=jdbc:mysql://" + host + ":3306");
    EXPECT_EQ(Sql(node, "SELECT name FROM nimvex.ZoneVO"), "zone-nvx-a");

    nlohmann::json record = NodeInstallRecord(node);
    ASSERT_FALSE(record.is_discarded()) << Exec(node, "cat /etc/pavra2.conf").output;
    bool is_a = std::string(node) == "A";
    EXPECT_EQ(record.value("nodeip", ""), is_a ? e.node_a : e.node_b);
    EXPECT_EQ(record.value("peerip", ""), is_a ? e.node_b : e.node_a);
    EXPECT_EQ(record.contains("ipv4") && record.contains("ipv6"), e.dual);
  }
  EXPECT_TRUE(ApiAnswersThroughVip(e.primary_vip));
}

// Every password of the run, and the ones the run generated.
std::vector<std::string> RunSecrets(const std::string& login_password,
                                    const std::string& db_password) {
  std::vector<std::string> secrets = {login_password, db_password};
  std::string status = Exec("A", "cat /usr/local/pavra2/bin/pavra2-status").output;
  size_t at = status.find("MYSQL_PASS=");
  if (at != std::string::npos) {
    std::string value = status.substr(at + 11, status.find('\n', at) - at - 11);
    if (value.size() > 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
    secrets.push_back(value);
  }
  std::string conf = Exec("A", "cat /etc/keepalived/keepalived.conf").output;
  at = conf.find("auth_pass");
  if (at != std::string::npos) {
    std::istringstream in(conf.substr(at + 9));
    std::string value;
    in >> value;
    secrets.push_back(value);
  }
  // The replication password, as the replica keeps it.
  std::string info = Exec("B", "cat /var/lib/mysql/master.info").output;
  std::istringstream lines(info);
  std::string line;
  for (int i = 0; std::getline(lines, line) && i < 6; ++i) {
    if (i == 5 && line.size() >= 8) secrets.push_back(line);
  }
  return secrets;
}

class InstallHaLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    // Two independent nodes, each with its own data: a lab that has been
    // made a pair before is brought up anew.
    bool fresh = Exec("A", "test -e /etc/pavra2.conf || test -e /root/.nvx-lab/pair-accounts")
                     .exit_code != 0 &&
                 Exec("B", "test -e /etc/pavra2.conf").exit_code != 0;
    if (!fresh) {
      Lab({"down"});
      // NVX_LAB_BIN, as for lab/lab itself, may name a copy of the programs
      // that a rebuild cannot change under a running test.
      const char* bin = std::getenv("NVX_LAB_BIN");
      LabRun up = Lab({"up", "--bin", bin != nullptr && *bin != '\0' ? bin : NVX_BIN_DIR});
      ASSERT_EQ(up.exit_code, 0) << up.output;
    }
    // The package takes half a minute to make: it is made while the first
    // scenarios run, for the second install.
    package_ = StartBuildingDebianPackage(NVX_BIN_DIR);
    login_password_ = Trimmed(Lab({"secret", "login-password"}).output);
    original_db_password_ = Trimmed(Lab({"secret", "db-root-password"}).output);
  }

  static void TearDownTestSuite() {
    if (::geteuid() != 0 || original_db_password_.empty()) return;
    SetDbRootPassword(original_db_password_);
    Exec("B", std::string("test -e ") + kSavedKeys + " && cat " + kSavedKeys +
                  " >> /home/nvxadmin/.ssh/authorized_keys && rm -f " + kSavedKeys);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the lab needs root";
  }

  // The root password of both databases, and the lab's option file with it.
  static void SetDbRootPassword(const std::string& password) {
    std::string escaped;
    for (char c : password) {
      if (c == '\\' || c == '"') escaped += '\\';
      escaped += c;
    }
    for (const char* node : kNodes) {
      std::string literal = "'";
      for (char c : password) literal += (c == '\'' || c == '\\') ? std::string("\\") + c : std::string(1, c);
      literal += "'";
      Exec(node, "mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf",
           "SET sql_log_bin=0; ALTER USER root@localhost IDENTIFIED BY " + literal + ";\n");
      testing::PutFile(node, kDbRootCnf,
                       "[client]\nuser=root\npassword=\"" + escaped + "\"\n", "0600");
    }
  }

  static std::vector<std::string> CommonArgs(const std::string& db_password,
                                             const std::string& gateway = kLabGatewayIp) {
    return {"-gateway", gateway, "-nic", "eth0", "-db-root-pw", db_password, "-yes"};
  }

 public:
  // The scenarios, in the order they build on each other: one fresh lab,
  // the installs in turn, the fixture compared last.
  void BadInputIsRefusedBeforeAnythingChanges();
  void SudoUserWithPasswordMakesTheIPv4Pair();
  void ChangeIpMovesTheIPv4Pair() { ChangeIpOnTheIPv4Pair(kNastyDbPassword); }
  void SecondInstallOverTheHealthyPairUsesTheKeyAsTheSudoUser();
  void AnotherPeerIsRefusedUnlessForcedThenIPv4Pair();
  void ChangeIpMakesTheIPv4PairDualStack() { ChangeIpOnTheIPv4PairToDualStack(kNastyDbPassword); }
  void DualStackFromConfigCompletesAfterAnInterruptedRun();
  void DailyCommandsOnThePair() { DailyCommandsOnTheInstalledPair(); }
  void DbSyncOnThePair() { DbSyncOnTheInstalledPair(kNastyDbPassword); }
  void AutoDbsyncOnThePair() { AutoDbsyncOnTheInstalledPair(kNastyDbPassword); }
  void UpgradesOnThePair();
  void AutoDbsyncGatesOnThePair() { AutoDbsyncGatesOnTheInstalledPair(); }
  void LabFixturePairMatchesWhatTheProductMakes();

 protected:
  static std::string login_password_;
  static std::string original_db_password_;
  static std::future<Result<std::string>> package_;
  // Node -> what the pair install-ha made consists of (PairFacts).
  static std::map<std::string, std::map<std::string, std::string>> installed_facts_;
};

std::string InstallHaLabTest::login_password_;
std::string InstallHaLabTest::original_db_password_;
std::future<Result<std::string>> InstallHaLabTest::package_;
std::map<std::string, std::map<std::string, std::string>> InstallHaLabTest::installed_facts_;

void InstallHaLabTest::BadInputIsRefusedBeforeAnythingChanges() {
  const std::string bad_json = "/tmp/bad.json";
  const std::string two_objects = "/tmp/two.json";
  const std::string own_interface = "/tmp/own-interface.json";
  const std::string family_mismatch = "/tmp/family.json";
  testing::PutFile("A", bad_json, "{\"virtualIp\": ", "0600");
  testing::PutFile("A", two_objects, "{\"virtualIp\": \"198.51.100.100\"} {}", "0600");
  testing::PutFile("A", own_interface,
                   R"({"interface": "eth0", "peerSshUser": "root", "dbRootPass": "x",
                       "timeServer": "198.51.100.1",
                       "ipv4": {"enabled": true, "virtualIp": "198.51.100.100",
                                "myIp": "198.51.100.11", "peerIp": "198.51.100.12",
                                "gateway": "198.51.100.1", "interface": "eth0"}})",
                   "0600");
  testing::PutFile("A", family_mismatch,
                   R"({"interface": "eth0", "peerSshUser": "root", "dbRootPass": "x",
                       "timeServer": "198.51.100.1",
                       "ipv6": {"enabled": true, "virtualIp": "fd00:5ee::100",
                                "myIp": "198.51.100.11", "peerIp": "fd00:5ee::12",
                                "gateway": "fd00:5ee::1"}})",
                   "0600");
  std::map<std::string, std::string> before;
  for (const char* node : kNodes) before[node] = NodeSnapshot(node);

  const std::string b = std::string("root@") + kLabNodeBIp;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-vip", kLabVip, "-nic", "eth0", "-db-root-pw", "x", "-time-server", "t", "-yes"},
       "missing args for -slave"},
      {{"-slave", b, "-vip", kLabVip, "-nic", "eth0", "-db-root-pw", "x", "-yes"},
       "missing args for -time-server"},
      {{"-slave", b, "-vip", kLabVip, "-nic", "eth0", "-db-root-pw", "x", "-time-server", "t"},
       "at least one of '-gateway' or '-datalink' should be given"},
      {{"-slave", b, "-vip", kLabVip, "-timeout", "0"}, "unexpected timeout: 0"},
      {{"-slave", b, "-vip", kLabVip, "-gateway", kLabGatewayIp, "-nic", "eth0123456789abc",
        "-db-root-pw", "x", "-time-server", "t", "-yes"},
       "name too long: eth0123456789abc"},
      {{"-slave", b, "-vip", kLabVip, "-gateway", kLabGatewayIp, "-nic", "eth0", "-myip",
        "198.51.100.99", "-db-root-pw", "x", "-time-server", "t", "-yes"},
       "Interface eth0 does not have IP address 198.51.100.99"},
      {{"-slave", b, "-vip", kLabVip, "-gateway", kLabGatewayIp, "-nic", "eth0", "-cidr",
        "203.0.113.0/24", "-db-root-pw", original_db_password_, "-time-server", "t", "-yes"},
       "ipv4.virtualIp is not in cidr 203.0.113.0/24"},
      {{"-config", bad_json, "-yes"}, "parse /tmp/bad.json: "},
      {{"-config", two_objects, "-yes"}, "parse /tmp/two.json: "},
      {{"-config", own_interface, "-yes"},
       "ipv4.interface is not supported; configure top-level interface only"},
      {{"-config", family_mismatch, "-yes"}, "ipv6.myIp address family differs from virtualIp"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunInstall(c.args);
    EXPECT_EQ(run.exit_code, 1) << RunOutput(run);
    EXPECT_NE(run.output.find(c.message), std::string::npos)
        << "expected \"" << c.message << "\" in " << RunOutput(run);
  }
  for (const char* node : kNodes) EXPECT_EQ(NodeSnapshot(node), before[node]) << node;
}

void InstallHaLabTest::SudoUserWithPasswordMakesTheIPv4Pair() {
  // Key login of the sudo user to B is not set up yet: the install does it.
  // The lab's own key goes back at the end of the suite.
  Exec("B", std::string("cp /home/nvxadmin/.ssh/authorized_keys ") + kSavedKeys +
                " && : > /home/nvxadmin/.ssh/authorized_keys");
  SetDbRootPassword(kNastyDbPassword);
  std::vector<std::string> args = {"-slave",
                                   std::string("nvxadmin:") + login_password_ + "@" + kLabNodeBIp,
                                   "-vip", kLabVip, "-time-server", kNastyTimeServers, "-repo",
                                   kNastyRepo};
  for (const std::string& a : CommonArgs(kNastyDbPassword)) args.push_back(a);
  ToolRun run = RunInstall(args, "root", /*sample_secrets=*/true);
  ASSERT_EQ(run.exit_code, 0) << RunOutput(run);
  EXPECT_NE(run.output.find("OK, installation completed."), std::string::npos);
  EXPECT_NE(run.output.find("configuring nvxadmin SSH pubkey login ..."), std::string::npos);

  ExpectInstalledPair({kLabVip, kLabNodeAIp, kLabNodeBIp, false});
  // B's own data went into the backup on B before it was overwritten.
  EXPECT_EQ(Exec("B", "zgrep -l zone-nvx-b /var/lib/nimvex/mysql-backup/*").exit_code, 0);

  for (const char* node : kNodes) {
    SCOPED_TRACE(node);
    EXPECT_EQ(Exec(node, "ls /tmp/nvx-pwned-*").exit_code, 2) << Exec(node, "ls /tmp").output;
    EXPECT_EQ(Trimmed(Exec(node, "nimvex-ctl show_configuration | grep '^chrony.serverIp.1='")
                          .output),
              "chrony.serverIp.1=a'b;touch /tmp/nvx-pwned-ts");
  }
  std::vector<std::string> secrets = RunSecrets(login_password_, kNastyDbPassword);
  // The login, root, HA admin and replication passwords (the VRRP password
  // only in secure mode).
  ASSERT_GE(secrets.size(), 4u) << "could not read the generated passwords back";
  for (const char* node : kNodes) {
    SCOPED_TRACE(node);
    std::string samples = Exec(node, std::string("cat ") + kSamples).output;
    EXPECT_GT(samples.size(), 100u);
    std::string logs = Exec(node, "journalctl --no-pager 2>/dev/null; cat /var/log/pavra2/* "
                                  "/var/log/nimvex/* /usr/local/nimvex/logs/* 2>/dev/null")
                           .output;
    for (const std::string& secret : secrets) {
      EXPECT_EQ(samples.find(secret), std::string::npos) << "a process list showed " << secret;
      EXPECT_EQ(logs.find(secret), std::string::npos) << "a log showed " << secret;
      EXPECT_EQ(run.output.find(secret), std::string::npos) << "the output showed " << secret;
    }
  }
}

// Over the IPv6 pair change-ip left, run from the Debian package as an
// operator installs it on node A: the tool copies its packaged self and
// the daemon beside it to both nodes.
void InstallHaLabTest::SecondInstallOverTheHealthyPairUsesTheKeyAsTheSudoUser() {
  ASSERT_TRUE(package_.valid());
  Result<std::string> deb = package_.get();
  ASSERT_TRUE(deb) << deb.error().message();
  Status installed = InstallDebianPackage("A", *deb);
  std::filesystem::remove_all(std::filesystem::path(*deb).parent_path());
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(Trimmed(Exec("A", "dpkg-query -W -f '${Status}' nimvex-ha").output),
            "install ok installed");

  std::vector<std::string> args = {"-slave", std::string("nvxadmin@[") + kLabNodeBIp6 + "]",
                                   "-vip", kLabVip6, "-time-server", kLabGatewayIp6};
  for (const std::string& a : CommonArgs(kNastyDbPassword, kLabGatewayIp6)) args.push_back(a);
  ToolRun run = RunInstall(args, "nvxadmin", /*sample_secrets=*/false, kPackagedTool);
  ASSERT_EQ(run.exit_code, 0) << RunOutput(run);
  EXPECT_EQ(run.output.find("SSH pubkey login ..."), std::string::npos) << run.output;
  ExpectInstalledPair({kLabVip6, kLabNodeAIp6, kLabNodeBIp6, false});
  const std::string packaged =
      Exec("A", "cd /usr/sbin && sha256sum pavra2 nimvex-hamon | cut -d' ' -f1").output;
  for (const char* node : kNodes) {
    EXPECT_EQ(Exec(node, "sha256sum /usr/local/bin/pavra2 /usr/local/pavra2/bin/nimvex-hamon | "
                         "cut -d' ' -f1")
                  .output,
              packaged)
        << node << ": the installed programs are not the package's";
  }
}

void InstallHaLabTest::AnotherPeerIsRefusedUnlessForcedThenIPv4Pair() {
  std::vector<std::string> args = {"-slave", std::string("root@") + kLabNodeBIp, "-vip", kLabVip,
                                   "-time-server", kLabGatewayIp};
  for (const std::string& a : CommonArgs(kNastyDbPassword)) args.push_back(a);
  ToolRun refused = RunInstall(args);
  EXPECT_EQ(refused.exit_code, 1) << RunOutput(refused);
  EXPECT_NE(refused.output.find(std::string("Peer[") + kLabNodeBIp6 +
                                "] exists: cannot switch to " + kLabNodeBIp),
            std::string::npos)
      << RunOutput(refused);

  args.push_back("-force");
  ToolRun run = RunInstall(args);
  ASSERT_EQ(run.exit_code, 0) << RunOutput(run);
  ExpectInstalledPair({kLabVip, kLabNodeAIp, kLabNodeBIp, false});
}

void InstallHaLabTest::DualStackFromConfigCompletesAfterAnInterruptedRun() {
  nlohmann::json config = {
      {"interface", "eth0"},
      {"peerSshUser", "root"},
      {"peerSshPass", ""},
      {"peerSshPort", 22},
      {"dbRootPass", kNastyDbPassword},
      {"timeServer", kLabGatewayIp},
      {"ipv4",
       {{"enabled", true}, {"virtualIp", kLabVip}, {"myIp", kLabNodeAIp},
        {"peerIp", kLabNodeBIp}, {"gateway", kLabGatewayIp}, {"cidr", "198.51.100.0/24"}}},
      {"ipv6",
       {{"enabled", true}, {"virtualIp", kLabVip6}, {"myIp", kLabNodeAIp6},
        {"peerIp", kLabNodeBIp6}, {"gateway", kLabGatewayIp6}, {"cidr", "fd00:5ee::/64"}}},
  };
  testing::PutFile("A", "/root/dual.json", config.dump(2), "0600");
  std::vector<std::string> args = {"-config", "/root/dual.json", "-yes", "-force"};

  // Killed while the databases are being copied.
  std::string command = Join(std::vector<std::string>{kTool, "install-ha"}) + " " + Join(args);
  LabRun killed = Exec(
      "A", fmt::format("cd /tmp && {{ {} > {} 2>&1 < /dev/null & }}; pid=$!; n=0; "
                       "until pgrep -x mysqldump >/dev/null || pgrep -x mariadb-dump >/dev/null; do "
                       "kill -0 $pid || exit 3; n=$((n+1)); [ $n -lt 3000 ] || exit 4; sleep 0.05; "
                       "done; kill -9 $pid; wait $pid; exit 0",
                       command, kRunLog));
  ASSERT_EQ(killed.exit_code, 0) << killed.output << Exec("A", std::string("cat ") + kRunLog).output;

  ToolRun run = RunInstall(args);
  ASSERT_EQ(run.exit_code, 0) << RunOutput(run);
  ExpectInstalledPair({kLabVip, kLabNodeAIp, kLabNodeBIp, true});
  for (const char* node : kNodes) {
    std::string props = Exec(node, "nimvex-ctl show_configuration").output;
    EXPECT_NE(props.find(std::string("management.server.vip6=") + kLabVip6), std::string::npos);
    EXPECT_NE(props.find(std::string("management.server.vip=") + kLabVip), std::string::npos);
  }
}

// What a pair consists of on one node, for comparing two pairs.
std::map<std::string, std::string> PairFacts(const std::string& node) {
  std::map<std::string, std::string> facts;
  facts["modes"] = Exec(node,
                        "stat -c '%n %a %U' /usr/local/pavra2/bin/* /usr/local/bin/pavra2 "
                        "/etc/keepalived/keepalived.conf /etc/logrotate.d/nimvex-ha "
                        "/etc/systemd/system/nimvex-ha.service /etc/pavra2.conf | sort")
                       .output;
  // Grants without the password hashes (each pair has its own passwords).
  facts["grants"] = Exec(node, std::string(kDb) +
                                   "'SHOW GRANTS FOR nimvex_ha@localhost; "
                                   "SELECT user, host FROM mysql.user "
                                   "WHERE user LIKE \"nimvex\\_%\" ORDER BY user, host' | "
                                   "sed \"s/ IDENTIFIED BY PASSWORD '[^']*'//\"")
                        .output;
  facts["my.cnf"] = Exec(node,
                         "grep -E '^(server[-_]id|auto[-_]increment|log[-_]bin|binlog|"
                         "skip[-_]slave|relay|log[-_]slave)' /etc/mysql/my.cnf | sort")
                        .output;
  facts["unit"] = Exec(node, "grep -E '^(After|Requires|ExecStart|Restart)' "
                             "/etc/systemd/system/nimvex-ha.service | sed 's/-vrid [0-9]*//'")
                      .output;
  std::string record = Exec(node, "cat /etc/pavra2.conf").output;
  nlohmann::json json = nlohmann::json::parse(record, nullptr, false);
  if (!json.is_discarded()) {
    json.erase("vrid");
    std::set<std::string> keys;
    for (auto& [k, v] : json.items()) keys.insert(k);
    std::string shown;
    for (const std::string& k : keys) shown += k + "=" + json[k].dump() + "\n";
    facts["record"] = shown;
  }
  return facts;
}

// The upgrades rewrite generated files (upgrade-ha its own way): what
// install-ha made is read first, for the comparison with the lab fixture.
void InstallHaLabTest::UpgradesOnThePair() {
  for (const char* node : kNodes) installed_facts_[node] = PairFacts(node);
  UpgradesOnTheInstalledPair(kNastyDbPassword);
}

void InstallHaLabTest::LabFixturePairMatchesWhatTheProductMakes() {
  // What install-ha made, as read before the upgrades rewrote it.
  std::map<std::string, std::map<std::string, std::string>> product = installed_facts_;
  ASSERT_FALSE(product.empty());

  testing::LabPairOptions options;
  options.dual_stack = true;
  options.start_daemon = false;
  Status made = testing::SetUpLabPair(options);
  ASSERT_TRUE(made) << made.error().message();
  for (const char* node : kNodes) {
    std::map<std::string, std::string> fixture = PairFacts(node);
    for (const auto& [name, value] : product[node]) {
      EXPECT_EQ(fixture[name], value) << node << ": " << name;
    }
  }
  testing::TearDownLabPair();
}

// One test: each scenario starts from the state the one before left (a test
// run by itself would not), so they run in one process, in order.
TEST_F(InstallHaLabTest, InstallsTheLabPairInEveryForm) {
  struct Scenario {
    const char* name;
    void (InstallHaLabTest::*run)();
  };
  const Scenario scenarios[] = {
      {"bad input is refused before anything changes",
       &InstallHaLabTest::BadInputIsRefusedBeforeAnythingChanges},
      {"the sudo user with password login makes the IPv4 pair",
       &InstallHaLabTest::SudoUserWithPasswordMakesTheIPv4Pair},
      {"change-ip moves the IPv4 pair to new addresses, then to IPv6",
       &InstallHaLabTest::ChangeIpMovesTheIPv4Pair},
      {"a second install over the healthy pair from the Debian package, key login as the sudo user",
       &InstallHaLabTest::SecondInstallOverTheHealthyPairUsesTheKeyAsTheSudoUser},
      {"another peer is refused unless forced, then the IPv4 pair",
       &InstallHaLabTest::AnotherPeerIsRefusedUnlessForcedThenIPv4Pair},
      {"change-ip makes the IPv4 pair dual stack", &InstallHaLabTest::ChangeIpMakesTheIPv4PairDualStack},
      {"dual stack from -config completes after an interrupted run",
       &InstallHaLabTest::DualStackFromConfigCompletesAfterAnInterruptedRun},
      {"the operator's daily commands on the installed pair",
       &InstallHaLabTest::DailyCommandsOnThePair},
      {"db-sync by the operator on the installed pair", &InstallHaLabTest::DbSyncOnThePair},
      {"auto-dbsync and the service check's repairs on the installed pair",
       &InstallHaLabTest::AutoDbsyncOnThePair},
      {"upgrades on the installed pair", &InstallHaLabTest::UpgradesOnThePair},
      {"auto-dbsync's gates and a split pair", &InstallHaLabTest::AutoDbsyncGatesOnThePair},
      {"the lab fixture's pair matches what the product makes",
       &InstallHaLabTest::LabFixturePairMatchesWhatTheProductMakes},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    std::cout << "[ scenario ] " << scenario.name << std::endl;
    auto start = std::chrono::steady_clock::now();
    (this->*scenario.run)();
    std::cout << "[ scenario ] " << scenario.name << ": "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()
              << " s" << std::endl;
  }
}

}  // namespace
}  // namespace nvx
