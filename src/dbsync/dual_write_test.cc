/*
 * Runs the dual-write check and the authority comparison against scripted command output, a file
 * system rooted in a temporary directory and a fixed clock. The fixture starts from two nodes
 * aligned at mysql-bin.000007:500, which on its own yields SINGLE_WRITE. Tests then replace single
 * answers and compare the verdict, the exact reason text and the coordinates that were filled in.
 * Some also look at the recorded requests, to see what was asked, where, and how the password
 * travelled.
 */
#include "dbsync/dual_write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/paths.h"
#include "base/system.h"
#include "dbsync/status_listings_for_test.h"
#include "fixtures/fake_clock.h"
#include "fixtures/fake_runner.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeRunner;
using testing::Listing;
using testing::MasterAt;
using testing::SlaveAt;

constexpr char kPeer[] = "198.51.100.12:2222";
constexpr char kLocalSlave[] = "bash /usr/local/pavra2/bin/pavra2-mysql slave";
constexpr char kLocalMaster[] = "bash /usr/local/pavra2/bin/pavra2-mysql master";
// The peer's command has each word in quotes and the local one has none, so neither text occurs in
// the other and the two master queries get separate answers.
constexpr char kPeerMaster[] = "'/usr/local/pavra2/bin/pavra2-mysql' 'master'";
// Holds a quote and a blank, so it would need shell quoting if it were ever put into the command
// text.
constexpr char kPassword[] = "s3cr'et pw";

class DualWriteTest : public ::testing::Test {
 protected:
  // No keepalived log is written here, so the VIP check finds nothing to read and the coordinates
  // decide. Tests call On again with the same text to replace one of these answers.
  DualWriteTest() {
    runner_.On("@@log_slave_updates", 0, "0\n");
    runner_.On(kLocalSlave, 0, Listing(SlaveAt("mysql-bin.000007", 500)));
    runner_.On(kPeerMaster, 0, MasterAt("mysql-bin.000007", 500));
  }

  DualWriteCheckResult Check() { return CheckDualWrite(kPeer, "nimvex_ha", kPassword); }

  // The order of the members counts. fs_ is built from dir_'s path, and system_ comes last so that
  // it is destroyed first, while the objects it points to still exist.
  testing::TempDir dir_;
  testing::RootedFileSystem fs_{dir_.path()};
  testing::FakeClock clock_;
  FakeRunner runner_;
  ScopedSystem system_{{&runner_, &fs_, &clock_, nullptr}};
};

TEST_F(DualWriteTest, VerdictNamesAndDefault) {
  EXPECT_STREQ(DualWriteVerdict(0).String(), "SINGLE_WRITE");
  EXPECT_STREQ(DualWriteVerdict(1).String(), "DUAL_WRITE");
  EXPECT_STREQ(DualWriteVerdict(2).String(), "INDETERMINATE");
  // Values outside the enum, above or below, must read as the blocking verdict and not as
  // permission to write.
  EXPECT_STREQ(DualWriteVerdict(7).String(), "INDETERMINATE");
  EXPECT_STREQ(DualWriteVerdict(-1).String(), "INDETERMINATE");
  // A result that no check has touched blocks as well.
  EXPECT_EQ(DualWriteCheckResult().Verdict, DualWriteVerdict::INDETERMINATE);
}

TEST_F(DualWriteTest, LogSlaveUpdatesReadsOnAndOffAndNeverShowsThePassword) {
  // The rows with "" and "yes" show that ok and on are independent: the query ran, so ok is true,
  // but the value is not one that means on. The row " on " covers trimming and letter case
  // together.
  struct Case {
    std::string out;
    bool on;
  } cases[] = {{"1\n", true}, {"ON\n", true}, {" on \n", true}, {"On", true},
               {"0\n", false}, {"OFF\n", false}, {"", false}, {"yes", false}};
  for (const Case& c : cases) {
    runner_.On("@@log_slave_updates", 0, c.out);
    LogSlaveUpdates lsu = logSlaveUpdatesQueries("nimvex_ha", kPassword);
    EXPECT_TRUE(lsu.ok) << c.out;
    EXPECT_EQ(lsu.on, c.on) << c.out;
  }
  // Exit status 1 is what turns ok to false here; the error text itself is not looked at.
  runner_.On("@@log_slave_updates", 1, "", "ERROR 1045 (28000): Access denied\n");
  EXPECT_FALSE(logSlaveUpdatesQueries("nimvex_ha", kPassword).ok);

  ExecRequest r = runner_.requests().back();
  // Searches only for the part before the quote, because shell quoting would break the password up
  // at that point and a search for the whole of it could miss a leak.
  EXPECT_THAT(testing::CommandLine(r), Not(HasSubstr("s3cr")));
  EXPECT_THAT(testing::CommandLine(r), HasSubstr("mysql --defaults-file=<(db_password_options) '-s' '-N' -u 'nimvex_ha' -e 'SELECT @@log_slave_updates'"));
  // The password goes through the environment unquoted and unchanged, while the command line names
  // only the function that supplies the client's options.
  EXPECT_EQ(r.env.at("MYSQL_PASS"), kPassword);
  EXPECT_EQ(r.argv[0], "sudo");
}

TEST_F(DualWriteTest, EachStepDecidesInOrder) {
  // Each row departs from the aligned defaults in one place, so its verdict can be traced to that
  // change. An answer left empty means the default is used.
  struct Case {
    std::string name;
    // Changes to the default answers (aligned at mysql-bin.000007:500).
    std::optional<ExecResult> lsu, slave, peer;
    // Text of the keepalived log; when empty, the file is removed for that row.
    std::string log;
    int verdict;
    std::string reason;
  } cases[] = {
      {"query fails", FakeRunner::Exited(1, "", "Access denied"), {}, {}, "",
       DualWriteVerdict::INDETERMINATE,
       "cannot query @@log_slave_updates (mysql auth or client failure); blocking per conservative policy"},
      {"log_slave_updates 1", FakeRunner::Exited(0, "1\n"), {}, {}, "", DualWriteVerdict::INDETERMINATE,
       "log_slave_updates is enabled, binlog position semantics invalid"},
      {"log_slave_updates ON", FakeRunner::Exited(0, "ON\n"), {}, {}, "",
       DualWriteVerdict::INDETERMINATE, "log_slave_updates is enabled, binlog position semantics invalid"},
      {"log_slave_updates OFF", FakeRunner::Exited(0, "OFF\n"), {}, {}, "", DualWriteVerdict::SINGLE_WRITE,
       "all conditions passed: positions match, no overlap detected"},
      {"local slave unreadable", {}, FakeRunner::Exited(1), {}, "", DualWriteVerdict::INDETERMINATE,
       "cannot get local slave status: pavra2-mysql: exit status 1"},
      {"no replication history", {}, FakeRunner::Exited(0, Listing({})), {}, "",
       DualWriteVerdict::INDETERMINATE, "local slave has no replication history (Master_Log_File empty)"},
      {"file but read position 0", {},
       FakeRunner::Exited(0, Listing({{"Master_Log_File", "mysql-bin.000007"}, {"Read_Master_Log_Pos", "0"}})),
       {}, "", DualWriteVerdict::INDETERMINATE,
       "local slave has no replication history (Master_Log_File empty)"},
      {"duplicate key with matching positions", {},
       FakeRunner::Exited(0, Listing([] {
                            // Starts from the aligned slave, which would pass by itself, so the
                            // error number alone must bring about DUAL_WRITE.
                            auto f = SlaveAt("mysql-bin.000007", 500);
                            f["Last_SQL_Errno"] = "1062";
                            return f;
                          }())),
       {}, "", DualWriteVerdict::DUAL_WRITE, "Last_SQL_Errno=1062 indicates data conflict"},
      {"row not found", {},
       FakeRunner::Exited(0, Listing([] {
                            auto f = SlaveAt("mysql-bin.000007", 500);
                            // The second of the two conflict numbers, again at equal positions.
                            f["Last_SQL_Errno"] = "1032";
                            return f;
                          }())),
       {}, "", DualWriteVerdict::DUAL_WRITE, "Last_SQL_Errno=1032 indicates data conflict"},
      {"1594 is no conflict", {},
       FakeRunner::Exited(0, Listing([] {
                            auto f = SlaveAt("mysql-bin.000007", 500);
                            // Neither 1594 nor the 1236 on the IO side is in the conflict list, so
                            // the check goes on to compare 7:500 with 7:500 and passes.
                            f["Last_SQL_Errno"] = "1594";
                            f["Last_IO_Errno"] = "1236";
                            return f;
                          }())),
       {}, "", DualWriteVerdict::SINGLE_WRITE, "all conditions passed: positions match, no overlap detected"},
      {"peer unreadable", {}, {}, FakeRunner::Exited(255), "", DualWriteVerdict::INDETERMINATE,
       "cannot get peer master status: pavra2-mysql: peer failed, exit status 255"},
      {"peer file empty", {}, {}, FakeRunner::Exited(0, Listing({{"Position", "500"}})), "",
       DualWriteVerdict::INDETERMINATE, "peer master status File is empty"},
      {"peer file without number", {}, {}, FakeRunner::Exited(0, MasterAt("mysql-bin", 500)), "",
       DualWriteVerdict::INDETERMINATE, "cannot parse binlog sequence: peer=mysql-bin local=mysql-bin.000007"},
      {"local file without number", {}, FakeRunner::Exited(0, Listing(SlaveAt("relay", 500))), {}, "",
       DualWriteVerdict::INDETERMINATE, "cannot parse binlog sequence: peer=mysql-bin.000007 local=relay"},
      {"peer further in the same file", {}, FakeRunner::Exited(0, Listing(SlaveAt("mysql-bin.000007", 400))),
       {}, "", DualWriteVerdict::DUAL_WRITE,
       "peer has independent writes: peer=mysql-bin.000007:500 > local_slave_read=mysql-bin.000007:400"},
      {"peer in a later file", {}, FakeRunner::Exited(0, Listing(SlaveAt("mysql-bin.000006", 900))),
       {}, "", DualWriteVerdict::DUAL_WRITE,
       "peer has independent writes: peer=mysql-bin.000007:500 > local_slave_read=mysql-bin.000006:900"},
      {"peer in an earlier file", {}, FakeRunner::Exited(0, Listing(SlaveAt("mysql-bin.000008", 4))), {}, "",
       DualWriteVerdict::INDETERMINATE,
       "peer position behind local slave read: peer=mysql-bin.000007:500 < local=mysql-bin.000008:4"},
      {"peer behind in the same file", {}, FakeRunner::Exited(0, Listing(SlaveAt("mysql-bin.000007", 600))),
       {}, "", DualWriteVerdict::INDETERMINATE,
       "peer position behind local slave read: peer=mysql-bin.000007:500 < local=mysql-bin.000007:600"},
      // 09:00:00Z is 09:00:00 in the tests' zone, UTC.
      {"VIP flapped", {}, {}, {},
       "2024-05-02 08:50:00, 198.51.100.100, MASTER\n2024-05-02 08:50:20, 198.51.100.100, BACKUP\n"
       "2024-05-02 08:50:40, 198.51.100.100, MASTER\n",
       DualWriteVerdict::DUAL_WRITE, "keepalived logs show overlapping MASTER windows"},
      {"steady VIP", {}, {}, {},
       "2024-05-02 08:50:00, 198.51.100.100, MASTER\n2024-05-02 08:50:20, 198.51.100.100, BACKUP\n"
       "2024-05-02 08:52:40, 198.51.100.100, MASTER\n",
       DualWriteVerdict::SINGLE_WRITE, "all conditions passed: positions match, no overlap detected"},
  };
  // The log lines carry no zone. With UTC fixed, 08:50 lies ten minutes before the fake clock's
  // 09:00 and well inside the 24-hour window, wherever the test runs.
  testing::ScopedEnv utc("TZ", "UTC0");
  ::tzset();
  for (const Case& c : cases) {
    // A new runner for each row keeps the answers of one row from reaching the next.
    FakeRunner runner;
    runner.On("@@log_slave_updates", c.lsu.value_or(FakeRunner::Exited(0, "0\n")));
    runner.On(kLocalSlave, c.slave.value_or(FakeRunner::Exited(0, Listing(SlaveAt("mysql-bin.000007", 500)))));
    runner.On(kPeerMaster, c.peer.value_or(FakeRunner::Exited(0, MasterAt("mysql-bin.000007", 500))));
    // Replaces the runner alone: the rows with a log depend on the fixture's file system and clock
    // staying in place under the null entries.
    ScopedSystem swap({&runner, nullptr, nullptr, nullptr});
    // fs_ is shared by all rows, so a log left by an earlier one has to go. The removal may find
    // no file, hence the ignored result.
    if (c.log.empty()) {
      (void)fs_.Remove(paths::kKeepalivedStatusLog);
    } else {
      // The two logs differ only in when MASTER returns after BACKUP at 08:50:20. Twenty seconds
      // later, at 08:50:40, counts as instability; 140 seconds later, at 08:52:40, does not.
      fs_.Put(paths::kKeepalivedStatusLog, c.log);
    }
    DualWriteCheckResult r = Check();
    EXPECT_EQ(int(r.Verdict), c.verdict) << c.name << ": " << r.Reason;
    // The reason is compared in full because several checks share a verdict, and only the text
    // tells which of them decided.
    EXPECT_EQ(r.Reason, c.reason) << c.name;
  }
  ::tzset();
}

TEST_F(DualWriteTest, CoordinatesAreFilledAsFarAsTheCheckGot) {
  // 400 against the peer's 500 ends in DUAL_WRITE, by which time both pairs of coordinates have
  // been stored.
  runner_.On(kLocalSlave, 0, Listing(SlaveAt("mysql-bin.000007", 400)));
  DualWriteCheckResult r = Check();
  EXPECT_EQ(r.LocalSlaveFile, "mysql-bin.000007");
  EXPECT_EQ(r.LocalSlavePos, 400);
  EXPECT_EQ(r.PeerMasterFile, "mysql-bin.000007");
  EXPECT_EQ(r.PeerMasterPos, 500);
  // The peer is read at the address given.
  EXPECT_THAT(runner_.command_lines().back(), HasSubstr("-p 2222 -q -tt 198.51.100.12 sudo"));

  // The peer cannot be read now, so the check stops after storing the local pair.
  runner_.On(kPeerMaster, 255, "");
  // Check returns a whole new result, so the empty peer fields below come from this run and
  // nothing of the previous one remains.
  r = Check();
  EXPECT_EQ(r.LocalSlaveFile, "mysql-bin.000007");
  EXPECT_EQ(r.PeerMasterFile, "");
  EXPECT_EQ(r.PeerMasterPos, 0);
  // Nothing after a failed query is asked.
  runner_.On("@@log_slave_updates", 1, "");
  // Exactly one more request means the failed variable query was the last: neither the slave
  // status nor the peer was asked.
  size_t before = runner_.requests().size();
  r = Check();
  EXPECT_EQ(r.LocalSlaveFile, "");
  EXPECT_EQ(runner_.requests().size(), before + 1);
}

TEST_F(DualWriteTest, AuthorityComparesOrdinalsAcrossFiles) {
  // Equal positions give yes. In the second row 8:4 beats 7:1073741824, so even a very large
  // position must not outweigh a later file number.
  struct Case {
    std::string local, peer;
    bool yes;
    std::string reason;
  } cases[] = {
      {MasterAt("mysql-bin.000007", 500), MasterAt("mysql-bin.000007", 500), true, ""},
      {MasterAt("mysql-bin.000008", 4), MasterAt("mysql-bin.000007", 1073741824), true, ""},
      {MasterAt("mysql-bin.000007", 499), MasterAt("mysql-bin.000007", 500), false,
       "local position mysql-bin.000007:499 < peer mysql-bin.000007:500, local may have less data"},
      {MasterAt("mysql-bin", 900), MasterAt("mysql-bin.000007", 500), false,
       "cannot parse binlog position: local=mysql-bin:900 peer=mysql-bin.000007:500"},
  };
  for (const Case& c : cases) {
    runner_.On(kLocalMaster, 0, c.local);
    runner_.On(kPeerMaster, 0, c.peer);
    // With a null wrapper the local status comes from the command that kLocalMaster matches.
    Authority a = IsLocalDataAuthoritative(nullptr, kPeer);
    EXPECT_EQ(a.yes, c.yes) << c.local << c.peer;
    EXPECT_EQ(a.reason, c.reason);
  }
  // The local answer is still the last row's name without a number. The peer's failure is reported
  // all the same, because both logs are read before either is parsed.
  runner_.On(kPeerMaster, 255, "");
  EXPECT_EQ(IsLocalDataAuthoritative(nullptr, kPeer).reason,
            "cannot get peer master status: pavra2-mysql: peer failed, exit status 255");
  // Both reads would fail now; the local reason wins because the local status is read first.
  runner_.On(kLocalMaster, 1, "");
  EXPECT_EQ(IsLocalDataAuthoritative(nullptr, kPeer).reason,
            "cannot get local master status: pavra2-mysql: exit status 1");
}

}  // namespace
}  // namespace nvx
