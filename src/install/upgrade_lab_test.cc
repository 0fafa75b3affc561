// Upgrades on the pair install-ha made in the lab (scenarios of the
// install-ha lab test, on its dual-stack pair).
//
// upgrade-ha is run from the build's own copy of the tool on node A over
// the generated files of an "older build" (a check block without its rise
// line, a service check with one more line) and hand edits in both
// keepalived.conf files. Three faults of the configuration transaction are
// met for real, each through upgrade-ha: keepalived's config test refusing
// the candidate (a keepalived of a release that does not know the block's
// "rise", found first in sudo's PATH on A), the install failing on the
// second node (A's /etc/keepalived bind-mounted read-only inside the node)
// and keepalived's reload failing on B (a drop-in of the lab's systemctl).
// After each, both nodes' live files are what they were and no temporary
// directory is left. Then the upgrade completes.
//
// probe-precheck and upgrade-mn use the lab's installer stand-in.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/shell.h"
#include "fixtures/lab.h"
#include "fixtures/lab_pair.h"
#include "install/node_snapshot_lab.h"
#include "install/upgrade_lab_scenarios.h"

namespace nvx {
namespace {

using testing::Exec;
using testing::kLabNodeAIp;
using testing::kLabNodeBIp;
using testing::kLabVip;
using testing::LabRun;
using testing::LabSlaveStatus;
using testing::LabSql;
using testing::LabVipHolder;
using testing::ListingField;
using testing::Trimmed;
using testing::WaitFor;

constexpr char kDevBin[] = "/opt/pavra2-dev/bin";
constexpr char kTool[] = "/usr/local/bin/pavra2";
constexpr char kKeepalivedConf[] = "/etc/keepalived/keepalived.conf";
constexpr char kServiceCheck[] = "/usr/local/pavra2/bin/pavra2-service-check";
constexpr char kToolLog[] = "/var/log/pavra2/pavra2.log";
constexpr char kInstallerStandIn[] = "/opt/nvx-lab/standins/nvx-lab-installer";
constexpr char kInstallerLog[] = "/usr/local/nimvex/logs/installer.log";
constexpr char kPlatformVersion[] = "/usr/local/nimvex/VERSION";
// Everything the scenarios put on a node, removed at the end.
constexpr char kWork[] = "/root/nvx-upgrade-lab";
constexpr char kBlockHeader[] = "vrrp_script nimvex {\n";
// Found before /usr/sbin in sudo's PATH.
constexpr char kKeepalivedStandIn[] = "/usr/local/sbin/keepalived";
constexpr char kReloadDropIn[] = "/etc/systemd/system/keepalived.service.d/zz-reload-fails.conf";

const char* const kNodes[] = {"A", "B"};

std::string Other(const std::string& node) { return node == "A" ? "B" : "A"; }
std::string IpOf(const std::string& node) { return node == "A" ? kLabNodeAIp : kLabNodeBIp; }

bool Has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// `command` in `node`'s /root from a script file, both output streams
// returned: the passwords in it stay out of the harness's own argument
// list.
LabRun RunIn(const std::string& node, const std::string& command) {
  const std::string script = std::string(kWork) + "/run.sh";
  const std::string out = std::string(kWork) + "/run.out";
  testing::PutFile(node, script,
                   fmt::format("cd /root && {} > {} 2>&1 < /dev/null\n", command, out), "0700");
  LabRun run = Exec(node, "sh " + script);
  run.output = Exec(node, "cat " + out).output;
  Exec(node, "rm -f " + script + " " + out);
  return run;
}

std::string Shown(const LabRun& run) {
  return fmt::format("exit status {}, output:\n{}", run.exit_code, run.output);
}

bool Active(const std::string& node, const std::string& unit) {
  return Trimmed(Exec(node, "systemctl is-active " + unit).output) == "active";
}

bool MnRuns(const std::string& node) {
  return !Trimmed(Exec(node, "ps ax | awk '/appName[=]nimvex/{print $1}'").output).empty();
}


std::string TempDirs(const std::string& node) {
  return Trimmed(Exec(node, "ls -d /tmp/pavra2-upgrade.* 2>/dev/null").output);
}

// The node's end of a file that grows, from byte `from` on.
size_t FileSize(const std::string& node, const std::string& path) {
  return std::strtoul(
      Trimmed(Exec(node, "stat -c %s " + path + " 2>/dev/null || echo 0").output).c_str(),
      nullptr, 10);
}
std::string FileTail(const std::string& node, const std::string& path, size_t from) {
  return Exec(node, fmt::format("tail -c +{} {} 2>/dev/null", from + 1, path)).output;
}

// keepalived.conf cut around its check block as the generator lays it out.
struct SplitConf {
  std::string block;
  std::string rest;  // everything before the block, then everything after it
};
SplitConf Split(const std::string& conf) {
  size_t start = conf.find(kBlockHeader);
  if (start == std::string::npos) return {"", conf};
  size_t close = conf.find("\n}\n", start);
  if (close == std::string::npos) return {"", conf};
  size_t end = close + 3;
  return {conf.substr(start, end - start), conf.substr(0, start) + conf.substr(end)};
}

// What the refresh may change on a node.
struct LiveFiles {
  std::string conf;
  std::string check;
  std::string modes;
};
LiveFiles Live(const std::string& node) {
  return {Exec(node, std::string("cat ") + kKeepalivedConf).output,
          Exec(node, std::string("cat ") + kServiceCheck).output,
          // The service check's mode is left out: a rollback installs it
          // with 0710, as a refresh does, where install-ha gave the peer's
          // 0700.
          Exec(node, fmt::format("stat -c '%n %a %U:%G' {}; stat -c '%n %U:%G' {}",
                                 kKeepalivedConf, kServiceCheck))
              .output};
}

class UpgradeScenarios {
 public:
  explicit UpgradeScenarios(std::string db_password) : db_password_(std::move(db_password)) {}

  void Run() {
    std::string holder;
    ASSERT_TRUE(WaitFor([&] { return (holder = LabVipHolder()) == "A" || holder == "B"; },
                        std::chrono::seconds(120)));
    ASSERT_TRUE(WaitFor(testing::LabPairReplicating, std::chrono::seconds(120)))
        << testing::LabReplicationReport();
    for (const char* node : kNodes) {
      Exec(node, std::string("rm -rf ") + kWork + " && mkdir -m 0700 " + kWork);
      pwned_[node] = Exec(node, "ls /tmp/nvx-pwned-* 2>/dev/null").output;
      record_[node] = NodeInstallRecord(node);
      db_url_[node] = NodeProperty(node, "DB.url");
      vip6_[node] = NodeProperty(node, "management.server.vip6");
      ASSERT_TRUE(Has(db_url_[node], kLabVip)) << node << ": DB.url=" << db_url_[node];
    }
    Timed("upgrade-ha refused by each fault of the configuration transaction",
          [&] { ConfigurationTransactionUnderFaults(); });
    Timed("upgrade-ha replaces the generated files and keeps the hand edits",
          [&] { UpgradeHaReplacesTheGeneratedFiles(); });
    Timed("probe-precheck", [&] { ProbePrecheckExitStatuses(); });
    Timed("upgrade-mn", [&] { UpgradeMn(); });
    for (const char* node : kNodes) {
      Exec(node, std::string("rm -rf ") + kWork);
      EXPECT_EQ(TempDirs(node), "") << node;
      EXPECT_EQ(Exec(node, "ls /tmp/nvx-pwned-* 2>/dev/null").output, pwned_[node]) << node;
    }
  }

 private:
  static void Timed(const char* name, const std::function<void()>& part) {
    SCOPED_TRACE(name);
    auto start = std::chrono::steady_clock::now();
    part();
    std::cout << "    [ upgrades ] " << name << ": "
              << std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::steady_clock::now() - start)
                     .count()
              << " s" << std::endl;
  }

  // The new build run from elsewhere (root's home): both nodes' new daemon
  // is the one beside the tool.
  LabRun UpgradeHa() {
    return RunIn("A", fmt::format("cd /root && {}/pavra2 upgrade-ha -dbpass {}", kDevBin,
                                  ShellQuote(db_password_)));
  }

  // What this build generates, as install-ha left it, then the files of an
  // older build with the operator's hand edits around the block.
  void MakeOlderBuildWithHandEdits() {
    for (const char* node : kNodes) {
      SCOPED_TRACE(node);
      LiveFiles installed = Live(node);
      SplitConf split = Split(installed.conf);
      ASSERT_FALSE(split.block.empty()) << installed.conf;
      ASSERT_TRUE(Has(split.block, "\trise 1\n")) << split.block;
      generated_block_[node] = split.block;
      generated_check_[node] = installed.check;

      std::string older_block = split.block;
      older_block.erase(older_block.find("\trise 1\n"), 8);
      std::string conf = installed.conf;
      conf.replace(conf.find(kBlockHeader), split.block.size(), older_block);
      // Braces and quotes in a comment, and a setting with trailing blanks.
      conf = "# ops: VRRP stays on eth0 {ticket \"net-42\"}, see '/root/notes'\n" + conf;
      size_t defs = conf.find("global_defs {\n");
      ASSERT_NE(defs, std::string::npos) << conf;
      conf.insert(defs + 14, "\tvrrp_garp_master_repeat 2 \t\n");
      LabRun wrote = Exec(node, std::string("cat > ") + kKeepalivedConf, conf);
      ASSERT_EQ(wrote.exit_code, 0) << wrote.output;
      LabRun appended =
          Exec(node, std::string("echo '# checked by an older build' >> ") + kServiceCheck);
      ASSERT_EQ(appended.exit_code, 0) << appended.output;
      before_[node] = Live(node);
      ASSERT_NE(before_[node].conf, installed.conf);
    }
  }

  // Both nodes' live files as they were before the faults, nothing left in
  // /tmp. The monitor stays stopped, as a failed upgrade-ha leaves it, until
  // the run that completes starts it.
  void ExpectUntouched(const std::string& fault) {
    for (const char* node : kNodes) {
      SCOPED_TRACE(std::string(node) + " after " + fault);
      LiveFiles now = Live(node);
      EXPECT_EQ(now.conf, before_[node].conf);
      EXPECT_EQ(now.check, before_[node].check);
      EXPECT_EQ(now.modes, before_[node].modes);
      EXPECT_EQ(TempDirs(node), "");
      EXPECT_TRUE(Active(node, "keepalived"));
      EXPECT_FALSE(Active(node, "nimvex-ha"));
    }
  }

  void ConfigurationTransactionUnderFaults() {
    MakeOlderBuildWithHandEdits();
    if (::testing::Test::HasFatalFailure()) return;

    // keepalived's config test refuses the candidate on A, the node
    // prepared second: B's prepared files go too.
    testing::PutFile("A", kKeepalivedStandIn,
                     "#!/bin/sh\n"
                     "# keepalived of a release without the check block's \"rise\": its config\n"
                     "# test refuses a file that has one.\n"
                     "file=/etc/keepalived/keepalived.conf test=0 next=0\n"
                     "for a in \"$@\"; do\n"
                     "  if [ \"$next\" = 1 ]; then file=$a; next=0; continue; fi\n"
                     "  case $a in -t|--config-test) test=1 ;; -f|--use-file) next=1 ;; esac\n"
                     "done\n"
                     "[ \"$test\" = 1 ] || exec /usr/sbin/keepalived \"$@\"\n"
                     "/usr/sbin/keepalived \"$@\"; rc=$?\n"
                     "line=$(grep -n '^[[:space:]]*rise[[:space:]]' \"$file\" | head -n 1 | cut -d: -f1)\n"
                     "[ -n \"$line\" ] || exit $rc\n"
                     "echo \"($file: Line $line) Unknown keyword 'rise'\"\n"
                     "exit 1\n",
                     "0755");
    LabRun rejected = UpgradeHa();
    Exec("A", std::string("rm -f ") + kKeepalivedStandIn);
    EXPECT_NE(rejected.exit_code, 0) << Shown(rejected);
    EXPECT_TRUE(Has(rejected.output, "prepare local HA generated config: keepalived config test failed"))
        << Shown(rejected);
    EXPECT_TRUE(Has(rejected.output, "Unknown keyword 'rise'")) << Shown(rejected);
    ExpectUntouched("a candidate keepalived rejects");

    // The install fails on A, committed after B: B's files go back.
    // Read-only for root too: a mount of A's own mount namespace.
    LabRun bound = Exec("A", "mount --bind /etc/keepalived /etc/keepalived");
    LabRun mounted = bound.exit_code != 0
                         ? bound
                         : Exec("A",
                                "mount -o remount,bind,ro /etc/keepalived && "
                                "if touch /etc/keepalived/.probe 2>/dev/null; then "
                                "rm -f /etc/keepalived/.probe; exit 1; fi");
    if (mounted.exit_code == 0) {
      LabRun commit_failed = UpgradeHa();
      EXPECT_NE(commit_failed.exit_code, 0) << Shown(commit_failed);
      EXPECT_TRUE(Has(commit_failed.output,
                      "commit local HA generated config: install keepalived config"))
          << Shown(commit_failed);
    } else {
      ADD_FAILURE() << "A's /etc/keepalived could not be made read-only: " << mounted.output;
    }
    if (bound.exit_code == 0) {
      LabRun unmounted = Exec("A", "umount /etc/keepalived");
      EXPECT_EQ(unmounted.exit_code, 0) << unmounted.output;
    }
    ExpectUntouched("a failed install on the second node");

    // keepalived's reload fails on B: both nodes go back to their backups
    // and are reloaded again.
    bool had_dropins = Exec("B", "test -d /etc/systemd/system/keepalived.service.d").exit_code == 0;
    testing::PutFile("B", kReloadDropIn, "[Service]\nExecReload=\nExecReload=/bin/false\n",
                     "0644");
    LabRun reload_failed = UpgradeHa();
    Exec("B", std::string("rm -f ") + kReloadDropIn +
                  (had_dropins ? "" : " && rmdir /etc/systemd/system/keepalived.service.d"));
    EXPECT_NE(reload_failed.exit_code, 0) << Shown(reload_failed);
    EXPECT_TRUE(Has(reload_failed.output, "reload peer keepalived")) << Shown(reload_failed);
    ExpectUntouched("a failed reload");
  }

  void UpgradeHaReplacesTheGeneratedFiles() {
    LabRun upgraded = UpgradeHa();
    if (upgraded.exit_code != 0) {
      // The scenarios after this one need the monitor.
      for (const char* node : kNodes) Exec(node, "systemctl start nimvex-ha");
    }
    ASSERT_EQ(upgraded.exit_code, 0) << Shown(upgraded);
    ASSERT_EQ(before_.size(), 2u) << "no older build was made";
    EXPECT_TRUE(Has(upgraded.output, "OK, upgrade HA completed.")) << Shown(upgraded);
    for (const char* node : kNodes) {
      SCOPED_TRACE(node);
      LiveFiles now = Live(node);
      SplitConf split = Split(now.conf);
      EXPECT_EQ(split.block, generated_block_[node]);
      EXPECT_EQ(split.rest, Split(before_[node].conf).rest);
      EXPECT_EQ(now.check, generated_check_[node]);
      // Recovered and saved again, the record says what it said.
      EXPECT_EQ(NodeInstallRecord(node), record_[node]);
      EXPECT_EQ(TempDirs(node), "");
      EXPECT_TRUE(WaitFor([&] { return Active(node, "nimvex-ha") && Active(node, "keepalived"); },
                          std::chrono::seconds(30)));
    }
  }

  // The lab's installer stand-in in `node`'s work directory.
  std::string MakeInstaller(const std::string& node, const std::string& name,
                            const std::string& precheck, const std::string& version = "4.9.0") {
    const std::string path = std::string(kWork) + "/" + name;
    LabRun made = Exec(node, fmt::format("{} --precheck {} --version {} {}", kInstallerStandIn,
                                         precheck, version, path));
    EXPECT_EQ(made.exit_code, 0) << made.output;
    return path;
  }

  void ProbePrecheckExitStatuses() {
    struct Case {
      const char* precheck;
      int exit_code;
      const char* line;
    };
    const Case cases[] = {
        {"pass", 0, "PRECHECK_SUCCESS: precheck passed"},
        {"fail", 1, "PRECHECK_FAILED: precheck failed or output not recognized"},
        {"unsupported", 2,
         "UNSUPPORTED_PRECHECK: installer does not support --precheck, continue upgrade"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.precheck);
      std::string installer = MakeInstaller("A", std::string("probe-") + c.precheck + ".bin",
                                            c.precheck);
      LabRun probed = RunIn("A", std::string(kTool) + " probe-precheck " + installer);
      EXPECT_EQ(probed.exit_code, c.exit_code) << Shown(probed);
      EXPECT_TRUE(Has(probed.output, c.line)) << Shown(probed);
    }
  }

  std::string UpgradeMnCommand(const std::string& installer, bool yes, bool peer_password) {
    std::string words = std::string(kTool) + " upgrade-mn";
    if (yes) words += " -yes";
    words += " -db-root-pw " + ShellQuote(db_password_);
    if (peer_password) words += " -peerpass " + ShellQuote(login_password_);
    return words + " " + installer;
  }

  // Monitors, keepalived and management nodes run on both nodes, the VIP
  // on `holder`, DB.url on the VIP, no upgrade started on either node.
  void ExpectNothingStopped(const std::string& holder,
                            const std::map<std::string, size_t>& installer_logs) {
    EXPECT_EQ(LabVipHolder(), holder);
    for (const char* node : kNodes) {
      SCOPED_TRACE(node);
      EXPECT_TRUE(Active(node, "nimvex-ha"));
      EXPECT_TRUE(Active(node, "keepalived"));
      EXPECT_TRUE(MnRuns(node));
      EXPECT_EQ(NodeProperty(node, "DB.url"), db_url_[node]);
      // The installer was asked for its precheck, nothing more.
      std::istringstream calls(FileTail(node, kInstallerLog, installer_logs.at(node)));
      for (std::string call; std::getline(calls, call);) {
        EXPECT_TRUE(Has(call, " --precheck")) << call;
      }
    }
  }

  std::map<std::string, size_t> InstallerLogSizes() {
    std::map<std::string, size_t> sizes;
    for (const char* node : kNodes) sizes[node] = FileSize(node, kInstallerLog);
    return sizes;
  }

  void UpgradeMn() {
    login_password_ = Trimmed(testing::Lab({"secret", "login-password"}).output);
    std::string holder = LabVipHolder();
    ASSERT_TRUE(holder == "A" || holder == "B") << holder;
    const std::string standby = Other(holder);

    // A failing precheck: the gate's report, nothing stopped.
    {
      std::map<std::string, size_t> calls = InstallerLogSizes();
      size_t log = FileSize(holder, kToolLog);
      std::string installer = MakeInstaller(holder, "fail.bin", "fail");
      LabRun gated = RunIn(holder, UpgradeMnCommand(installer, true, false));
      EXPECT_EQ(gated.exit_code, 1) << Shown(gated);
      for (const std::string& section :
           {std::string("installer precheck gate failed."), "--- Local node (" + IpOf(holder) + ") ---",
            "--- Peer node (" + IpOf(standby) + ") ---"}) {
        EXPECT_TRUE(Has(gated.output, section)) << section << "\n" << Shown(gated);
      }
      EXPECT_GE(Count(gated.output, "status=PRECHECK_FAILED rc=1"), 2u) << Shown(gated);
      EXPECT_GE(Count(gated.output, "management node database schema is locked"), 2u)
          << Shown(gated);
      std::string logged = FileTail(holder, kToolLog, log);
      EXPECT_TRUE(Has(logged, "[Info]: precheck gate local=PRECHECK_FAILED(rc=1) "
                              "remote=PRECHECK_FAILED(rc=1) canContinue=false"))
          << logged;
      EXPECT_TRUE(Has(logged, "[Error]:installer precheck gate failed.")) << logged;
      ExpectNothingStopped(holder, calls);
    }

    // An installer without the option: the run goes on to the question
    // (answered no by the closed input), the warning in the log.
    {
      std::map<std::string, size_t> calls = InstallerLogSizes();
      size_t log = FileSize(holder, kToolLog);
      std::string installer = MakeInstaller(holder, "unsupported.bin", "unsupported");
      LabRun asked = RunIn(holder, UpgradeMnCommand(installer, false, false));
      EXPECT_EQ(asked.exit_code, 0) << Shown(asked);
      EXPECT_TRUE(Has(asked.output, "WARNING: start upgrade? [yes/No]: ")) << Shown(asked);
      EXPECT_TRUE(Has(asked.output, "Cancelled.")) << Shown(asked);
      std::string logged = FileTail(holder, kToolLog, log);
      EXPECT_TRUE(Has(logged, "[Info]: precheck gate local=UNSUPPORTED_PRECHECK(rc=1) "
                              "remote=UNSUPPORTED_PRECHECK(rc=1) canContinue=true"))
          << logged;
      EXPECT_TRUE(Has(logged, "[Warn]: installer does not support --precheck on at least one "
                              "node; continue upgrading without precheck on that node"))
          << logged;
      ExpectNothingStopped(holder, calls);
    }

    // A node whose replica SQL thread stopped on an error (a row of a table
    // it lacks): refused before the peer is contacted.
    {
      LabSql(holder, "SET sql_log_bin=0; CREATE TABLE nimvex.upgrade_probe (id INT PRIMARY KEY)");
      LabSql(holder, "INSERT INTO nimvex.upgrade_probe VALUES (1)");
      EXPECT_TRUE(WaitFor(
          [&] {
            std::string st = LabSlaveStatus(standby);
            return ListingField(st, "Slave_SQL_Running") == "No" &&
                   !ListingField(st, "Last_SQL_Error").empty();
          },
          std::chrono::seconds(60)))
          << LabSlaveStatus(standby);
      std::string installer = MakeInstaller(standby, "sanity.bin", "pass");
      LabRun refused = RunIn(standby, UpgradeMnCommand(installer, true, true));
      EXPECT_EQ(refused.exit_code, 1) << Shown(refused);
      EXPECT_TRUE(Has(refused.output, "Sanity check failed, please check 'pavra2 status'."))
          << Shown(refused);
      // The copy to the peer is the run's first step there.
      EXPECT_NE(Exec(holder, "test -e " + installer).exit_code, 0);

      LabSql(standby,
             "SET sql_log_bin=0; CREATE TABLE nimvex.upgrade_probe (id INT PRIMARY KEY); "
             "START SLAVE");
      LabSql(holder, "DROP TABLE nimvex.upgrade_probe");
      ASSERT_TRUE(WaitFor(testing::LabPairReplicating, std::chrono::seconds(120)))
          << testing::LabReplicationReport();
      ASSERT_TRUE(WaitFor(
          [&] { return LabSql(standby, "SHOW TABLES IN nimvex LIKE 'upgrade_probe'").empty(); },
          std::chrono::seconds(60)));
    }

    // A passing precheck: both nodes upgraded one after the other, then
    // back on the VIP and running.
    {
      holder = LabVipHolder();
      ASSERT_TRUE(holder == "A" || holder == "B") << holder;
      const std::string peer = Other(holder);
      std::map<std::string, size_t> calls = InstallerLogSizes();
      size_t log = FileSize(holder, kToolLog);
      std::string installer = MakeInstaller(holder, "pass.bin", "pass", "4.9.1");
      LabRun upgraded = RunIn(holder, UpgradeMnCommand(installer, true, true));
      ASSERT_EQ(upgraded.exit_code, 0) << Shown(upgraded);
      EXPECT_TRUE(Has(upgraded.output, "Upgrade completed. Starting MN on both nodes..."))
          << Shown(upgraded);
      EXPECT_FALSE(Has(upgraded.output, db_password_)) << Shown(upgraded);
      std::string logged = FileTail(holder, kToolLog, log);
      EXPECT_TRUE(Has(logged, "[Info]: precheck gate local=PRECHECK_SUCCESS(rc=0) "
                              "remote=PRECHECK_SUCCESS(rc=0) canContinue=true"))
          << logged;
      EXPECT_TRUE(Has(logged, fmt::format("[Info]: Upgrade remote command: bash {} -u -I {} -F "
                                          "-P ******",
                                          installer, IpOf(peer))))
          << logged;
      EXPECT_FALSE(Has(logged, db_password_)) << logged;

      EXPECT_TRUE(WaitFor([&] { std::string h = LabVipHolder(); return h == "A" || h == "B"; },
                          std::chrono::seconds(120)))
          << "VIP on '" << LabVipHolder() << "'";
      for (const char* node : kNodes) {
        SCOPED_TRACE(node);
        EXPECT_EQ(Trimmed(Exec(node, std::string("cat ") + kPlatformVersion).output), "4.9.1");
        EXPECT_EQ(LabSql(node, "SELECT COUNT(*) FROM nimvex.schema_version WHERE version = '4.9.1'"),
                  "1");
        // The node's own address, the password masked by the stand-in.
        std::string ran = FileTail(node, kInstallerLog, calls[node]);
        EXPECT_TRUE(Has(ran, "installer 4.9.1 -u ") && Has(ran, " -I " + IpOf(node) + " ") &&
                    Has(ran, " -P ******"))
            << ran;
        EXPECT_TRUE(WaitFor([&] { return MnRuns(node); }, std::chrono::seconds(60)));
        EXPECT_TRUE(Active(node, "nimvex-ha"));
        EXPECT_TRUE(Active(node, "keepalived"));
        EXPECT_EQ(NodeProperty(node, "DB.url"), db_url_[node]);
        EXPECT_EQ(NodeProperty(node, "management.server.vip6"), vip6_[node]);
      }
      EXPECT_TRUE(WaitFor(testing::LabPairReplicating, std::chrono::seconds(120)))
          << testing::LabReplicationReport();
    }
  }

  std::string db_password_;
  std::string login_password_;
  std::map<std::string, std::string> pwned_;
  std::map<std::string, nlohmann::json> record_;
  std::map<std::string, std::string> db_url_;
  std::map<std::string, std::string> vip6_;
  std::map<std::string, std::string> generated_block_;
  std::map<std::string, std::string> generated_check_;
  std::map<std::string, LiveFiles> before_;
};

}  // namespace

void UpgradesOnTheInstalledPair(const std::string& db_root_password) {
  UpgradeScenarios(db_root_password).Run();
}

}  // namespace nvx
