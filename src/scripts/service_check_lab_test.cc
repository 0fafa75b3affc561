// keepalived on the lab pair driven by the real service check: the VIP is
// on exactly one node, a demoted holder hands it to the standby because the
// standby's replica is aligned, and a standby whose replica has read more
// than it has applied is refused the VIP until it has caught up.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/paths.h"
#include "fixtures/lab.h"
#include "fixtures/lab_pair.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"
#include "utils/mn_interaction.h"

namespace nvx {
namespace {

using testing::Exec;
using testing::LabRun;
using testing::LabRunner;
using testing::LabVipHolder;

[[maybe_unused]] const auto* const kLab = ::testing::AddGlobalTestEnvironment(
    new testing::LabEnvironment(NVX_LAB, NVX_BIN_DIR));

constexpr auto kElectionLimit = std::chrono::seconds(60);
const std::string kDbWithNames = "mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf";
const std::string kDb = kDbWithNames + " -N";
const std::string kCheckLog = std::string("/var/log/nimvex/nx-vip-") + testing::kLabVip + ".log";
// The statement that holds the probe table locked on a node.
// (The client strips comments, so the mark is a value.)
const char kLockHolder[] = "SELECT SLEEP(300), 'nvx-lab lock holder'";

bool ReplicaRunning(const std::string& node) {
  LabRun r = Exec(node, kDbWithNames + " -e 'SHOW SLAVE STATUS\\G'");
  return r.output.find("Slave_IO_Running: Yes") != std::string::npos &&
         r.output.find("Slave_SQL_Running: Yes") != std::string::npos;
}

// The service check's log from line `from` on (1-based).
std::string CheckLogFrom(const std::string& node, int from) {
  return Exec(node, "tail -n +" + std::to_string(from) + " " + kCheckLog).output;
}

int CheckLogLines(const std::string& node) {
  return std::atoi(Exec(node, "cat " + kCheckLog + " | wc -l").output.c_str());
}

// The VRRP state the notifier wrote last on the node ("MASTER", "BACKUP",
// "FAULT").
std::string LastState(const std::string& node) {
  std::string line = Exec(node, std::string("tail -n 1 ") + paths::kKeepalivedStatusLog).output;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  size_t comma = line.rfind(", ");
  return comma == std::string::npos ? "" : line.substr(comma + 2);
}

class ServiceCheckLabTest : public ::testing::TestWithParam<bool> {
 protected:
  bool dual() const { return GetParam(); }

  void SetUp() override {
    standby_log_from_ = CheckLogLines("B") + 1;
    testing::LabPairOptions options;
    options.dual_stack = dual();
    options.start_daemon = false;
    Status up = testing::SetUpLabPair(options);
    ASSERT_TRUE(up) << up.error().message();
  }

  void TearDown() override {
    ReleaseLock("B");
    testing::TearDownLabPair();
  }

  bool HeldBy(const std::string& node) const {
    return LabVipHolder(false) == node && (!dual() || LabVipHolder(true) == node);
  }
  bool HeldByNobody() const { return LabVipHolder(false).empty() && LabVipHolder(true).empty(); }

  // Fails the test when, within a few check rounds, the VIPs leave `node`.
  void ExpectStillHeldBy(const std::string& node) const {
    bool moved = testing::WaitFor([&] { return !HeldBy(node); }, std::chrono::seconds(12));
    EXPECT_FALSE(moved) << "the VIPs left " << node << ": A " << LabVipHolder(false) << " / "
                        << LabVipHolder(true);
  }

  // The first line of the standby's check log written for this test.
  int standby_log_from_ = 1;

  static void ReleaseLock(const std::string& node) {
    Exec(node, kDb + " -e \"SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                     "'%nvx-lab lock holder%' AND INFO NOT LIKE '%PROCESSLIST%'\" | "
                     "while read id; do " +
                     kDb + " -e \"KILL $id\"; done");
  }
};

TEST_P(ServiceCheckLabTest, VipOnExactlyOneNodeAndTheStandbyReplicaAligned) {
  ASSERT_TRUE(HeldBy("A"));
  ExpectStillHeldBy("A");
  // The standby's real check ran against its replica and passed.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return CheckLogFrom("B", standby_log_from_).find("Replica completely aligned") !=
               std::string::npos;
      },
      std::chrono::seconds(30)))
      << CheckLogFrom("B", standby_log_from_);
  EXPECT_NE(LastState("B"), "FAULT");
}

TEST_P(ServiceCheckLabTest, DemotedHolderHandsTheVipToTheAlignedStandby) {
  int from = CheckLogLines("B") + 1;
  // Demote reads the status script's path through the file seam.
  testing::TempDir dir;
  testing::RootedFileSystem fs(dir.path());
  fs.Put(paths::kHaStatusScript, "", 0755);
  {
    LabRunner on_a("A");
    ScopedSystem system({&on_a, &fs, nullptr, nullptr});
    Status demoted = Demote();
    ASSERT_TRUE(demoted) << demoted.error().message();
  }
  EXPECT_TRUE(testing::WaitFor([&] { return HeldBy("B"); }, kElectionLimit))
      << "A " << LabVipHolder(false) << " / " << LabVipHolder(true) << "\n"
      << CheckLogFrom("B", from);
  // B's real check keeps passing on the new holder.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return CheckLogFrom("B", from).find("Replica completely aligned") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << CheckLogFrom("B", from);
  ExpectStillHeldBy("B");
  // The new holder's replica, stopped for the takeover, runs again.
  EXPECT_TRUE(testing::WaitFor([] { return ReplicaRunning("B") && ReplicaRunning("A"); },
                               kElectionLimit))
      << Exec("B", kDbWithNames + " -e 'SHOW SLAVE STATUS\\G'").output;
}

TEST_P(ServiceCheckLabTest, LaggingStandbyIsRefusedUntilItCatchesUp) {
  // A table on both nodes that B's replica will have to wait for.
  LabRun made = Exec("A", kDb,
                     "CREATE DATABASE IF NOT EXISTS nvxlab;\n"
                     "CREATE TABLE IF NOT EXISTS nvxlab.probe (id INT AUTO_INCREMENT PRIMARY "
                     "KEY, node VARCHAR(8), token VARCHAR(64));\n");
  ASSERT_EQ(made.exit_code, 0) << made.output;
  ASSERT_TRUE(testing::WaitFor(
      [] { return Exec("B", kDb + " -e 'SELECT 1 FROM nvxlab.probe LIMIT 0'").exit_code == 0; },
      std::chrono::seconds(30)));

  // B holds the table locked: its replica reads A's next row and cannot
  // apply it.
  LabRun lock = Exec("B", "(" + kDb + " -e \"LOCK TABLES nvxlab.probe WRITE; " + kLockHolder +
                              "\" >/dev/null 2>&1 &) ; true");
  ASSERT_EQ(lock.exit_code, 0) << lock.output;
  ASSERT_TRUE(testing::WaitFor(
      [] {
        return Exec("B", kDb + " -e 'SHOW PROCESSLIST'").output.find("nvx-lab lock holder") !=
               std::string::npos;
      },
      std::chrono::seconds(10)));
  std::string token = "lag-" + std::to_string(::getpid());
  LabRun insert = Exec(
      "A", kDb, "INSERT INTO nvxlab.probe (node, token) VALUES ('A', '" + token + "');\n");
  ASSERT_EQ(insert.exit_code, 0) << insert.output;

  // Its failing checks take the standby out: FAULT.
  int lagging_from = CheckLogLines("B") + 1;
  ASSERT_TRUE(testing::WaitFor([] { return LastState("B") == "FAULT"; }, kElectionLimit))
      << CheckLogFrom("B", lagging_from);
  int from = CheckLogLines("B") + 1;
  LabRun stop = Exec("A", "systemctl stop keepalived");
  ASSERT_EQ(stop.exit_code, 0) << stop.output;
  ASSERT_TRUE(testing::WaitFor([&] { return HeldByNobody(); }, std::chrono::seconds(20)))
      << "the VIP did not leave A: " << LabVipHolder(false);
  // Several check rounds on B: no takeover, each refused for the lag.
  bool taken = testing::WaitFor([&] { return !HeldByNobody(); }, std::chrono::seconds(15));
  EXPECT_FALSE(taken) << "B took the VIP with an unapplied row: " << LabVipHolder(false);
  std::string log = CheckLogFrom("B", from);
  EXPECT_NE(log.find("ERROR: The replica is not aligned!"), std::string::npos) << log;
  EXPECT_EQ(log.find("Replica completely aligned"), std::string::npos) << log;

  // Once the row is applied B takes the VIP, with the row.
  ReleaseLock("B");
  EXPECT_TRUE(testing::WaitFor([&] { return HeldBy("B"); }, kElectionLimit))
      << CheckLogFrom("B", from);
  EXPECT_NE(Exec("B", kDb, "SELECT token FROM nvxlab.probe;\n").output.find(token),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stack, ServiceCheckLabTest, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "DualStack" : "IPv4"; });

}  // namespace
}  // namespace nvx
