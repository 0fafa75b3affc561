// change-ip on the pair install-ha made in the lab, run in node A as an
// operator runs it (scenarios of the install-ha lab test, see
// change_ip_lab_scenarios.h):
//   - refusals before anything changes, both nodes compared before and
//     after: a family switch without -allow-management-ip-family-change,
//     with it but without -yes-i-understand-management-network-risk, a
//     -config file with an unknown key or with two JSON objects, a -myip
//     outside the installed network; on a dual-stack pair the flag form and
//     a -config file that leaves one family;
//   - the flag form moving both nodes and the VIP to new addresses of the
//     installed network, cut short once the pair is down (the peer's
//     nimvex-ctl fails once), completed by the same command run again;
//   - an IPv4 pair moved to IPv6 with both risk flags, the risk text on
//     standard error;
//   - an IPv4 pair made dual stack by -config.
// After each change the pair is checked from the wire: the VIPs answer from
// A only, replication carries a row each way between the new addresses, the
// management node answers through the new VIP with DB.url naming it, and
// both install records name the new addresses.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/shell.h"
#include "fixtures/lab.h"
#include "fixtures/lab_pair.h"
#include "install/change_ip_lab_scenarios.h"
#include "install/node_snapshot_lab.h"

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
using testing::LabRun;
using testing::LabSlaveRuns;
using testing::LabSlaveStatus;
using testing::LabSql;
using testing::LabVipHolder;
using testing::ListingField;
using testing::Trimmed;
using testing::WaitFor;

const char* const kNodes[] = {"A", "B"};

constexpr char kTool[] = "/opt/pavra2-dev/bin/pavra2";
// In node A: the run's words, its standard output and standard error.
constexpr char kRunScript[] = "/root/change-ip.sh";
constexpr char kRunOut[] = "/root/change-ip.out";
constexpr char kRunErr[] = "/root/change-ip.err";
// Seconds each replication wait of a run may take.
constexpr char kTimeout[] = "120";

// The flag form's new addresses, in the installed network.
constexpr char kNewNodeAIp[] = "198.51.100.21";
constexpr char kNewNodeBIp[] = "198.51.100.22";
constexpr char kNewVip[] = "198.51.100.110";
constexpr char kLabNetwork6[] = "fd00:5ee::/64";
// An address of another network, given to A for the refusal of a -myip
// outside the installed one.
constexpr char kForeignNodeAIp[] = "203.0.113.21";

// The lab's sshd listens on each node's own addresses only; this drop-in
// adds the new ones while the pair uses them.
constexpr char kSshDropIn[] = "/etc/ssh/sshd_config.d/nvx-change-ip.conf";
// The lab's nimvex-ctl fails once for the command word written here.
constexpr char kFailOnce[] = "/run/nimvex/fail-once";

constexpr char kRiskText[] =
    "Changing management IP address family may disconnect or lose management of hosts, "
    "primary storage, backup storage, VPC routers, console proxy, and external agents that "
    "still use the old IP version.";
constexpr char kCompleted[] = "OK, change-ip completed.";

struct ChangeIpRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string Shown(const ChangeIpRun& run) {
  return fmt::format("exit status {}\n--- standard output:\n{}--- standard error:\n{}",
                     run.exit_code, run.out, run.err);
}

// pavra2 change-ip WORDS as root in node A, from a script file: the
// database password stays out of the harness's own argument list.
ChangeIpRun RunChangeIp(const std::vector<std::string>& words) {
  std::string command = ShellQuote(kTool) + " change-ip";
  for (const std::string& w : words) command += " " + ShellQuote(w);
  testing::PutFile("A", kRunScript,
                   fmt::format("cd /tmp && {} > {} 2> {} < /dev/null\n", command, kRunOut, kRunErr),
                   "0700");
  auto start = std::chrono::steady_clock::now();
  LabRun run = Exec("A", std::string("sh ") + kRunScript);
  auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                               start);
  ChangeIpRun result{run.exit_code, Exec("A", std::string("cat ") + kRunOut).output,
                     Exec("A", std::string("cat ") + kRunErr).output};
  // The task runner's timings, for the test log.
  std::istringstream lines(result.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Task ") != std::string::npos || line.starts_with("Total spend")) {
      std::cout << "    " << line << "\n";
    }
  }
  Exec("A", fmt::format("rm -f {} {} {}", kRunScript, kRunOut, kRunErr));
  std::cout << "    change-ip: exit status " << run.exit_code << " after " << took.count() << " s"
            << std::endl;
  return result;
}

// A -config file in node A's /root.
std::string PutConfig(const std::string& name, const std::string& text) {
  std::string path = "/root/" + name + ".json";
  testing::PutFile("A", path, text, "0600");
  return path;
}

// The top level of a -config file: the peer by root's key, the lab's
// interface, the database root password.
nlohmann::json ConfigBase(const std::string& db_root_password) {
  return {{"interface", "eth0"},
          {"peerSshUser", "root"},
          {"peerSshPort", 22},
          {"dbRootPass", db_root_password}};
}

nlohmann::json LabIPv6Family() {
  return {{"enabled", true},         {"virtualIp", kLabVip6},      {"myIp", kLabNodeAIp6},
          {"peerIp", kLabNodeBIp6},  {"gateway", kLabGatewayIp6}, {"cidr", kLabNetwork6}};
}

// NodeSnapshot without what a running pair changes by itself: the
// replica's log names, positions and counters move with every heartbeat
// the management node writes.
std::string StableSnapshot(const std::string& node) {
  static const std::set<std::string> kMoving = {
      "Slave_IO_State",         "Master_Log_File",         "Read_Master_Log_Pos",
      "Relay_Log_File",         "Relay_Log_Pos",           "Relay_Master_Log_File",
      "Exec_Master_Log_Pos",    "Relay_Log_Space",         "Seconds_Behind_Master",
      "Gtid_IO_Pos",            "Gtid_Slave_Pos",          "Slave_SQL_Running_State",
      "Slave_received_heartbeats", "Executed_log_entries", "Master_last_event_time",
      "Slave_last_event_time",  "Master_Slave_time_diff",  "Slave_DDL_Groups",
      "Slave_Non_Transactional_Groups", "Slave_Transactional_Groups"};
  auto split = [](const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    if (!line.empty() && line.back() == '\t') fields.emplace_back();
    return fields;
  };
  std::string header =
      Exec(node,
           "mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf -B -e 'SHOW SLAVE STATUS' | "
           "head -1")
          .output;
  while (!header.empty() && (header.back() == '\n' || header.back() == '\r')) header.pop_back();
  const std::vector<std::string> names = split(header);

  std::istringstream snapshot(NodeSnapshot(node));
  std::string stable;
  for (std::string line; std::getline(snapshot, line);) {
    std::vector<std::string> fields = split(line);
    if (names.size() > 10 && fields.size() == names.size()) {
      line.clear();
      for (size_t i = 0; i < fields.size(); ++i) {
        line += (i ? "\t" : "") + (kMoving.count(names[i]) ? std::string("*") : fields[i]);
      }
    }
    stable += line + "\n";
  }
  return stable;
}

// Each run ends with exit status 1 and its message, and neither node
// changed.
struct Refusal {
  const char* what;
  std::vector<std::string> words;
  std::string message;
};

void ExpectRefusedWithoutChange(const std::vector<Refusal>& refusals) {
  // A pair just changed is still starting its management nodes: the
  // comparison starts once both run.
  for (const char* node : kNodes) {
    EXPECT_TRUE(WaitFor(
        [&] { return Exec(node, "nimvex-ctl status | grep -q '^MN status: Running'").exit_code == 0; },
        std::chrono::seconds(90)))
        << node << ": the management node does not run";
  }
  std::map<std::string, std::string> before;
  for (const char* node : kNodes) before[node] = StableSnapshot(node);
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    ChangeIpRun run = RunChangeIp(r.words);
    EXPECT_EQ(run.exit_code, 1) << Shown(run);
    EXPECT_NE(run.err.find(r.message), std::string::npos)
        << "expected \"" << r.message << "\" on standard error; " << Shown(run);
    EXPECT_EQ(run.out.find(kCompleted), std::string::npos) << Shown(run);
  }
  for (const char* node : kNodes) EXPECT_EQ(StableSnapshot(node), before[node]) << node;
}

// The nodes on eth0 that carry `ip`: "A", "B", "AB" or "".
std::string Holders(const std::string& ip) {
  std::string needle = (ip.find(':') != std::string::npos ? "inet6 " : "inet ") + ip + "/";
  std::string holders;
  for (const char* node : kNodes) {
    if (Exec(node, "ip -o addr show dev eth0").output.find(needle) != std::string::npos) {
      holders += node;
    }
  }
  return holders;
}

// `vip` is on A only, and on the wire A answers for it: B, made to ask
// afresh, learns A's hardware address.
void ExpectVipOnAOnly(const std::string& vip) {
  SCOPED_TRACE(vip);
  std::string holders;
  EXPECT_TRUE(WaitFor([&] { return (holders = Holders(vip)) == "A"; }, std::chrono::seconds(60)))
      << "held by '" << holders << "'";
  const std::string mac = Trimmed(Exec("A", "cat /sys/class/net/eth0/address").output);
  const std::string family = vip.find(':') != std::string::npos ? "-6" : "-4";
  std::string neighbour;
  EXPECT_TRUE(WaitFor(
      [&] {
        neighbour = Exec("B", fmt::format("ip {0} neigh flush to {1}; ping {0} -c 1 -W 1 {1} "
                                          ">/dev/null 2>&1; ip {0} neigh show to {1}",
                                          family, vip))
                        .output;
        return neighbour.find("lladdr " + mac) != std::string::npos;
      },
      std::chrono::seconds(30)))
      << "B's neighbour entry: " << neighbour << "A's eth0: " << mac;
}

// Both replicas run from the other node's address, and a row written on
// each node arrives on the other.
void ExpectReplicationBothWays(const std::string& a_ip, const std::string& b_ip) {
  const std::map<std::string, std::string> master_of = {{"A", b_ip}, {"B", a_ip}};
  for (const auto& [node, master] : master_of) {
    EXPECT_TRUE(WaitFor([&] { return LabSlaveRuns(node); }, std::chrono::seconds(60)))
        << node << ":\n"
        << LabSlaveStatus(node);
    EXPECT_EQ(ListingField(LabSlaveStatus(node), "Master_Host"), master) << node;
  }
  const std::string count = "SELECT COUNT(*) FROM nimvex.change_ip_probe";
  LabSql("A",
         "DROP TABLE IF EXISTS nimvex.change_ip_probe; "
         "CREATE TABLE nimvex.change_ip_probe (id INT PRIMARY KEY); "
         "INSERT INTO nimvex.change_ip_probe VALUES (1)");
  EXPECT_TRUE(WaitFor([&] { return LabSql("B", count) == "1"; }, std::chrono::seconds(30)))
      << "A's row did not reach B: " << LabSql("B", count);
  LabSql("B", "INSERT INTO nimvex.change_ip_probe VALUES (2)");
  EXPECT_TRUE(WaitFor([&] { return LabSql("A", count) == "2"; }, std::chrono::seconds(30)))
      << "B's row did not reach A: " << LabSql("A", count);
  LabSql("A", "DROP TABLE IF EXISTS nimvex.change_ip_probe");
}

// The management node's property `key` on `node`; "" when it is not set.

std::string UrlHost(const std::string& ip) {
  return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

// What a pair is made of, by family; a family with an empty VIP is not
// there. The database and the management node use the IPv4 family when
// there is one.
struct PairAddresses {
  std::string vip, a, b;
  std::string vip6, a6, b6;
};

void ExpectRecord(const std::string& node, const PairAddresses& p) {
  SCOPED_TRACE(node);
  const bool is_a = node == "A";
  const nlohmann::json record = NodeInstallRecord(node);
  const std::string text = record.dump(2);
  ASSERT_TRUE(record.is_object()) << Exec(node, "cat /etc/pavra2.conf").output;
  const bool v4 = !p.vip.empty();
  EXPECT_EQ(record.value("nodeip", ""), v4 ? (is_a ? p.a : p.b) : (is_a ? p.a6 : p.b6)) << text;
  EXPECT_EQ(record.value("peerip", ""), v4 ? (is_a ? p.b : p.a) : (is_a ? p.b6 : p.a6)) << text;
  EXPECT_EQ(record.value("dbvip", ""), v4 ? p.vip : p.vip6) << text;
  struct Family {
    const char* key;
    std::string vip, mine, other;
  };
  for (const Family& f : {Family{"ipv4", p.vip, is_a ? p.a : p.b, is_a ? p.b : p.a},
                          Family{"ipv6", p.vip6, is_a ? p.a6 : p.b6, is_a ? p.b6 : p.a6}}) {
    const nlohmann::json section = record.value(f.key, nlohmann::json::object());
    if (f.vip.empty()) {
      EXPECT_FALSE(section.value("enabled", false)) << f.key << " in " << text;
      continue;
    }
    EXPECT_TRUE(section.value("enabled", false)) << f.key << " in " << text;
    EXPECT_EQ(section.value("virtualIp", ""), f.vip) << f.key << " in " << text;
    EXPECT_EQ(section.value("nodeIp", ""), f.mine) << f.key << " in " << text;
    EXPECT_EQ(section.value("peerIp", ""), f.other) << f.key << " in " << text;
  }
}

// The pair works at `p`, seen from outside the product: VIPs, monitor,
// replication, management node, install records.
void ExpectPairWorksAt(const PairAddresses& p) {
  const bool v4 = !p.vip.empty();
  const std::string& vip = v4 ? p.vip : p.vip6;
  for (const std::string* v : {&p.vip, &p.vip6}) {
    if (!v->empty()) ExpectVipOnAOnly(*v);
  }
  for (const char* node : kNodes) {
    EXPECT_TRUE(WaitFor([&] { return Exec(node, "systemctl is-active nimvex-ha").exit_code == 0; },
                        std::chrono::seconds(60)))
        << node << ": the monitor does not run";
  }
  ExpectReplicationBothWays(v4 ? p.a : p.a6, v4 ? p.b : p.b6);

  // The management nodes use the database through the VIP, and the one
  // behind the VIP answers (it answers only once it reached that database).
  for (const char* node : kNodes) {
    EXPECT_EQ(NodeProperty(node, "DB.url"), "jdbc:mysql://" + UrlHost(vip) + ":3306") << node;
  }
  std::string answer;
  EXPECT_TRUE(WaitFor(
      [&] {
        answer = Trimmed(Exec("B", "curl -s -o /dev/null -w '%{http_code}' -X POST --max-time 3 "
                                   "http://" +
                                       UrlHost(vip) + ":8080/nimvex/api")
                             .output);
        return answer == "200";
      },
      std::chrono::seconds(120)))
      << "the management node behind " << vip << " answered " << answer;

  for (const char* node : kNodes) ExpectRecord(node, p);
}

// The new IPv4 addresses of the flag form on both nodes, with sshd
// listening on them, as an operator prepares the move; gone again at the
// end of the scenario.
class NewAddresses {
 public:
  NewAddresses() {
    const std::map<std::string, std::string> address = {{"A", kNewNodeAIp}, {"B", kNewNodeBIp}};
    for (const auto& [node, ip] : address) {
      Exec(node, fmt::format("ip addr add {}/24 dev eth0", ip));
      testing::PutFile(node, kSshDropIn, fmt::format("ListenAddress {}\n", ip), "0644");
      Exec(node, "systemctl restart ssh");
    }
    for (const auto& [node, ip] : address) {
      const std::string other = node == "A" ? kNewNodeBIp : kNewNodeAIp;
      EXPECT_TRUE(WaitFor(
          [&] {
            return Exec(node, fmt::format("timeout 2 bash -c '</dev/tcp/{}/22'", other)).exit_code ==
                   0;
          },
          std::chrono::seconds(30)))
          << "sshd does not answer on " << other;
    }
  }
  ~NewAddresses() {
    const std::map<std::string, std::string> address = {{"A", kNewNodeAIp}, {"B", kNewNodeBIp}};
    for (const auto& [node, ip] : address) {
      Exec(node, fmt::format("rm -f {} {}; systemctl restart ssh; ip addr del {}/24 dev eth0",
                             kSshDropIn, kFailOnce, ip));
    }
  }
};

void RefusalsOfTheSingleStackPair(const std::string& db_root_password,
                                  const std::string& to_ipv6) {
  nlohmann::json unknown = ConfigBase(db_root_password);
  unknown["ipv4"] = {{"enabled", true},      {"virtualIp", kLabVip},    {"myIp", kLabNodeAIp},
                     {"peerIp", kLabNodeBIp}, {"gateway", kLabGatewayIp}};
  unknown["standbyIp"] = kLabNodeBIp;
  const std::string unknown_path = PutConfig("change-ip-unknown", unknown.dump(2));
  const std::string two_path =
      PutConfig("change-ip-two", ConfigBase(db_root_password).dump(2) + "\n{}\n");
  Exec("A", fmt::format("ip addr add {}/24 dev eth0", kForeignNodeAIp));

  const std::vector<std::string> to_ipv6_flags = {
      "-slave",   std::string("root@[") + kLabNodeBIp6 + "]",
      "-myip",    kLabNodeAIp6,
      "-vip",     kLabVip6,
      "-gateway", kLabGatewayIp6,
      "-nic",     "eth0",
      "-db-root-pw", db_root_password};
  ExpectRefusedWithoutChange({
      {"a family switch without -allow-management-ip-family-change", to_ipv6_flags,
       fmt::format("changing master management IP address family is not supported: "
                   "old_ip={}, new_ip={}",
                   kLabNodeAIp, kLabNodeAIp6)},
      {"a family switch without -yes-i-understand-management-network-risk",
       {"-config", to_ipv6, "-allow-management-ip-family-change"},
       std::string(kRiskText) +
           " Re-run with -yes-i-understand-management-network-risk after verifying the risk."},
      {"an unknown key in the file",
       {"-config", unknown_path},
       "parse " + unknown_path + ": json: unknown field \"standbyIp\""},
      {"two JSON objects in the file",
       {"-config", two_path},
       "parse " + two_path + ": multiple JSON values are not supported"},
      {"-myip outside the installed network",
       {"-slave", std::string("root@") + kLabNodeBIp, "-myip", kForeignNodeAIp, "-gateway",
        kLabGatewayIp, "-nic", "eth0", "-db-root-pw", db_root_password},
       // The network as the record has it: install-ha without -cidr keeps
       // the interface's address with its prefix (198.51.100.11/24).
       "ipv4.myIp is not in cidr 198.51.100."},
  });
  Exec("A", fmt::format("ip addr del {}/24 dev eth0; rm -f {} {}", kForeignNodeAIp, unknown_path,
                        two_path));
}

// The database dumps in A's temporary directory.
std::string DumpsInTmp() {
  return Exec("A", "grep -l -s -m 1 'CHANGE MASTER TO' /tmp/* | sort").output;
}

// The run kept the master's dump where it said, outside the temporary
// directory, and left no other copy there.
void ExpectDumpKept(const ChangeIpRun& run, const std::string& dumps_before) {
  const std::string said = "Local database backuped to ";
  size_t at = run.out.find(said);
  ASSERT_NE(at, std::string::npos) << Shown(run);
  at += said.size();
  const std::string path = run.out.substr(at, run.out.find('\n', at) - at);
  EXPECT_FALSE(path.starts_with("/tmp/")) << path;
  EXPECT_EQ(Exec("A", "grep -q -m 1 'CHANGE MASTER TO' " + ShellQuote(path)).exit_code, 0)
      << path << " holds no dump";
  EXPECT_EQ(DumpsInTmp(), dumps_before) << "a dump was left in /tmp";
}

// Whether the pair moved.
bool FlagFormMovesThePairAfterAnInterruptedRun(const std::string& db_root_password) {
  const std::vector<std::string> words = {"-slave",   std::string("root@") + kNewNodeBIp,
                                          "-myip",    kNewNodeAIp,
                                          "-vip",     kNewVip,
                                          "-gateway", kLabGatewayIp,
                                          "-nic",     "eth0",
                                          "-db-root-pw", db_root_password,
                                          "-timeout", kTimeout};
  // Cut short once the pair is down: the peer's platform refuses its new
  // database URL once.
  testing::PutFile("B", kFailOnce, "config_ui\n", "0644");
  ChangeIpRun cut = RunChangeIp(words);
  EXPECT_EQ(cut.exit_code, 1) << Shown(cut);
  EXPECT_NE(cut.err.find("configure nimvex.ui dburl failed"), std::string::npos) << Shown(cut);
  EXPECT_NE(cut.err.find("Run the same change-ip command again"), std::string::npos) << Shown(cut);
  EXPECT_NE(Exec("B", std::string("test -e ") + kFailOnce).exit_code, 0)
      << "the run never reached the peer's platform";
  for (const char* node : kNodes) {
    EXPECT_EQ(Exec(node, "systemctl is-active nimvex-ha keepalived").output,
              "inactive\ninactive\n")
        << node << ": the pair is not down";
    const nlohmann::json record = NodeInstallRecord(node);
    EXPECT_EQ(record.is_object() ? record.value("nodeip", "") : "",
              node == std::string("A") ? kLabNodeAIp : kLabNodeBIp)
        << node << ": the record changed before the pair was up again";
  }

  const std::string dumps_before = DumpsInTmp();
  ChangeIpRun run = RunChangeIp(words);
  if (run.exit_code != 0) {
    ADD_FAILURE() << "the second run did not complete the change: " << Shown(run);
    return false;
  }
  EXPECT_NE(run.out.find(kCompleted), std::string::npos) << Shown(run);
  ExpectDumpKept(run, dumps_before);
  ExpectPairWorksAt({kNewVip, kNewNodeAIp, kNewNodeBIp, "", "", ""});
  EXPECT_EQ(Holders(kLabVip), "") << "the old VIP is still up";
  return true;
}

void BothRiskFlagsMoveThePairToIPv6(const std::string& to_ipv6) {
  ChangeIpRun run =
      RunChangeIp({"-config", to_ipv6, "-allow-management-ip-family-change",
                   "-yes-i-understand-management-network-risk", "-timeout", kTimeout});
  ASSERT_EQ(run.exit_code, 0) << Shown(run);
  EXPECT_NE(run.err.find(kRiskText), std::string::npos) << Shown(run);
  EXPECT_EQ(run.out.find(kRiskText), std::string::npos) << Shown(run);
  ExpectPairWorksAt({"", "", "", kLabVip6, kLabNodeAIp6, kLabNodeBIp6});
  EXPECT_EQ(Holders(kNewVip), "") << "the IPv4 VIP is still up";
}

}  // namespace

void ChangeIpOnTheIPv4Pair(const std::string& db_root_password) {
  std::string holder;
  ASSERT_TRUE(WaitFor([&] { return (holder = LabVipHolder()) == "A"; }, std::chrono::seconds(120)))
      << "the IPv4 VIP is on '" << holder << "', not on A";
  // IPv6 only: the IPv4 section is switched off, not left out (a family
  // the file does not name keeps its installed addresses).
  nlohmann::json ipv6_only = ConfigBase(db_root_password);
  ipv6_only["ipv4"] = {{"enabled", false}};
  ipv6_only["ipv6"] = LabIPv6Family();
  const std::string to_ipv6 = PutConfig("change-ip-ipv6", ipv6_only.dump(2));

  RefusalsOfTheSingleStackPair(db_root_password, to_ipv6);
  {
    NewAddresses prepared;
    if (FlagFormMovesThePairAfterAnInterruptedRun(db_root_password)) {
      BothRiskFlagsMoveThePairToIPv6(to_ipv6);
    }
  }
  Exec("A", "rm -f " + to_ipv6);
}

void ChangeIpOnTheIPv4PairToDualStack(const std::string& db_root_password) {
  std::string holder;
  ASSERT_TRUE(WaitFor([&] { return (holder = LabVipHolder()) == "A"; }, std::chrono::seconds(120)))
      << "the IPv4 VIP is on '" << holder << "', not on A";
  // Only the IPv6 section: IPv4 stays as installed.
  nlohmann::json add_ipv6 = ConfigBase(db_root_password);
  add_ipv6["ipv6"] = LabIPv6Family();
  const std::string dual = PutConfig("change-ip-dual", add_ipv6.dump(2));
  ChangeIpRun run = RunChangeIp({"-config", dual, "-timeout", kTimeout});
  ASSERT_EQ(run.exit_code, 0) << Shown(run);
  EXPECT_NE(run.out.find(kCompleted), std::string::npos) << Shown(run);
  EXPECT_EQ(run.err.find(kRiskText), std::string::npos) << "no family changed; " << Shown(run);
  ExpectPairWorksAt({kLabVip, kLabNodeAIp, kLabNodeBIp, kLabVip6, kLabNodeAIp6, kLabNodeBIp6});
  for (const char* node : kNodes) {
    EXPECT_EQ(NodeProperty(node, "management.server.vip"), kLabVip) << node;
    EXPECT_EQ(NodeProperty(node, "management.server.vip6"), kLabVip6) << node;
  }

  nlohmann::json ipv4_only = ConfigBase(db_root_password);
  ipv4_only["ipv6"] = {{"enabled", false}};
  const std::string single = PutConfig("change-ip-single", ipv4_only.dump(2));
  ExpectRefusedWithoutChange({
      {"a dual-stack pair in the flag form",
       {"-slave", std::string("root@") + kLabNodeBIp, "-myip", kLabNodeAIp, "-gateway",
        kLabGatewayIp, "-nic", "eth0", "-db-root-pw", db_root_password},
       "current HA is dual-stack; use change-ip -config to update dual-stack HA"},
      {"a dual-stack pair to single stack",
       {"-config", single},
       "dual-stack HA cannot be changed to single-stack HA"},
  });
  Exec("A", fmt::format("rm -f {} {}", dual, single));
}

}  // namespace nvx
