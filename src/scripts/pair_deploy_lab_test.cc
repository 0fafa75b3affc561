// The deployment end to end on the lab pair: the real deployment sequence,
// run in node A with a libssh session to B, leaves every item on both nodes
// with its mode; the deployed status and database scripts then report the
// pair as it really is, and the daemon runs from the deployed unit.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/paths.h"
#include "fixtures/lab.h"
#include "fixtures/lab_pair.h"
#include "rt/ha_status.h"
#include "rt/install_record.h"
#include "rt/mysql_status.h"

namespace nvx {
namespace {

using testing::Exec;
using testing::LabRun;
using testing::LabRunner;

// The initialiser registers the environment before main starts the tests. googletest owns and
// deletes the object; the variable exists only to make the call happen.
[[maybe_unused]] const auto* const kLab = ::testing::AddGlobalTestEnvironment(
    new testing::LabEnvironment(NVX_LAB, NVX_BIN_DIR));

const char* const kNodeBinDir = "/opt/pavra2-dev/bin";

// Command output ends in a newline, which would break an exact comparison: "710\n" becomes "710".
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string IpOf(const std::string& node) {
  return node == "A" ? testing::kLabNodeAIp : testing::kLabNodeBIp;
}

// One deployment serves the whole suite: it runs once in SetUpTestSuite, and its result stays in
// set_up_ for each test to check.
class PairDeployLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without root no deployment is tried and set_up_ stays null.
    if (::geteuid() != 0) return;
    testing::LabPairOptions options;
    // B holds the VIP while A runs the deployment. The status test below relies on this choice,
    // and the record test expects the retry and maximum interval values set here.
    options.holder = "B";
    options.check_retries = "5";
    options.base_interval = "20";
    options.max_interval = "160";
    // Held by pointer so that null means "never tried", apart from a Status that carries an error.
    set_up_ = new Status(testing::SetUpLabPair(options));
  }
  static void TearDownTestSuite() {
    // A failed setup leaves a non-null pointer, so whatever it had already put on the nodes is
    // still torn down.
    if (set_up_ == nullptr) return;
    testing::TearDownLabPair();
    delete set_up_;
    set_up_ = nullptr;
  }
  void SetUp() override {
    // The null check must come first, as the next line dereferences the pointer. A fatal failure
    // in SetUp keeps the test body from running.
    ASSERT_NE(set_up_, nullptr);
    ASSERT_TRUE(*set_up_) << set_up_->error().message();
  }

  static Status* set_up_;
};

Status* PairDeployLabTest::set_up_ = nullptr;

TEST_F(PairDeployLabTest, EveryItemIsOnBothNodesWithItsMode) {
  // Modes are written as "stat -c %a" prints them, without a leading zero. Some differ between the
  // nodes, hence one column for each.
  struct Item {
    std::string path;
    std::string mode_on_a;  // the node that ran the deployment
    std::string mode_on_b;  // its peer
  };
  const Item items[] = {
      {paths::kHaStatusScript, "710", "700"},
      {paths::kMonitorDaemon, "710", "710"},
      {paths::kInstalledTool, "710", "710"},
      {"/etc/systemd/system/nimvex-ha.service", "644", "644"},
      {"/usr/bin/vimpeer", "755", "755"},
      // They hold the HA admin password.
      {paths::kMysqlStatusScript, "750", "750"},
      {"/usr/local/pavra2/bin/pavra2-mysql-flush-binlog", "750", "750"},
      {"/usr/local/pavra2/bin/pavra2-service-check", "710", "700"},
      {"/usr/local/pavra2/bin/nx-keepalived-notify", "710", "700"},
      {paths::kKeepalivedConf, "600", "600"},
      // As the installation writes it.
      {paths::kInstallRecord, "644", "644"},
  };
  for (const char* node : {"A", "B"}) {
    for (const Item& item : items) {
      // A missing file fails as well, since an error text or empty output never equals a mode.
      LabRun mode = Exec(node, "stat -c %a " + item.path);
      EXPECT_EQ(Trim(mode.output), std::string(node) == "A" ? item.mode_on_a : item.mode_on_b)
          << item.path << " on " << node;
    }
    // The binaries are the built ones, byte for byte.
    EXPECT_EQ(Exec(node, std::string("cmp ") + kNodeBinDir + "/pavra2 " + paths::kInstalledTool)
                  .exit_code,
              0)
        << node;
    EXPECT_EQ(Exec(node, std::string("cmp ") + kNodeBinDir + "/nimvex-hamon " +
                             paths::kMonitorDaemon)
                  .exit_code,
              0)
        << node;
  }
}

TEST_F(PairDeployLabTest, InstallRecordsMirrorEachOther) {
  for (const char* node : {"A", "B"}) {
    std::string other = std::string(node) == "A" ? "B" : "A";
    LabRun text = Exec(node, std::string("cat ") + paths::kInstallRecord);
    // Fatal, as there is no record to decode without the text. It ends the test, so B is not
    // looked at when A fails here.
    ASSERT_EQ(text.exit_code, 0) << text.output;
    Result<InstallRecord> record = DecodeInstallRecord(text.output);
    ASSERT_TRUE(record) << record.error().message();
    // The two records swap these fields: A's NodeIp is B's PeerIp and the other way round, while
    // the VIP and the timing are the same in both.
    EXPECT_EQ(record->NodeIp, IpOf(node));
    EXPECT_EQ(record->PeerIp, IpOf(other));
    EXPECT_EQ(record->VirtualIP, testing::kLabVip);
    EXPECT_EQ(record->Vrid, 51);
    EXPECT_EQ(record->CheckRetries, "5");
    EXPECT_EQ(record->MaxInterval, "160");
    // The daemon runs from the unit with the same timing.
    LabRun unit = Exec(node, "cat /etc/systemd/system/nimvex-ha.service");
    EXPECT_NE(unit.output.find("-checkRetries"), std::string::npos) << unit.output;
    // The unit has to name the address of the node it is installed on, so a unit built for the
    // wrong role fails here.
    EXPECT_NE(unit.output.find("-ip " + IpOf(node)), std::string::npos) << unit.output;
    EXPECT_EQ(Exec(node, "systemctl is-active nimvex-ha").exit_code, 0) << node;
  }
}

TEST_F(PairDeployLabTest, StatusScriptsReportThePairAsItIs) {
  for (const char* node : {"A", "B"}) {
    // Matches options.holder in SetUpTestSuite; change both together.
    bool holder = std::string(node) == "B";
    LabRunner runner(node);
    // While this object lives, the status calls below run through this node's runner. It is
    // declared after the runner, so it is destroyed first and never outlives it.
    ScopedSystem system({&runner, nullptr, nullptr, nullptr});

    Result<HaStatus> ha = GetHaStatus();
    ASSERT_TRUE(ha) << node << ": " << ha.error().message();
    EXPECT_EQ(ha->OwnsVip, holder) << node;
    EXPECT_TRUE(ha->PeerReachable) << node;
    EXPECT_TRUE(ha->GwReachable) << node;
    EXPECT_TRUE(ha->VipReachable) << node;
    EXPECT_EQ(ha->DbStatus, "active") << node;
    EXPECT_TRUE(ha->SlaveIoRunning) << node;
    EXPECT_TRUE(ha->SlaveSqlRunning) << node;

    Result<MysqlSlaveStatus> slave = GetMysqlSlaveStatus();
    ASSERT_TRUE(slave) << node << ": " << slave.error().message();
    // Each node replicates from the other, so A must name B as its master and B must name A.
    EXPECT_EQ(slave->Master_Host, IpOf(std::string(node) == "A" ? "B" : "A"));
    EXPECT_EQ(slave->Master_User, "nimvex_slave");
    EXPECT_EQ(slave->Slave_IO_Running, "Yes");
    EXPECT_EQ(slave->Slave_SQL_Running, "Yes");
    EXPECT_EQ(slave->Last_SQL_Errno, 0);

    // Both nodes are asked, because each is also the master of the other and needs a binary log
    // position of its own.
    Result<MysqlMasterStatus> master = GetMysqlMasterStatus(nullptr, false);
    ASSERT_TRUE(master) << node << ": " << master.error().message();
    EXPECT_TRUE(master->File.starts_with("mysql-bin.")) << master->File;
    EXPECT_GT(master->Position, 0);
  }
}

TEST_F(PairDeployLabTest, RowsReplicateBothWays) {
  // The -N option leaves out column names, so query output holds only row values.
  const std::string db = "mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf -N";
  // The table is created on B alone and reaches A by replication. IF NOT EXISTS lets the test run
  // again on a pair that still has it.
  LabRun made = Exec("B", db,
                     "CREATE DATABASE IF NOT EXISTS nvxlab;\n"
                     "CREATE TABLE IF NOT EXISTS nvxlab.probe (id INT AUTO_INCREMENT PRIMARY "
                     "KEY, node VARCHAR(8), token VARCHAR(64));\n");
  ASSERT_EQ(made.exit_code, 0) << made.output;
  for (const char* node : {"A", "B"}) {
    std::string other = std::string(node) == "A" ? "B" : "A";
    // The process id sets this run apart, as in "deploy-A-4242", so a row left by an earlier run
    // is not taken for a fresh one.
    std::string token = std::string("deploy-") + node + "-" + std::to_string(::getpid());
    // LIMIT 0 returns no rows but still fails while the table is missing, so the exit code tells
    // whether it has arrived. Inserting on A without this wait could come too early.
    ASSERT_TRUE(testing::WaitFor(
        [&] { return Exec(node, db + " -e 'SELECT 1 FROM nvxlab.probe LIMIT 0'").exit_code == 0; },
        std::chrono::seconds(30)));
    LabRun insert = Exec(node, db,
                         "INSERT INTO nvxlab.probe (node, token) VALUES ('" +
                             std::string(node) + "', '" + token + "');\n");
    ASSERT_EQ(insert.exit_code, 0) << insert.output;
    // Replication is asynchronous, so the other node is polled for up to 30 seconds. The pass for
    // A proves the way from A to B, the pass for B the way back.
    EXPECT_TRUE(testing::WaitFor(
        [&] {
          return Exec(other, db, "SELECT token FROM nvxlab.probe;\n").output.find(token) !=
                 std::string::npos;
        },
        std::chrono::seconds(30)))
        << token << " written on " << node << " never reached " << other;
  }
}

}  // namespace
}  // namespace nvx
