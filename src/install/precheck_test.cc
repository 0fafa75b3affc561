/*
 * Runs the checks that precede an installation against fakes, so no real node, database or network
 * is touched. ScopedSystem puts a scripted command runner and a file system rooted in a temporary
 * directory in place of the real ones, and a fake SSH client answers for the peer. A test scripts
 * the answers, calls one check, and compares the outcome as text, often also looking at which
 * commands were sent. An answer registered later for the same pattern takes the place of the
 * earlier one; the tests that walk through several situations rely on that.
 */
#include "install/precheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/journal.h"
#include "base/paths.h"
#include "base/shell.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/keepalived_conf.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"
#include "install/network_checks.h"
#include "scripts/deploy_sources.h"

namespace nvx {
namespace {

using testing::FakeRunner;
using testing::FakeSshClient;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RootedFileSystem;

// Folds a Status into one string, so a single comparison covers both success and the exact
// message. The lower-case prefix is added here: a message that itself starts with "ERROR:" shows
// as "error: ERROR: ...".
std::string Show(const Status& s) { return s ? "ok" : "error: " + s.error().message(); }

// The members depend on their order: the directory exists before the file system rooted in it, and
// that before the system holding a pointer to it. Destruction runs the other way round, so the
// pointer does not outlive its target.
class CheckExecutableTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  RootedFileSystem fs_{dir_.path()};
  ScopedSystem system_{{nullptr, &fs_, nullptr, nullptr}};
};

TEST_F(CheckExecutableTest, RefusesToRunFromTheInstalledCopy) {
  const std::string refused =
      "error: ERROR: you are installing /usr/local/bin/pavra2 to /usr/local/bin/pavra2";
  fs_.Put("/opt/pavra2", "new build");
  {
    // The pretended path of the running program lasts to the end of the block, which is why the
    // next path gets a block of its own.
    ScopedSelfExecutable self("/opt/pavra2");
    EXPECT_EQ(Show(checkExecutable()), "ok");  // nothing installed yet
    // Now both files exist, but as two inodes, so replacing one leaves the running one alone.
    fs_.Put(paths::kInstalledTool, "old build");
    EXPECT_EQ(Show(checkExecutable()), "ok");
    EXPECT_FALSE(isSameFile("/opt/pavra2", paths::kInstalledTool));
  }
  {
    ScopedSelfExecutable self(paths::kInstalledTool);
    EXPECT_EQ(Show(checkExecutable()), refused);
  }
  // Another name of the same file counts as the same file.
  std::filesystem::remove(fs_.HostPath("/opt/pavra2"));
  // The old name had to go first, because creating a hard link fails when the new name exists. The
  // link shares the inode of the installed tool, so comparing path texts would let this case
  // through. The link is made on the host, hence the translated paths.
  std::filesystem::create_hard_link(fs_.HostPath(paths::kInstalledTool),
                                    fs_.HostPath("/opt/pavra2"));
  ScopedSelfExecutable self("/opt/pavra2");
  EXPECT_EQ(Show(checkExecutable()), refused);
  // Equal path texts are not enough: a file that does not exist is not the same file as itself.
  EXPECT_FALSE(isSameFile("/opt/missing", "/opt/missing"));
}

// The lookup of this node's interfaces, answered from a table keyed by
// "NAME/FAMILY".
ScopedDeviceAddressLookup FakeInterfaces(std::map<std::string, std::vector<std::string>> table) {
  // The table is captured by value, since the lookup outlives this function's parameter. Name
  // "eth0" with family 4 reads the entry "eth0/4"; the flag in between is ignored.
  return ScopedDeviceAddressLookup([table](const std::string& name, bool, int family) {
    auto it = table.find(name + "/" + std::to_string(family));
    // A missing entry is a failed lookup, not an empty address list.
    if (it == table.end()) {
      return Result<std::vector<std::string>>(Fail(Error("interface down: " + name)));
    }
    return Result<std::vector<std::string>>(it->second);
  });
}

// Two rows spell an IPv6 address in two ways: "fd00:0::10" must be recognised as fd00::10 and left
// out of the choice, and a given "[fd00:0::5]" must match fd00::5 yet stay as it was written.
// Three addresses are refused even when one of them is the VIP, unless a given address settles the
// choice.
TEST(SetMasterIpAddrTest, ChoosesOrVerifiesTheLocalAddress) {
  struct Case {
    std::vector<std::string> addresses;  // on eth0 in the VIP's family
    std::string vip;
    std::string my_ip;
    std::string want;  // masterIp, or "error: ..."
  } cases[] = {
      {{"192.0.2.5"}, "192.0.2.10", "", "192.0.2.5"},
      // The VIP is up here besides the node's own address.
      {{"192.0.2.10", "192.0.2.5"}, "192.0.2.10", "", "192.0.2.5"},
      {{"192.0.2.5", "192.0.2.10"}, "192.0.2.10", "", "192.0.2.5"},
      {{"192.0.2.10"}, "192.0.2.10", "", "error: No valid IP found for eth0"},
      {{"192.0.2.5", "192.0.2.6"}, "192.0.2.10", "", "error: Too many IP address for eth0"},
      {{"192.0.2.5", "192.0.2.6", "192.0.2.10"},
       "192.0.2.10",
       "",
       "error: Too many IP address for eth0"},
      {{"192.0.2.5", "192.0.2.6", "192.0.2.10"}, "192.0.2.10", "192.0.2.6", "192.0.2.6"},
      {{"192.0.2.5"},
       "192.0.2.10",
       "192.0.2.7",
       "error: Interface eth0 does not have IP address 192.0.2.7"},
      {{"fd00::5", "fd00::10"}, "fd00:0::10", "", "fd00::5"},
      {{"fd00::5"}, "fd00::10", "[fd00:0::5]", "[fd00:0::5]"},
  };
  for (const Case& c : cases) {
    // The addresses are filed under the VIP's family alone, a colon meaning IPv6. Asking for the
    // other family would miss the entry and fail with "interface down".
    ScopedDeviceAddressLookup interfaces =
        FakeInterfaces({{c.vip.find(':') != std::string::npos ? "eth0/6" : "eth0/4", c.addresses}});
    // Fresh arguments for each row: the call writes masterIp, and a value left over would count as
    // a given address in the next row.
    InstallArgs args;
    args.Nic = "eth0";
    args.VirtualIP = c.vip;
    args.masterIp = c.my_ip;
    Status got = setMasterIpAddr(args);
    // On success the chosen address is compared, on failure the message, so one column serves
    // both.
    EXPECT_EQ(got ? args.masterIp : Show(got), c.want) << c.vip << " " << c.my_ip;
  }

  ScopedDeviceAddressLookup none = FakeInterfaces({});
  InstallArgs args;
  args.Nic = "eth0";
  args.VirtualIP = "192.0.2.10";
  EXPECT_EQ(Show(setMasterIpAddr(args)),
            "error: get IP address for eth0 failed: interface down: eth0");
}

TEST(SetMasterIpAddrTest, TheVipsFamilyGetsTheAddress) {
  // The IPv6 entry has two addresses and neither is the VIP, so without a given address the choice
  // would fail as too many.
  ScopedDeviceAddressLookup interfaces =
      FakeInterfaces({{"eth0/6", {"fd00::5", "fd00::7"}}, {"eth0/4", {"192.0.2.5"}}});
  // From a configuration file: the family's own myIp is the given address.
  InstallArgs args;
  args.Nic = "eth0";
  args.IPv4 = HaAddressFamily{true, "192.0.2.10", "", "192.0.2.6", "", "", "eth0"};
  args.IPv6 = HaAddressFamily{true, "fd00::10", "fd00::7", "fd00::6", "", "", "eth0"};
  // The top-level VIP equals that of the IPv6 family, which makes IPv6 the family to look up and
  // to fill in.
  args.VirtualIP = "fd00::10";
  ASSERT_EQ(Show(setMasterIpAddr(args)), "ok");
  EXPECT_EQ(args.masterIp, "fd00::7");
  EXPECT_EQ(args.IPv6->MasterIp, "fd00::7");
  // The other family stays untouched, although the interface has an IPv4 address to offer.
  EXPECT_EQ(args.IPv4->MasterIp, "");

  // Families without a top-level VIP: the primary family's VIP decides.
  args.VirtualIP.clear();
  // The first call left fd00::7 here; kept, it would be taken as given and looked for among the
  // IPv4 addresses.
  args.masterIp.clear();
  args.IPv4->MasterIp.clear();
  ASSERT_EQ(Show(setMasterIpAddr(args)), "ok");
  // IPv4 is the primary family when both are present, and its one address is taken.
  EXPECT_EQ(args.masterIp, "192.0.2.5");
  EXPECT_EQ(args.IPv4->MasterIp, "192.0.2.5");
}

// A bare IPv6 address must not be split at its last colon: "fd00::6" would become "fd00:".
// Brackets are what sets a port apart from an IPv6 host.
TEST(GetIpAddressTest, HostOfARemoteAddress) {
  std::pair<std::string, std::string> cases[] = {
      {"192.0.2.6:22", "192.0.2.6"}, {"[fd00::6]:2222", "fd00::6"},
      {"[fd00::6]", "fd00::6"},      {"fd00::6", "fd00::6"},
      {"192.0.2.6", "192.0.2.6"},    {"peer.example:22", "peer.example"},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(getIpAddress(address), want) << address;
}

TEST(ParseTimeStampTest, DateAndTimeOfALogLine) {
  using namespace std::chrono;
  // The earliest time point rather than the epoch, so an unreadable time sorts before any real
  // one.
  const system_clock::time_point zero = system_clock::time_point::min();
  // The text is kept even when the time is refused, since messages quote it. Refused are a day the
  // calendar lacks (February 30), hour 24, and a month or day of one digit. A clock counting
  // nanoseconds in 64 bits starts in 1677, so the year 1000 would wrap round to a false date if
  // converted unchecked.
  struct Case {
    std::string line;
    std::string text;
    system_clock::time_point time;
  } cases[] = {
      {"#[4711]# 2024-05-02 09:03:07 Replica completely aligned", "2024-05-02 09:03:07",
       sys_days(2024y / May / 2) + 9h + 3min + 7s},
      {"#[1]# 1999-12-31 23:59:59 Replica completely aligned", "1999-12-31 23:59:59",
       sys_days(1999y / December / 31) + 23h + 59min + 59s},
      {"#[1]# 2024-02-30 09:03:07 Replica completely aligned", "2024-02-30 09:03:07", zero},
      {"#[1]# 2024-05-02 24:00:00 Replica completely aligned", "2024-05-02 24:00:00", zero},
      {"#[1]# 2024-5-2 09:03:07 Replica completely aligned", "2024-5-2 09:03:07", zero},
      // Beyond what the clock can hold: not a time, not a wrapped one.
      {"#[1]# 1000-01-01 00:00:00 Replica completely aligned", "1000-01-01 00:00:00", zero},
      {"Replica completely", "completely", zero},
      {"Replica", "", zero},
      {"", "", zero},
  };
  for (const Case& c : cases) {
    TimeStamp got = parseTimeStamp(c.line);
    EXPECT_EQ(got.text, c.text) << c.line;
    EXPECT_TRUE(got.time == c.time) << c.line;
  }
}

// One answer line as the status script prints it.
std::string Answer(const std::string& label, const std::string& answer) {
  // The label is padded to 32 columns and one blank follows: "Owns virtual address:" has 21
  // characters, so 12 blanks stand before the answer. A longer label is not cut.
  return fmt::format("{:<32} {}\n", label, answer);
}

// Only the peer's reachability and the replication delay vary; the other answers are those of a
// node in good order, so these two decide whether the pair counts as healthy.
std::string StatusReport(const std::string& peer, const std::string& delay) {
  return Answer("Owns virtual address:", "yes") + Answer("Self 172.20.0.3 reachable:", "yes") +
         Answer("Gateway 172.20.0.1 reachable:", "yes") +
         Answer("VIP 172.20.0.2 reachable:", "yes") + Answer("Peer 172.20.0.4 reachable:", peer) +
         "    Slave_IO_Running: Yes\n    Slave_SQL_Running: Yes\n    Seconds_Behind_Master: " +
         delay + "\n";
}

std::string LogLine(const std::string& date_time) {
  // The bracketed number has no blank in it, which makes date and time the second and third fields
  // that parseTimeStamp takes.
  return "#[321]# " + date_time + " Replica completely aligned\n";
}

// A node with a pair installed (VIP 172.20.0.2, peer 172.20.0.4) whose
// status script reports the peer unreachable.
class DoPrecheckTest : public ::testing::Test {
 protected:
  // The starting point is a pair that is installed, active and unhealthy, so doPrecheck has to go
  // on to the logs unless a test changes something.
  DoPrecheckTest() {
    testing::ServeFileCommands(runner_, fs_);
    fs_.Put(paths::kInstalledTool, "");
    fs_.Put(paths::kKeepalivedConf, testing::KeepalivedConf());
    runner_.On("show-config", 0, "nimvex\n");
    runner_.On("systemctl", 0, "active\n");
    runner_.On("pavra2-status", 0, StatusReport("no", "NULL"));
    // The same peer as in the installed configuration; a different one is refused whatever the
    // logs say.
    args_.slaveIp = "172.20.0.4";
  }

  // Sets what the log search finds on each node, an empty string meaning no such line. A further
  // call replaces both answers.
  void Logs(const std::string& peer_line, const std::string& local_line) {
    // grep finds nothing: status 1 under pipefail, no output.
    peer_.On("Replica completely", FakeSshClient::Exited(peer_line.empty() ? 1 : 0, peer_line));
    runner_.On("Replica completely", local_line.empty() ? 1 : 0, local_line);
  }

  testing::TempDir dir_;
  RootedFileSystem fs_{dir_.path()};
  FakeRunner runner_;
  // Declared after the fakes it points to, so that it is gone before they are.
  ScopedSystem system_{{&runner_, &fs_, nullptr, nullptr}};
  ScopedJournalCapture journal_;
  FakeSshClient peer_;
  InstallArgs args_;
};

TEST_F(DoPrecheckTest, SkippedWithForceOrWithoutAnInstalledPair) {
  args_.force = true;
  // This peer would be refused by the check, so "ok" shows that force comes first; the empty
  // request list shows that not even a local command was run.
  args_.slaveIp = "172.20.0.9";
  EXPECT_EQ(Show(doPrecheck(args_, peer_)), "ok");
  EXPECT_TRUE(runner_.requests().empty());

  args_.force = false;
  // The peer address is still the one that would be refused. Without the installed tool there is
  // no pair to protect, and the peer is not contacted.
  ASSERT_TRUE(fs_.Remove(paths::kInstalledTool));
  EXPECT_EQ(Show(doPrecheck(args_, peer_)), "ok");
  EXPECT_TRUE(peer_.commands().empty());
}

TEST_F(DoPrecheckTest, AnotherPeerIsRefused) {
  args_.slaveIp = "172.20.0.9";
  EXPECT_EQ(Show(doPrecheck(args_, peer_)),
            "error: Peer[172.20.0.4] exists: cannot switch to 172.20.0.9");
}

TEST_F(DoPrecheckTest, AHealthyPairPasses) {
  // Peer reachable and no delay: this replaces the constructor's report.
  runner_.On("pavra2-status", 0, StatusReport("yes", "0"));
  Logs(LogLine("2024-05-02 09:03:09"), "");  // would refuse if it were read
  EXPECT_EQ(Show(doPrecheck(args_, peer_)), "ok");
  EXPECT_TRUE(peer_.commands().empty());
}

TEST_F(DoPrecheckTest, UnreadableStatusIsRefused) {
  // A status that cannot be read is not taken for an unhealthy pair: the check stops here instead
  // of letting the logs decide.
  runner_.On("pavra2-status", 1, "sudo: a password is required\n");
  EXPECT_EQ(Show(doPrecheck(args_, peer_)),
            "error: pavra2 already exists, but failed to get replica status.\n"
            "- Use '-force' to skip this sanity check;\n"
            "- or, double check your environment (recommended)");
}

// The peer may be slightly ahead: 09:03:11 against 09:03:07, four seconds, passes, while 09:03:12,
// five seconds, is refused. A line without a date gives the text "completely aligned" and the
// earliest time point; with 64-bit nanoseconds, subtracting that from a date of 2024 overflows, so
// a changed comparison must keep these rows in mind.
TEST_F(DoPrecheckTest, ComparesTheLastAlignedReplicaOfBothNodes) {
  struct Case {
    std::string peer, local, want;
  } cases[] = {
      {"", LogLine("2024-05-02 09:03:07"), "ok"},
      {LogLine("2024-05-02 09:03:07"), "",
       "error: pavra2 already exists, but remote replia seems newer.\n"
       "- Use '-force' to skip this sanity check;\n"
       "- or, double check your environment (recommended)"},
      {"", "",
       "error: pavra2 already exists, but can't identify which replica is newer.\n"
       "- Use '-force' to skip this sanity check;\n"
       "- or, further check 'Seconds_Behind_Master' from ('pavra2 status')"},
      {LogLine("2024-05-02 09:03:11"), LogLine("2024-05-02 09:03:07"), "ok"},
      {LogLine("2024-05-02 09:03:12"), LogLine("2024-05-02 09:03:07"),
       "error: Peer replica is synchronized at 2024-05-02 09:03:12 (newer than local "
       "2024-05-02 09:03:07)"},
      {LogLine("2024-05-02 09:03:07"), LogLine("2024-05-03 00:00:00"), "ok"},
      // A local line without a time loses to any dated peer line; a peer
      // line without one never wins.
      {LogLine("2024-05-02 09:03:07"), "Replica completely aligned\n",
       "error: Peer replica is synchronized at 2024-05-02 09:03:07 (newer than local completely "
       "aligned)"},
      {"Replica completely aligned\n", LogLine("2024-05-02 09:03:07"), "ok"},
  };
  for (const Case& c : cases) {
    Logs(c.peer, c.local);
    EXPECT_EQ(Show(doPrecheck(args_, peer_)), c.want) << c.peer << " / " << c.local;
  }
  // The service-check log of the installed VIP, on both nodes.
  const std::string grep =
      "set -o pipefail; grep --text 'Replica completely' "
      "'/var/log/nimvex/nx-vip-172.20.0.2.log' | tail -1";
  // The peer's command passes through a remote shell, so the script, which has quotes of its own,
  // is quoted once more. The local command line shows its arguments unquoted, hence the plain
  // search below. The VIP in the log's name comes from the installed configuration, as args_ sets
  // none.
  EXPECT_EQ(peer_.commands().back(), "sudo bash -c " + ShellQuote(grep));
  EXPECT_THAT(runner_.command_lines(), ::testing::Contains(HasSubstr(grep)));
}

class VersionTest : public ::testing::Test {
 protected:
  VersionTest() {
    args_.masterIp = "192.0.2.5";
    args_.slaveIp = "192.0.2.6";
    // The quote inside the password puts both the quoting and the masking to the test.
    args_.DbRootPass = "r00t'pw";
  }

  // The local database client's answer to the schema version query.
  void LocalVersion(int status, std::string out) {
    // The query goes to the client on standard input, so it has to be recognised there and not by
    // the command line.
    runner_.OnCall(
        [](const ExecRequest& r) {
          return r.stdin_data.find("nimvex.schema_version") != std::string::npos;
        },
        [status, out](const ExecRequest&) { return FakeRunner::Exited(status, out); });
  }

  FakeRunner runner_;
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
  FakeSshClient peer_;
  InstallArgs args_;
};

TEST_F(VersionTest, DeployMode) {
  // Blanks on both sides are trimmed, as is the line end of the error text further down.
  runner_.On("nimvex-ctl get_configuration deploy_mode", 0, " tvr\n");
  Result<std::string> mode = getDeployMode();
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "tvr");
  runner_.On("nimvex-ctl get_configuration deploy_mode", 2, "", "no such key\n");
  mode = getDeployMode();
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().message(), "cannot get master deploy mode: no such key");
}

TEST_F(VersionTest, TvrModeComparesThePlatformVersions) {
  runner_.On("get_configuration deploy_mode", 0, "tvr\n");
  // The local version counts whatever the exit status.
  runner_.On("get_version -a", 1, "4.2.1\n");
  peer_.On("get_version -a", FakeSshClient::Exited(0, "4.2.1\n"));
  ::testing::internal::CaptureStdout();
  // The check prints the versions, so its output is captured. Each capture is ended before the
  // next begins, because googletest allows one at a time.
  Status got = checkNimvexVersion(args_, peer_);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      "Nimvex-Tavrion version @ 192.0.2.5: 4.2.1\nNimvex-Tavrion version @ 192.0.2.6: 4.2.1\n");
  EXPECT_EQ(Show(got), "ok");
  // In this mode the database is not asked at all.
  EXPECT_THAT(runner_.command_lines(), Not(::testing::Contains(HasSubstr("mysql"))));

  peer_.On("get_version -a", FakeSshClient::Exited(0, "4.3.0\n"));
  ::testing::internal::CaptureStdout();
  got = checkNimvexVersion(args_, peer_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Show(got), "error: Nimvex version mismatch");

  // Unlike the local one, the peer's exit status counts; 127 is the shell's status for a command
  // it cannot find.
  peer_.On("get_version -a", FakeSshClient::Exited(127, "", "nimvex-ctl: command not found"));
  ::testing::internal::CaptureStdout();
  got = checkNimvexVersion(args_, peer_);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Show(got),
            "error: cannot get slave nimvex version: exit status 127: nimvex-ctl: command not "
            "found");
}

TEST_F(VersionTest, OtherModesCompareTheSchemaVersions) {
  // The second pair is a failed query of the mode: getDeployMode reports an error then, but
  // checkNimvexVersion falls back to the schema versions instead of stopping.
  for (std::pair<int, std::string> mode : {std::pair<int, std::string>{0, "zone\n"}, {1, ""}}) {
    runner_.On("get_configuration deploy_mode", mode.first, mode.second);
    LocalVersion(0, "4.8.0\n");
    peer_.On("mysql", FakeSshClient::Exited(0, "4.8.0\n"));
    ::testing::internal::CaptureStdout();
    Status got = checkNimvexVersion(args_, peer_);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Nimvex version @ 192.0.2.5: 4.8.0\nNimvex version @ 192.0.2.6: 4.8.0\n");
    EXPECT_EQ(Show(got), "ok");
  }
  // The root password reaches neither command line.
  for (const std::string& line : runner_.command_lines()) {
    // Just the part before the quote is searched for, since shell quoting would change the text
    // from the quote on and hide a full match.
    EXPECT_THAT(line, Not(HasSubstr("r00t"))) << line;
  }
  for (const std::string& command : peer_.commands()) {
    EXPECT_THAT(command, Not(HasSubstr("r00t"))) << command;
  }
}

TEST_F(VersionTest, SchemaVersionFailures) {
  runner_.On("get_configuration deploy_mode", 0, "zone\n");
  // The local failure quotes the client's output with the root password masked, the peer's its
  // exit status and error text. A newer peer, 4.9.0 against 4.8.0, is a mismatch like an older
  // one: the versions must be equal.
  struct Case {
    int local_status;
    std::string local_out;
    RemoteRun peer;
    std::string want;
  } cases[] = {
      {1, "ERROR 1045 (28000): Access denied for user 'root' (using password: r00t'pw)\n",
       FakeSshClient::Exited(0, "4.8.0\n"),
       "error: cannot get master nimvex version: ERROR 1045 (28000): Access denied for user "
       "'root' (using password: ******)"},
      {0, "4.8.0\n", FakeSshClient::Exited(1, "", "ERROR 1146: Table doesn't exist"),
       "error: cannot get slave nimvex version: exit status 1: ERROR 1146: Table doesn't "
       "exist"},
      {0, "4.8.0\n", FakeSshClient::Exited(0, "4.9.0\n"), "error: Nimvex version mismatch"},
  };
  for (const Case& c : cases) {
    LocalVersion(c.local_status, c.local_out);
    peer_.On("mysql", c.peer);
    ::testing::internal::CaptureStdout();
    Status got = defaulCheckNimvexVersion(args_, peer_);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Show(got), c.want);
  }
}

}  // namespace
}  // namespace nvx
