/*
 * Runs keepalived setup for both nodes against fakes and checks the exact commands, file contents,
 * modes and error texts it produces. The local tests map file paths below a temporary root and
 * record command lines, while the peer tests read back what was sent through a fake SSH client.
 * Expected keepalived.conf texts come from the same builder class the production headers offer,
 * with the roles swapped for the peer. Waiting goes through a fake clock, so the half-minute
 * timeouts cost no real time and the slept total shows how many looks were taken. The fakes have
 * to be installed before a setup function is called, since the code under test finds them through
 * shared system state.
 */
#include "install/keepalived_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>

#include "base/paths.h"
#include "base/shell.h"
#include "fixtures/fake_clock.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"
#include "scripts/keepalived_all_conf.h"
#include "scripts/keepalived_conf.h"

namespace nvx {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kConf[] = "/etc/keepalived/keepalived.conf";
constexpr char kNotifier[] = "/usr/local/pavra2/bin/nx-keepalived-notify";
constexpr char kChecker[] = "/usr/local/pavra2/bin/pavra2-service-check";

// `own` and `peer` are seen from this node: they land in MasterIp and PeerIp, and ExpectedConf
// swaps them when it builds the peer's file.
HaAddressFamily Family(const std::string& vip, const std::string& own, const std::string& peer,
                       const std::string& gateway, const std::string& cidr) {
  HaAddressFamily f;
  f.Enabled = true;
  f.VirtualIP = vip;
  f.MasterIp = own;
  f.PeerIp = peer;
  f.Gateway = gateway;
  f.Cidr = cidr;
  f.Nic = "eth0";
  return f;
}

InstallArgs Ipv4Pair() {
  InstallArgs args;
  args.IPv4 =
      Family("198.51.100.100", "198.51.100.11", "198.51.100.12", "198.51.100.1", "198.51.100.0/24");
  args.primaryFamily = "IPv4";
  args.VirtualIP = "198.51.100.100";
  args.masterIp = "198.51.100.11";
  args.slaveIp = "198.51.100.12";
  args.Gateway = "198.51.100.1";
  args.Nic = "eth0";
  args.vrid = 51;
  // 99 differs from the 100 an install hands out, so a test can tell whether the recorded priority
  // was used or overridden.
  args.priority = 99;
  args.vrrpAuthPass = "Kq7mZ2pX9sLw4vRt";
  args.secureMode = true;
  // The single quote in the password makes the scripts that embed it deal with quoting. The tests
  // look for just "adm", the part before the quote, which holds however the quote is escaped.
  args.admUser = {"nimvex_ha", "adm'secret"};
  return args;
}

// Adds the second family but leaves the top-level VirtualIP and primaryFamily on IPv4, so the IPv4
// address stays the primary VIP.
InstallArgs DualStack() {
  InstallArgs args = Ipv4Pair();
  args.IPv6 =
      Family("fd00:5ee::100", "fd00:5ee::11", "fd00:5ee::12", "fd00:5ee::1", "fd00:5ee::/64");
  return args;
}

// keepalived.conf as it must end up on one node.
std::string ExpectedConf(const InstallArgs& args, bool local, int priority) {
  // For the peer the own and remote addresses change places, so one set of arguments yields two
  // mirrored files.
  KeepalivedAllConf all = NewAllConf(args.VirtualIP, local ? args.masterIp : args.slaveIp, args.Nic,
                                     args.Gateway, args.vrid, local ? args.slaveIp : args.masterIp,
                                     priority, args.vrrpAuthPass, args.secureMode, args.admUser);
  if (args.IPv6) {
    const HaAddressFamily& v6 = *args.IPv6;
    // The second VRRP instance takes the next router id: 51 for IPv4 gives 52 for IPv6. EXPECT is
    // used because ASSERT returns without a value and can't be used in a function that returns a
    // string.
    EXPECT_TRUE(all.SetSecondaryVip(v6.VirtualIP, local ? v6.MasterIp : v6.PeerIp, v6.Nic,
                                    v6.Gateway, local ? v6.PeerIp : v6.MasterIp, args.vrid + 1));
  }
  EXPECT_TRUE(all.BuildConf());
  return all.Etcfile;
}

// This node's files below a temporary root, the file commands and sed
// carried out there, everything else answered by the fake runner.
class LocalKeepalivedTest : public ::testing::Test {
 protected:
  // The fakes are handed over by address, so they have to outlive scoped_. The directories made
  // below must exist because a write ends in a move into them.
  LocalKeepalivedTest() : fs_(root_.path()), scoped_({&runner_, &fs_, &clock_, nullptr}) {
    testing::ServeFileCommands(runner_, fs_);
    for (const char* dir : {"/usr/local/pavra2/bin", "/etc/keepalived", "/etc/logrotate.d"}) {
      std::filesystem::create_directories(fs_.HostPath(dir));
    }
    // The real sed on the file below the root.
    runner_.OnCall([](const ExecRequest& r) { return r.argv.back().rfind("sed ", 0) == 0; },
                   [this](const ExecRequest& r) {
                     // The line must hold the quoted configuration path: if find came back
                     // empty-handed, replace would throw out_of_range. Swapping in the host path
                     // keeps sed, and the .old backup it makes, below the temporary root.
                     std::string line = r.argv.back();
                     std::string quoted = ShellQuote(kConf);
                     line.replace(line.find(quoted), quoted.size(),
                                  ShellQuote(fs_.HostPath(kConf)));
                     ExecRequest real;
                     real.argv = {"bash", "-c", line};
                     return ProcessRunner().Run(real);
                   });
    // What keepalived would have read at each restart.
    runner_.OnCall(
        [](const ExecRequest& r) { return r.argv.back() == "systemctl restart keepalived"; },
        [this](const ExecRequest&) {
          // A missing file still adds an entry, so the size of the vector equals the number of
          // restarts and a lost configuration shows as a text mismatch.
          conf_at_restart_.push_back(fs_.Get(kConf).value_or("(missing)"));
          return testing::FakeRunner::Exited(0);
        });
  }

  // The local lines in order; a file written shows as "write PATH".
  std::vector<std::string> Lines() {
    // The command line is the last argument, whatever shell or sudo words stand before it.
    std::vector<std::string> lines;
    for (const ExecRequest& r : runner_.requests()) {
      std::string line = r.argv.back();
      // Files are written to a temporary name and then moved. The prefix picks out those moves,
      // while putting back keepalived.conf.old starts with another path and stays visible as a
      // plain mv.
      const std::string temp = "mv -f -- '/tmp/tmpFile";
      if (line.rfind(temp, 0) == 0) {
        // The last space and quote open the destination, and pop_back drops its closing quote: "mv
        // -f -- '/tmp/tmpFile1' '/etc/x'" becomes "write /etc/x".
        line = "write " + line.substr(line.rfind(" '") + 2, std::string::npos);
        line.pop_back();
      }
      lines.push_back(line);
    }
    return lines;
  }

  // The mask removes the file type and keeps the permission and special bits. A file that can't be
  // read gives 0, which matches none of the modes expected here.
  mode_t Mode(const std::string& path) {
    struct stat info {};
    if (::stat(fs_.HostPath(path).c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
  }

  // Order matters: fs_ is built from root_'s path, and scoped_ comes after the fakes so that it is
  // torn down before them.
  testing::TempDir root_;
  testing::RootedFileSystem fs_;
  testing::FakeRunner runner_;
  testing::FakeClock clock_;
  ScopedSystem scoped_;
  std::vector<std::string> conf_at_restart_;
};

// The second restart is what makes keepalived read the restored file. The unit listing has no
// iptables restart after it, which is the path for a node without that service.
TEST_F(LocalKeepalivedTest, InstallTakesTheVipWithoutHealthCheckThenRestoresIt) {
  InstallArgs args = Ipv4Pair();
  ASSERT_TRUE(doSetupLocalKeepalived(args, true));

  EXPECT_THAT(Lines(),
              ElementsAre("write " + std::string(kNotifier), "write " + std::string(kChecker),
                          "write " + std::string(kConf), "write /etc/logrotate.d/nimvex-ha",
                          "sed -i.old 's/script.*service-check.*$/script true/' "
                          "'/etc/keepalived/keepalived.conf'",
                          "systemctl list-unit-files iptables.service --no-legend",
                          "systemctl disable keepalived", "systemctl restart keepalived",
                          "set -o pipefail; ip a show dev 'eth0' | grep -q -w '198.51.100.100'",
                          "mv -f -- '/etc/keepalived/keepalived.conf.old' "
                          "'/etc/keepalived/keepalived.conf'",
                          "systemctl restart keepalived", "ping -c 3 '198.51.100.100'"));

  // The install makes this node master whatever its recorded priority.
  std::string conf = ExpectedConf(args, true, 100);
  // ASSERT stops here on a wrong count, because the lines below index both entries.
  ASSERT_EQ(conf_at_restart_.size(), 2u);
  // First start: the same file with the health check always passing.
  EXPECT_THAT(conf_at_restart_[0], HasSubstr("\tscript true\n"));
  EXPECT_THAT(conf_at_restart_[0], Not(HasSubstr("service-check")));
  // Equal line counts show that sed rewrote the check's line in place and neither dropped nor
  // added one.
  EXPECT_EQ(std::count(conf_at_restart_[0].begin(), conf_at_restart_[0].end(), '\n'),
            std::count(conf.begin(), conf.end(), '\n'));
  // Second start and what stays: the real file.
  EXPECT_EQ(conf_at_restart_[1], conf);
  EXPECT_EQ(fs_.Get(kConf), conf);
  // The backup is moved, not copied, so none remains after a successful install.
  EXPECT_FALSE(fs_.Get(std::string(kConf) + ".old"));

  EXPECT_EQ(Mode(kNotifier), 0710u);
  EXPECT_EQ(Mode(kChecker), 0710u);
  EXPECT_EQ(Mode(kConf), 0600u);
  EXPECT_EQ(Mode("/etc/logrotate.d/nimvex-ha"), 0644u);
  EXPECT_THAT(*fs_.Get(kChecker), HasSubstr("adm"));
}

TEST_F(LocalKeepalivedTest, DualStackWaitsForBothVipsAndAMissingOneNamesItself) {
  InstallArgs args = DualStack();
  // Just the IPv6 look fails; the IPv4 look gets the runner's default success, so the wait gets
  // past the first family.
  runner_.On("grep -q -w 'fd00:5ee::100'", 1, "");
  Status st = doSetupLocalKeepalived(args, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "virtual IP (fd00:5ee::100) not found on master: exit status 1.\n"
            "Please run 'journalctl -xe -u keepalived' for more information\n");
  std::vector<std::string> lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "set -o pipefail; ip a show dev 'eth0' | grep -q -w '198.51.100.100'"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "set -o pipefail; ip a show dev 'eth0' | grep -q -w 'fd00:5ee::100'"),
            61);
  // There is one half-second sleep per look: 1 for IPv4 and 61 for IPv6, 31 seconds in all.
  EXPECT_EQ(clock_.slept(), 500ms + 61 * 500ms);
  // Nothing undone: the switched-off check stays until a rerun.
  EXPECT_THAT(*fs_.Get(kConf), HasSubstr("\tscript true\n"));
  EXPECT_EQ(fs_.Get(std::string(kConf) + ".old"), ExpectedConf(args, true, 100));
  // The failed look is the last command, so neither the restoring move, the second restart nor the
  // ping ran.
  EXPECT_THAT(lines.back(), HasSubstr("fd00:5ee::100"));
}

TEST_F(LocalKeepalivedTest, WithoutInstallKeepsItsPriorityAndOnlyRestarts) {
  InstallArgs args = DualStack();
  ASSERT_TRUE(doSetupLocalKeepalived(args, false));
  std::vector<std::string> lines = Lines();
  // The first four lines are the file writes, the same as with install. After them come no sed, no
  // disable and no wait, and the ping goes to the primary VIP even with two families.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 4, lines.end()),
              ElementsAre("systemctl restart keepalived", "ping -c 3 '198.51.100.100'"));
  EXPECT_EQ(fs_.Get(kConf), ExpectedConf(args, true, 99));
}

// A failing ping is tried once and then ten more times before the error, which reports the last
// exit status and the address pinged from.
TEST_F(LocalKeepalivedTest, UnreachableVipAfterElevenPings) {
  runner_.On("ping -c 3", 1, "");
  Status st = doSetupLocalKeepalived(Ipv4Pair(), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "virtual IP (198.51.100.100) is not reachable from 198.51.100.11: exit status 1");
  std::vector<std::string> lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ping -c 3 '198.51.100.100'"), 11);
}

TEST_F(LocalKeepalivedTest, EachStepFailsWithItsOwnContext) {
  struct Case {
    std::string needle;
    std::string want;
  };
  // The needles must single out one step. "keepalived.conf.old" matches the move back but not the
  // sed line, which has "-i.old" and the plain path.
  const Case cases[] = {
      {"sed -i.old", "update local keepalived.conf failed: exit status 3"},
      {"list-unit-files", "restart local iptables: exit status 3"},
      {"systemctl disable keepalived", "disable local keepalived: exit status 3"},
      {"systemctl restart keepalived", "start master keepalived: exit status 3"},
      {"keepalived.conf.old",
       "finalize local keepalived.conf failed: MoveFileByCmd failed: exit status 3"},
  };
  for (const Case& c : cases) {
    // A new runner per case keeps one case's failure from reaching the next. The failing answer is
    // added after the file commands because it has to win over them for the move of
    // keepalived.conf.old.
    testing::FakeRunner runner;
    testing::ServeFileCommands(runner, fs_);
    runner.On(c.needle, 3, "");
    // Declared after the runner it points to, so the previous system state is back before that
    // runner is destroyed.
    ScopedSystem scoped({&runner, nullptr, nullptr, nullptr});
    Status st = doSetupLocalKeepalived(Ipv4Pair(), true);
    ASSERT_FALSE(st) << c.needle;
    EXPECT_EQ(st.error().message(), c.want);
  }

  // With the loop's runners gone, the fixture's own runner answers again. The missing directory
  // makes the very first write fail at its move, hence the notifier in the message.
  std::filesystem::remove_all(fs_.HostPath("/usr/local/pavra2/bin"));
  Status st = doSetupLocalKeepalived(Ipv4Pair(), true);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("write master keepalived notifier: MoveFileByCmd"));
}

TEST_F(LocalKeepalivedTest, WaitLocalVipRetriesEveryHalfSecond) {
  std::atomic<int> attempts = 0;
  // Exit codes run 1, 1, 0, so the third look succeeds after three sleeps of 500 ms.
  runner_.OnCall(
      [](const ExecRequest& r) { return r.argv.back().find("ip a show") != std::string::npos; },
      [&](const ExecRequest&) { return testing::FakeRunner::Exited(++attempts < 3 ? 1 : 0); });
  ASSERT_TRUE(doWaitLocalVip("eth0", "198.51.100.100"));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(clock_.slept(), 1500ms);
}

// The wait's line in a real shell, with a stand-in "ip" that lists one
// address: the VIP must match as a whole word.
TEST(WaitLocalVip, MatchesTheVipAsAWholeWord) {
  testing::TempDir dir;
  // The script prints the address from SHOWN, and its fourth argument is the interface in "ip a
  // show dev eth0".
  std::string ip =
      dir.Write("bin/ip", "#!/bin/sh\necho \"    inet $SHOWN brd 10.0.0.255 scope global $4\"\n");
  ASSERT_EQ(::chmod(ip.c_str(), 0755), 0);
  std::string shown;
  testing::FakeRunner runner;
  testing::FakeClock clock;
  // The line as it would run under sudo, with the stand-in first in PATH.
  runner.OnCall([](const ExecRequest&) { return true; },
                [&](const ExecRequest& r) {
                  // Capturing `shown` by reference lets the test change the listed address between
                  // calls. PATH keeps the system directories so that bash and grep are still
                  // found.
                  ExecRequest real;
                  real.argv = {"bash", "-c", r.argv.back()};
                  real.env = {{"PATH", dir.Join("bin") + ":/usr/bin:/bin"}, {"SHOWN", shown}};
                  return ProcessRunner().Run(real);
                });
  ScopedSystem scoped({&runner, nullptr, &clock, nullptr});

  shown = "10.0.0.1/24";
  EXPECT_TRUE(doWaitLocalVip("eth0", "10.0.0.1"));
  shown = "10.0.0.10/24";
  Status st = doWaitLocalVip("eth0", "10.0.0.1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1");
  // One sleep for the call that matched at once, then 61 for the one that timed out.
  EXPECT_EQ(clock.slept(), 500ms + 61 * 500ms);
}

// The peer behind a fake library connection; files arrive through staging
// files moved into place.
class PeerKeepalivedTest : public ::testing::Test {
 protected:
  // The client is shared with the wrapper, so the test can read the calls the wrapper made.
  // client_ is declared first because peer_ is built from it.
  PeerKeepalivedTest()
      : client_(std::make_shared<testing::FakeSshClient>()),
        peer_(NewSshWrapper(client_, false, "nvxuser", "198.51.100.12", 22)) {}

  // "put PATH MODE OWNER" for each file moved into place (its bytes in
  // files_, how its staging file was written in private_), every other
  // command as it ran.
  std::vector<std::string> Trace() {
    // Reads the calls in order, pairing each staging write with the later move by the staging
    // file's name. Fills files_ and private_ as a side effect, so a test has to call it before
    // looking at either.
    std::vector<std::string> trace;
    std::map<std::string, std::pair<std::string, bool>> staged;
    for (const auto& call : client_->calls()) {
      std::string c = call.command;
      if (size_t cat = c.find("/bin/cat > "); cat != std::string::npos) {
        // The path is whatever follows the 11 characters of "/bin/cat > ", so it must end the
        // command. Removing both kinds of quote also takes off the one that closes the sudo
        // wrapper.
        std::string path = c.substr(cat + 11);
        path.erase(std::remove(path.begin(), path.end(), '\''), path.end());
        path.erase(std::remove(path.begin(), path.end(), '"'), path.end());
        staged[path] = {call.input, c.find("chmod 0600") != std::string::npos};
        continue;
      }
      const std::string sudo = "sudo bash -c \"";
      // Drops the wrapper's opening text and its final double quote, leaving the inner command to
      // compare.
      if (c.rfind(sudo, 0) == 0) c = c.substr(sudo.size(), c.size() - sudo.size() - 1);
      std::smatch m;
      // The back-references demand that chown, chmod and mv name the same staging file. Owner and
      // mode come before the move, so the file appears at its path with both already set.
      static const std::regex place(
          "chown '([^']*)' '(/tmp/scpTmpFile[0-9a-f]+)' && chmod ([0-7]+) '\\2' && "
          "mv -f '\\2' '([^']*)'");
      if (std::regex_match(c, m, place)) {
        // A file moved without a recorded staging write would come out empty and not private,
        // which fails the content and privacy checks.
        files_[m[4]] = staged[m[2]].first;
        private_[m[4]] = staged[m[2]].second;
        trace.push_back(fmt::format("put {} {} {}", m[4].str(), m[3].str(), m[1].str()));
      } else {
        trace.push_back(c);
      }
    }
    // The client keeps its calls, so a later Trace replays them all and the newest write of a path
    // wins.
    return trace;
  }

  std::shared_ptr<testing::FakeSshClient> client_;
  SshClientWrapper peer_;
  std::map<std::string, std::string> files_;
  std::map<std::string, bool> private_;
};

// The commands are joined with ";", so the exit status is that of the final restart: a failing
// disable on the peer goes unreported, unlike on this node. The space after the unit name in the
// grep keeps longer names from matching.
const char kPeerStart[] =
    "if systemctl list-unit-files iptables.service --no-legend | grep -q '^iptables.service '; "
    "then systemctl restart iptables; fi; systemctl disable keepalived; systemctl restart "
    "keepalived";

// The configuration comes last, after the scripts, and the start command runs once all four files
// are in place.
TEST_F(PeerKeepalivedTest, SecretFilesArePrivateFromTheStart) {
  InstallArgs args = DualStack();
  ASSERT_TRUE(doSetupPeerKeepalived(args, true, peer_));
  // Each lands root's with its final mode, whatever the SSH user.
  EXPECT_THAT(Trace(),
              ElementsAre("put " + std::string(kNotifier) + " 0700 root:root",
                          "put " + std::string(kChecker) + " 0700 root:root",
                          "put /etc/logrotate.d/nimvex-ha 0644 root:root",
                          "put " + std::string(kConf) + " 0600 root:root", kPeerStart));
  // Roles swapped, priority 99, the secondary instance from the peer's side.
  EXPECT_EQ(files_[kConf], ExpectedConf(args, false, 99));
  EXPECT_THAT(files_[kConf], HasSubstr("unicast_src_ip fd00:5ee::12"));
  EXPECT_THAT(files_[kChecker], HasSubstr("adm"));
  // keepalived.conf and the scripts went through the private write; none
  // of them was ever given a mode others can read.
  for (const char* path : {kNotifier, kChecker, kConf}) {
    EXPECT_TRUE(private_[path]) << path;
    for (const std::string& c : client_->commands()) {
      EXPECT_FALSE(c.find("0644") != std::string::npos && c.find(path) != std::string::npos) << c;
    }
  }
}

TEST_F(PeerKeepalivedTest, PriorityWithoutInstallIsTheOtherOfLocal) {
  InstallArgs args = Ipv4Pair();  // priority 99 here
  ASSERT_TRUE(doSetupPeerKeepalived(args, false, peer_));
  // Called for files_ alone; the trace itself isn't needed here.
  Trace();
  EXPECT_EQ(files_[kConf], ExpectedConf(args, false, 100));
  // The pair swaps both ways: 99 here gives the peer 100, and 100 here gives it 99.
  args.priority = 100;
  ASSERT_TRUE(doSetupPeerKeepalived(args, false, peer_));
  Trace();
  EXPECT_EQ(files_[kConf], ExpectedConf(args, false, 99));
}

TEST_F(PeerKeepalivedTest, FailuresNameTheStep) {
  struct Case {
    std::string needle;
    std::string want;
  };
  // The scripts' final paths occur just in the placing command, where the quotes end the line. "&&
  // chmod 0600" fits the configuration's placing, since the scripts get 0700 and the logrotate
  // stanza 0644.
  const Case cases[] = {
      {"pavra2-service-check'\"", "write slave keepalived checker: exit status 1: no space"},
      {"&& chmod 0600", "write slave keepalived.conf: exit status 1: no space"},
      {"systemctl restart keepalived", "start slave keepalived: exit status 1: no space"},
  };
  for (const Case& c : cases) {
    auto client = std::make_shared<testing::FakeSshClient>();
    client->On(c.needle, testing::FakeSshClient::Exited(1, "", "no space"));
    SshClientWrapper peer = NewSshWrapper(client, false, "nvxuser", "198.51.100.12", 22);
    Status st = doSetupPeerKeepalived(Ipv4Pair(), true, peer);
    ASSERT_FALSE(st) << c.needle;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST_F(LocalKeepalivedTest, SetupStopsBeforeThePeerWhenThisNodeFails) {
  auto client = std::make_shared<testing::FakeSshClient>();
  SshClientWrapper peer = NewSshWrapper(client, false, "nvxuser", "198.51.100.12", 22);
  runner_.On("systemctl disable keepalived", 1, "");
  ASSERT_FALSE(doSetupKeepalived(Ipv4Pair(), true, peer));
  EXPECT_THAT(client->calls(), IsEmpty());

  // The newer answer replaces the failing one. The result is ignored because the test is about
  // whether the peer is contacted, and the first input sent must be the notifier, which names the
  // status log.
  runner_.On("systemctl disable keepalived", 0, "");
  (void)doSetupKeepalived(Ipv4Pair(), true, peer);
  ASSERT_THAT(client->calls(), Not(IsEmpty()));
  EXPECT_THAT(client->calls().front().input, HasSubstr("keepalived_status.log"));
}

class CheckSlaveVipTest : public ::testing::Test {
 protected:
  // The clock is replaced but no runner is, because the commands under test go through the SSH
  // client passed in.
  CheckSlaveVipTest() : scoped_({nullptr, nullptr, &clock_, nullptr}) {
    args_.VirtualIP = "10.0.0.1";
    args_.Nic = "eth0";
  }
  InstallArgs args_;
  testing::FakeClock clock_;
  ScopedSystem scoped_;
  testing::FakeSshClient peer_;
};

TEST_F(CheckSlaveVipTest, VipNotOnThePeerAfterTwentyLooks) {
  // 10.0.0.10/24 is another address: the "/" ends the VIP.
  peer_.On("ip addr show",
           testing::FakeSshClient::Exited(0, "    inet 10.0.0.10/24 scope global eth0\n"));
  ASSERT_TRUE(checkSlaveVirtualIp(args_, peer_));
  std::vector<std::string> commands = peer_.commands();
  // One ping and then 20 lookups, each with a 500 ms sleep, make 21 commands and 10 seconds.
  ASSERT_EQ(commands.size(), 21u);
  EXPECT_EQ(commands[0], "sudo bash -c " + ShellQuote("ping -c 3 '10.0.0.1'"));
  EXPECT_EQ(commands[1], "sudo bash -c " + ShellQuote("ip addr show dev 'eth0'"));
  EXPECT_EQ(clock_.slept(), 10s);
}

TEST_F(CheckSlaveVipTest, VipAlsoOnThePeerFailsWithWhatItShowed) {
  std::string shown =
      "2: eth0: <UP>\n    inet 10.0.0.12/24 scope global eth0\n"
      "    inet 10.0.0.1/32 scope global eth0\n";
  peer_.On("ip addr show", testing::FakeSshClient::Exited(0, shown));
  Status st = checkSlaveVirtualIp(args_, peer_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "virtual IP (10.0.0.1) also found on slave! We had:\n" + shown +
                "\nPlease run 'journalctl -xe -u keepalived' on slave for more information\n");
  EXPECT_EQ(clock_.slept(), 500ms);
}

TEST_F(CheckSlaveVipTest, UnreachableVipOrFailingLookups) {
  peer_.On("ping", testing::FakeSshClient::Exited(1, "", "100% packet loss"));
  Status st = checkSlaveVirtualIp(args_, peer_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "virtual IP (10.0.0.1) is not reachable from slave: exit status 1: 100% packet loss");
  // The failed ping is the sole command: the interface isn't looked at once the VIP can't be
  // reached.
  EXPECT_EQ(peer_.commands().size(), 1u);

  // A lookup that fails shows nothing, whatever it printed.
  testing::FakeSshClient peer;
  // The output does list the VIP, but with exit status 1 it counts as not shown, so all looks pass
  // and the check succeeds.
  peer.On("ip addr show", testing::FakeSshClient::Exited(1, "    inet 10.0.0.1/32\n", "busy"));
  EXPECT_TRUE(checkSlaveVirtualIp(args_, peer));
}

}  // namespace
}  // namespace nvx
