// The operator's daily commands on the pair install-ha made, as an
// operator types them on either node: status (also as JSON, and with the
// peer's cable cut), db-status (as JSON, and under a terminal with a real
// SQL error on the standby), collect-log (also without keepalived),
// demote, stop-node in its three forms and the refused fourth, and
// start-node (also refused for a DB.url that bypasses the VIP).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/shell.h"
#include "fixtures/lab.h"
#include "fixtures/lab_pair.h"
#include "install/installed_pair_lab_scenarios.h"

namespace nvx {
namespace {

using testing::Exec;
using testing::kLabNodeAIp;
using testing::kLabNodeBIp;
using testing::kLabVip;
using testing::Lab;
using testing::LabRun;
using testing::LabSlaveStatus;
using testing::LabSql;
using testing::LabVipHolder;
using testing::ListingField;
using testing::Trimmed;
using testing::WaitFor;

const char* const kNodes[] = {"A", "B"};

constexpr char kInstalledTool[] = "/usr/local/bin/pavra2";

// The installed tool on `node` in /root, standard error after standard
// output unless `words` redirect it.
LabRun Pavra2(const std::string& node, const std::string& words) {
  return Exec(node, std::string("cd /root && ") + kInstalledTool + " " + words);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string OtherNode(const std::string& node) { return node == "A" ? "B" : "A"; }

bool MnRuns(const std::string& node) {
  return !Trimmed(Exec(node, "ps ax | awk '/appName[=]nimvex/{print $1}'").output).empty();
}

bool Active(const std::string& node, const std::string& unit) {
  return Trimmed(Exec(node, "systemctl is-active " + unit).output) == "active";
}

// The management node's database URL on `node`, and a new one.
std::string DbUrl(const std::string& node) {
  return Trimmed(Exec(node, "nimvex-ctl show_configuration | sed -n 's/^DB\\.url=//p'").output);
}

void SetDbUrl(const std::string& node, const std::string& url) {
  LabRun set = Exec(node, "nimvex-ctl configure " + ShellQuote("DB.url=" + url));
  ASSERT_EQ(set.exit_code, 0) << set.output;
}

}  // namespace

void DailyCommandsOnTheInstalledPair() {
  std::string holder;
  ASSERT_TRUE(WaitFor([&] { return (holder = LabVipHolder()) == "A" || holder == "B"; },
                      std::chrono::seconds(120)));
  std::string standby = OtherNode(holder);

  // status: both reports, each with both families, and the UI note.
  for (const char* node : kNodes) {
    LabRun status = Pavra2(node, "status 2>&1");
    EXPECT_EQ(status.exit_code, 0) << node << ": " << status.output;
    EXPECT_EQ(Count(status.output, "Owns virtual address:"), 4u) << node << ": " << status.output;
    EXPECT_NE(status.output.find("Note: visit Nimvex UI with "), std::string::npos) << status.output;
  }
  LabRun local_json = Pavra2(holder, "status -json 2>/dev/null");
  nlohmann::json local = nlohmann::json::parse(local_json.output, nullptr, false);
  ASSERT_TRUE(local.is_object()) << local_json.output;
  EXPECT_EQ(local["ownsVip"], true) << local_json.output;
  LabRun both_json = Pavra2(holder, "status -json -secondary 2>/dev/null");
  std::istringstream both(both_json.output);
  nlohmann::json first, second;
  ASSERT_NO_THROW(both >> first >> second) << both_json.output;
  EXPECT_EQ(first["ownsVip"], true) << both_json.output;
  EXPECT_EQ(second["ownsVip"], false) << both_json.output;

  // db-status, healthy, then with the standby's SQL thread stopped by an
  // error: a row only the holder has, its table never replicated.
  auto keys_of = [](const std::string& text) {
    std::vector<std::string> keys;
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (doc.is_object()) {
      for (auto& [key, value] : doc.items()) keys.push_back(key);
    }
    return keys;
  };
  const std::vector<std::string> kDbStatusKeys = {"Master", "Slave", "PeerMaster", "PeerSlave"};
  EXPECT_EQ(keys_of(Pavra2(holder, "db-status -json 2>/dev/null").output), kDbStatusKeys);
  LabSql(holder, "SET sql_log_bin=0; CREATE TABLE nimvex.daily_probe (id INT PRIMARY KEY)");
  LabSql(holder, "INSERT INTO nimvex.daily_probe VALUES (1)");
  EXPECT_TRUE(WaitFor(
      [&] {
        std::string st = LabSlaveStatus(standby);
        return ListingField(st, "Slave_SQL_Running") == "No" && !ListingField(st, "Last_SQL_Error").empty();
      },
      std::chrono::seconds(60)))
      << LabSlaveStatus(standby);
  LabRun broken_json = Pavra2(holder, "db-status -json 2>/dev/null");
  EXPECT_EQ(keys_of(broken_json.output), kDbStatusKeys) << broken_json.output;
  // Under a terminal, as an operator sees it: the error row in bold red.
  LabRun table = Exec(holder, std::string("cd /root && script -qec '") + kInstalledTool +
                                  " db-status' /dev/null");
  EXPECT_EQ(table.exit_code, 0) << table.output;
  EXPECT_NE(table.output.find("\x1b[1;91mLast_SQL_Error\x1b[0m"), std::string::npos) << table.output;
  EXPECT_NE(table.output.find("daily_probe"), std::string::npos) << table.output;
  LabSql(standby, "SET sql_log_bin=0; CREATE TABLE nimvex.daily_probe (id INT PRIMARY KEY); START SLAVE");
  EXPECT_TRUE(WaitFor([&] { return ListingField(LabSlaveStatus(standby), "Slave_SQL_Running") == "Yes"; },
                      std::chrono::seconds(60)))
      << LabSlaveStatus(standby);
  LabSql(holder, "DROP TABLE nimvex.daily_probe");

  // collect-log: one archive here with the five files, nothing left in /tmp.
  LabRun collected = Exec(holder, std::string("rm -rf /root/cl && mkdir /root/cl && cd /root/cl && ") +
                                      kInstalledTool + " collect-log 2>&1");
  EXPECT_EQ(collected.exit_code, 0) << collected.output;
  EXPECT_NE(collected.output.find("Collected log: pavra2-log-"), std::string::npos) << collected.output;
  EXPECT_EQ(Trimmed(Exec(holder, "cd /root/cl && tar tzf pavra2-log-*.tgz | grep -v '^./$' | sort").output),
            std::string("./keepalived.data\n./keepalived_status.log\n./nimvex-ha.log\n./nx-vip-") +
                kLabVip + ".log\n./pavra2-status.log")
      << collected.output;
  EXPECT_EQ(Trimmed(Exec(holder, "ls -d /tmp/pavra2-log* 2>/dev/null").output), "");

  // demote: refused on the standby, the VIP moves from the holder.
  LabRun refused = Pavra2(standby, "demote 2>&1");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.output.find("VIP not here, run this command in peer node"), std::string::npos)
      << refused.output;
  LabRun demoted = Pavra2(holder, "demote 2>&1");
  EXPECT_EQ(demoted.exit_code, 0) << demoted.output;
  EXPECT_TRUE(WaitFor([&] { return LabVipHolder() == standby; }, std::chrono::seconds(60)))
      << "VIP on '" << LabVipHolder() << "'";
  std::swap(holder, standby);

  // stop-node: both options refused with nothing changed.
  LabRun conflict = Pavra2(holder, "stop-node -keepui -stopvip 2>&1");
  EXPECT_EQ(conflict.exit_code, 1);
  EXPECT_EQ(Trimmed(conflict.output), "cannot use '-keepui' and '-stopvip' at the same time");
  EXPECT_TRUE(Active(holder, "nimvex-ha") && Active(holder, "keepalived") && MnRuns(holder));
  EXPECT_EQ(LabVipHolder(), holder);

  // Without options: the VIP moves away and the platform stops; start-node
  // brings it back.
  LabRun stopped = Pavra2(holder, "stop-node 2>&1");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
  EXPECT_TRUE(WaitFor([&] { return LabVipHolder() == standby; }, std::chrono::seconds(60)));
  EXPECT_FALSE(Active(holder, "nimvex-ha"));
  EXPECT_FALSE(MnRuns(holder));
  LabRun started = Pavra2(holder, "start-node 2>&1");
  EXPECT_EQ(started.exit_code, 0) << started.output;
  EXPECT_TRUE(Active(holder, "nimvex-ha") && Active(holder, "keepalived"));
  EXPECT_TRUE(WaitFor([&] { return MnRuns(holder); }, std::chrono::seconds(60)));
  std::swap(holder, standby);
  ASSERT_EQ(LabVipHolder(), holder);

  // -keepui on the holder keeps the VIP there; -stopvip on the standby
  // stops keepalived.
  LabRun kept = Pavra2(holder, "stop-node -keepui 2>&1");
  EXPECT_EQ(kept.exit_code, 0) << kept.output;
  EXPECT_TRUE(Active(holder, "keepalived"));
  EXPECT_FALSE(WaitFor([&] { return LabVipHolder() != holder; }, std::chrono::seconds(10)));
  LabRun no_vrrp = Pavra2(standby, "stop-node -stopvip 2>&1");
  EXPECT_EQ(no_vrrp.exit_code, 0) << no_vrrp.output;
  EXPECT_FALSE(Active(standby, "keepalived"));

  // collect-log without keepalived: the collection error is shown, the
  // archive holds the other four files.
  LabRun partial = Exec(standby, std::string("rm -rf /root/cl && mkdir /root/cl && cd /root/cl && ") +
                                     kInstalledTool + " collect-log 2>&1");
  EXPECT_EQ(partial.exit_code, 0) << partial.output;
  EXPECT_NE(partial.output.find("keepalived.pid"), std::string::npos) << partial.output;
  EXPECT_NE(partial.output.find("Collected log: pavra2-log-"), std::string::npos) << partial.output;
  EXPECT_EQ(Trimmed(Exec(standby, "cd /root/cl && tar tzf pavra2-log-*.tgz | grep -v '^./$' | sort").output),
            std::string("./keepalived_status.log\n./nimvex-ha.log\n./nx-vip-") + kLabVip +
                ".log\n./pavra2-status.log")
      << partial.output;

  // start-node with DB.url on the node's own address: keepalived starts,
  // the monitor does not.
  const std::string url = DbUrl(standby);
  const std::string own = standby == "A" ? kLabNodeAIp : kLabNodeBIp;
  ASSERT_NE(url.find(kLabVip), std::string::npos) << url;
  std::string wrong = url;
  wrong.replace(wrong.find(kLabVip), std::string(kLabVip).size(), own);
  SetDbUrl(standby, wrong);
  LabRun refused_start = Pavra2(standby, "start-node 2>&1");
  SetDbUrl(standby, url);
  EXPECT_EQ(refused_start.exit_code, 1) << refused_start.output;
  EXPECT_NE(refused_start.output.find("DB.url: " + wrong + " should use virtual IP: " + kLabVip),
            std::string::npos)
      << refused_start.output;
  EXPECT_TRUE(Active(standby, "keepalived"));
  EXPECT_FALSE(Active(standby, "nimvex-ha"));

  for (const std::string& node : {holder, standby}) {
    LabRun back = Pavra2(node, "start-node 2>&1");
    EXPECT_EQ(back.exit_code, 0) << node << ": " << back.output;
    EXPECT_TRUE(Active(node, "nimvex-ha") && Active(node, "keepalived")) << node;
  }

  // status with the peer's cable cut: this node's report, then the hint.
  ASSERT_EQ(Lab({"cut", "B"}).exit_code, 0);
  LabRun cut = Pavra2("A", "status 2>&1");
  testing::Lab({"heal"});
  EXPECT_EQ(cut.exit_code, 1) << cut.output;
  EXPECT_GE(Count(cut.output, "Owns virtual address:"), 2u) << cut.output;
  EXPECT_NE(cut.output.find("use 'pavra2 status -peer root@198.51.100.12:N' to use SSH port N"),
            std::string::npos)
      << cut.output;
}


}  // namespace nvx
