/*
 * Runs the install, update and upgrade sequences against a temporary root, a recording command
 * runner and a fake peer, then checks which files arrived, with what mode and owner, and in which
 * order the commands ran. Peer commands are only recorded, so PeerTrace() works out from them what
 * would have landed there. The failure tests make one chosen command fail and check that the error
 * carries its context and that later steps did not run. UpgradeTest reuses the fixture but reaches
 * the peer through ssh and scp command lines of this node.
 */
#include "scripts/deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"
#include "scripts/deploy_sources.h"
#include "scripts/node_scripts.h"
#include "utils/ssh_options.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Both paths share a directory because MonitorDaemonSourcePath() looks for the daemon beside the
// tool.
constexpr char kToolSource[] = "/opt/pavra2/pavra2";
constexpr char kDaemonSource[] = "/opt/pavra2/nimvex-hamon";

InstallArgs Args(const std::string& exec_user) {
  InstallArgs args;
  args.VirtualIP = "198.51.100.10";
  args.masterIp = "198.51.100.11";
  args.slaveIp = "198.51.100.12";
  args.slavePort = 2222;
  args.Gateway = "198.51.100.1";
  args.Nic = "br_eth0";
  args.cidr = "198.51.100.0/24";
  args.dbPeerIp = "198.51.100.12";
  args.dbThisIp = "198.51.100.11";
  // Repeats the flat fields above as one family: VIP, this node, peer, gateway, network and
  // interface.
  args.IPv4 = HaAddressFamily{true,           "198.51.100.10",   "198.51.100.11", "198.51.100.12",
                              "198.51.100.1", "198.51.100.0/24", "br_eth0"};
  // The password contains a single quote, a character that needs escaping inside a quoted shell
  // word.
  args.admUser = {"nimvex_ha", "s3cret'pw"};
  args.execUser = exec_user;
  return args;
}

// Both nodes' file systems: this node's below a temporary root (the file
// commands under sudo are carried out there), the peer behind a fake
// connection.
class DeployTest : public ::testing::Test {
 protected:
  DeployTest()
      : fs_(root_.path()),
        scoped_({&runner_, &fs_, nullptr, nullptr}),
        self_(kToolSource) {
    testing::ServeFileCommands(runner_, fs_);
    fs_.Put(kToolSource, "tool binary", 0755);
    fs_.Put(kDaemonSource, "daemon binary", 0755);
    for (const char* dir : {"/usr/local/pavra2/bin", "/usr/local/bin", "/usr/bin",
                            "/etc/systemd/system", "/var/lib/nimvex"}) {
      // The target directories must exist beforehand, since the steps under test only move or copy
      // files into them.
      std::filesystem::create_directories(fs_.HostPath(dir));
    }
  }

  // Returns 0 for a missing file, which equals none of the modes the tests expect, so absence
  // fails the comparison too.
  mode_t Mode(const std::string& path) {
    struct stat info {};
    if (::stat(fs_.HostPath(path).c_str(), &info) != 0) return 0;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return info.st_mode & 07777;
  }

  // The shell lines this node ran, in order, apart from the file commands.
  std::vector<std::string> LocalLines() {
    std::vector<std::string> lines;
    for (const ExecRequest& r : runner_.requests()) {
      // The shell line is the last argument of the request; whatever stands before it, such as
      // sudo, is left out of the comparison.
      const std::string& line = r.argv.back();
      if (line.rfind("mv -f", 0) == 0 || line.rfind("cp -f", 0) == 0 || line.rfind("cat ", 0) == 0) {
        // Staging names differ between runs, so only the first five characters and the last word
        // stay: "mv -f '/tmp/x' '/usr/bin/vimpeer'" becomes "mv -f ... '/usr/bin/vimpeer'". This
        // needs target paths without spaces.
        lines.push_back(line.substr(0, 5) + " ..." + line.substr(line.rfind(' ')));
      } else {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // What the peer was asked to do, in order: "put PATH MODE OWNER" for
  // each file moved into place with its mode and owner, and every other
  // command as it ran under sudo. The content of each file put is in
  // peer_files_.
  std::vector<std::string> PeerTrace() {
    std::vector<std::string> trace;
    // Content and target come in separate commands: the upload carries the bytes on its standard
    // input, and a later one names the final path. The last upload is remembered here until that
    // command turns up.
    std::string staged;
    for (const auto& call : peer_.calls()) {
      std::string c = call.command;
      if (c.find("/bin/cat > ") != std::string::npos) {
        staged = call.input;
        continue;
      }
      const std::string sudo = "sudo bash -c \"";
      // Cuts the wrapper off both ends; the extra 1 is the closing double quote.
      if (c.rfind(sudo, 0) == 0) c = c.substr(sudo.size(), c.size() - sudo.size() - 1);
      std::smatch m;
      // The groups are owner, staging file, mode and target. The back-references demand that
      // chown, chmod and mv all name the same staging file; a command that mixes two files does
      // not match, goes into the trace as it is and fails the comparison. With owner root:ops,
      // mode 0750 and target /a the entry reads "put /a 0750 root:ops".
      static const std::regex place(
          "chown '([^']*)' '(/tmp/scpTmpFile[0-9a-f]+)' && chmod ([0-7]+) '\\2' && "
          "mv -f '\\2' '([^']*)'");
      if (std::regex_match(c, m, place)) {
        peer_files_[m[4]] = staged;
        trace.push_back(fmt::format("put {} {} {}", m[4].str(), m[3].str(), m[1].str()));
      } else {
        trace.push_back(c);
      }
    }
    return trace;
  }

  // The order of these members matters: fs_ is built on root_'s path, and scoped_ takes pointers
  // to runner_ and fs_, so these must be constructed before it and destroyed after it.
  testing::TempDir root_;
  testing::RootedFileSystem fs_;
  testing::FakeRunner runner_;
  ScopedSystem scoped_;
  ScopedSelfExecutable self_;
  testing::FakeSshClient peer_;
  // Filled by PeerTrace() alone, so a test has to call that before it looks at a file's content.
  std::map<std::string, std::string> peer_files_;
};

// Covers the full installation with an ordinary execution user, whose name shows up in the owners
// and so separates them from root's.
TEST_F(DeployTest, InstallWritesEverythingOnBothNodes) {
  InstallArgs args = Args("ops");
  // An earlier installation left them readable by everyone.
  fs_.Put("/usr/local/pavra2/bin/pavra2-mysql", "old", 0755);
  fs_.Put("/usr/local/pavra2/bin/pavra2-mysql-flush-binlog", "old", 0755);
  Status st = doInstallHaScript(args, peer_);
  ASSERT_TRUE(st) << st.error().message();

  struct Item {
    const char* path;
    mode_t mode;
  };
  // The modes on this node; pavra2-status is 0710 here but 0700 in the peer's trace below.
  for (const Item& item : {Item{"/usr/local/pavra2/bin/pavra2-status", 0710},
                           Item{"/etc/systemd/system/nimvex-ha.service", 0644},
                           Item{"/usr/bin/vimpeer", 0755},
                           // Hold the HA admin password: root and the
                           // execution user's group only.
                           Item{"/usr/local/pavra2/bin/pavra2-mysql", 0750},
                           Item{"/usr/local/pavra2/bin/pavra2-mysql-flush-binlog", 0750}}) {
    SCOPED_TRACE(item.path);
    EXPECT_EQ(Mode(item.path), item.mode);
  }
  // Comparing with the builder's own output checks that the right text reached the right path, not
  // what the text says.
  EXPECT_EQ(fs_.Get("/usr/local/pavra2/bin/pavra2-status"),
            *BuildHaStatusScriptFor(args, Node::kLocal));
  EXPECT_EQ(fs_.Get("/usr/local/pavra2/bin/nimvex-hamon"), "daemon binary");
  EXPECT_EQ(fs_.Get("/usr/local/bin/pavra2"), "tool binary");
  EXPECT_EQ(fs_.Get("/etc/systemd/system/nimvex-ha.service"),
            *BuildHaMonitorUnitFor(args, Node::kLocal));

  // The exact list pins the order of doInstallLocalScripts(). The binaries get chmod and chown -R
  // after their copy, while the two password scripts get a plain chown to root and the user's
  // group. The single-run marker goes between those two scripts.
  EXPECT_THAT(LocalLines(),
              ElementsAre("mv -f ... '/usr/local/pavra2/bin/pavra2-status'",
                          "cp -f ... '/usr/local/pavra2/bin/nimvex-hamon'",
                          "chmod 0710 '/usr/local/pavra2/bin/nimvex-hamon'",
                          "chown -R 'ops:ops' '/usr/local/pavra2/bin/nimvex-hamon'",
                          "cp -f ... '/usr/local/bin/pavra2'", "chmod 0710 '/usr/local/bin/pavra2'",
                          "chown -R 'ops:ops' '/usr/local/bin/pavra2'",
                          "mv -f ... '/etc/systemd/system/nimvex-ha.service'",
                          "mv -f ... '/usr/bin/vimpeer'",
                          "chown 'root:ops' '/usr/local/pavra2/bin/pavra2-mysql'",
                          "rm -rf '/var/lib/nimvex/single_run'",
                          "chown 'root:ops' '/usr/local/pavra2/bin/pavra2-mysql-flush-binlog'"));

  // Each file lands with its mode and owner: the binaries are the
  // execution user's as on this node, the rest root's.
  EXPECT_THAT(PeerTrace(),
              ElementsAre("put /usr/local/pavra2/bin/pavra2-status 0700 root:root",
                          "put /usr/local/pavra2/bin/nimvex-hamon 0710 ops:ops",
                          "put /usr/local/bin/pavra2 0710 ops:ops",
                          "put /etc/systemd/system/nimvex-ha.service 0644 root:root",
                          "put /usr/bin/vimpeer 0755 root:root",
                          "put /usr/local/pavra2/bin/pavra2-mysql 0750 root:ops",
                          "rm -rf '/var/lib/nimvex/single_run'",
                          "put /usr/local/pavra2/bin/pavra2-mysql-flush-binlog 0750 root:ops"));
  // The peer's items are its own: the roles of the two nodes are swapped.
  EXPECT_EQ(peer_files_["/usr/local/pavra2/bin/pavra2-status"],
            *BuildHaStatusScriptFor(args, Node::kPeer));
  // Literal addresses are needed besides the comparison with the builder, which would also pass if
  // the builder ignored the node it is given.
  EXPECT_THAT(peer_files_["/usr/local/pavra2/bin/pavra2-status"],
              HasSubstr("SELF_IP='198.51.100.12'\n"));
  EXPECT_THAT(peer_files_["/etc/systemd/system/nimvex-ha.service"],
              HasSubstr("-ip 198.51.100.12 -peer 198.51.100.11 "));
  EXPECT_THAT(peer_files_["/usr/bin/vimpeer"], HasSubstr("PEER_HOST='198.51.100.11'\n"));
  EXPECT_EQ(peer_files_["/usr/local/pavra2/bin/nimvex-hamon"], "daemon binary");
  EXPECT_EQ(peer_files_["/usr/local/bin/pavra2"], "tool binary");
}

// With root as the execution user the binaries are not handed over locally, whereas the peer's
// copies still name an owner, root:root, which ExecOwner() makes from the user name.
TEST_F(DeployTest, RootGetsNoLocalChownButThePeerToolIsStillGivenToRoot) {
  ASSERT_TRUE(doInstallHaScript(Args("root"), peer_));
  // Only the two scripts with the password change hands locally: to root
  // and root's group.
  for (const std::string& line : LocalLines()) {
    if (line.find("chown") == std::string::npos) continue;
    EXPECT_THAT(line, ::testing::AnyOf("chown 'root:root' '/usr/local/pavra2/bin/pavra2-mysql'",
                                       "chown 'root:root' '/usr/local/pavra2/bin/pavra2-mysql-flush-binlog'"));
  }
  std::vector<std::string> trace = PeerTrace();
  // Counts the exact entry, so a missing one and a repeated one both fail.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "put /usr/local/bin/pavra2 0710 root:root"), 1);
  EXPECT_EQ(std::count(trace.begin(), trace.end(),
                       "put /usr/local/pavra2/bin/pavra2-mysql-flush-binlog 0750 root:root"),
            1);
}

TEST_F(DeployTest, RunningTheInstalledToolCopiesNothingOntoItself) {
  fs_.Put("/usr/local/bin/pavra2", "installed tool", 0755);
  // Takes the place of the path set by self_, which makes the tool's source and destination one
  // and the same file.
  ScopedSelfExecutable installed("/usr/local/bin/pavra2");
  fs_.Put("/usr/local/bin/nimvex-hamon", "daemon binary", 0755);
  ASSERT_TRUE(doDeployLocalPavra2(Args("root")));
  // No cp is expected, and no chown because the user is root; the mode is still set.
  EXPECT_THAT(LocalLines(), ElementsAre("chmod 0710 '/usr/local/bin/pavra2'"));
  // The content differs from the "tool binary" at kToolSource, so a copy from there would be
  // noticed.
  EXPECT_EQ(fs_.Get("/usr/local/bin/pavra2"), "installed tool");
}

TEST_F(DeployTest, UpdateRewritesTheGeneratedItemsOnly) {
  ASSERT_TRUE(doUpdateHaScript(Args("ops"), peer_));
  for (const std::string& line : LocalLines()) {
    // These two mark the deployment of a binary. Generated files arrive by mv -f, and the password
    // scripts change hands by a chown without -R, so both may appear.
    EXPECT_THAT(line, Not(HasSubstr("cp -f")));
    EXPECT_THAT(line, Not(HasSubstr("chown -R")));
  }
  EXPECT_THAT(PeerTrace(),
              ElementsAre("put /usr/local/pavra2/bin/pavra2-status 0700 root:root",
                          "put /etc/systemd/system/nimvex-ha.service 0644 root:root",
                          "put /usr/bin/vimpeer 0755 root:root",
                          "put /usr/local/pavra2/bin/pavra2-mysql 0750 root:ops",
                          "rm -rf '/var/lib/nimvex/single_run'",
                          "put /usr/local/pavra2/bin/pavra2-mysql-flush-binlog 0750 root:ops"));
}

TEST_F(DeployTest, LocalFailureStopsBeforeAnythingElse) {
  // The pattern ends with the closing quote of the target path, so it hits the command that moves
  // the unit into place.
  runner_.On("nimvex-ha.service'", 1, "mv: cannot move\n");
  Status st = doInstallHaScript(Args("ops"), peer_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "write local HA monitor service config: MoveFileByCmd failed: exit status 1");
  // The unit is the fourth local step. The vimpeer and mysql steps come after it and must have
  // left no file, and the peer's sequence must not have started.
  EXPECT_FALSE(fs_.Get("/usr/bin/vimpeer"));
  EXPECT_FALSE(fs_.Get("/usr/local/pavra2/bin/pavra2-mysql"));
  EXPECT_THAT(peer_.calls(), IsEmpty());
}

TEST_F(DeployTest, MissingDaemonBinaryStopsTheLocalDeploy) {
  std::filesystem::remove(fs_.HostPath(kDaemonSource));
  Status st = doInstallLocalScripts(Args("ops"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("deploy local nimvex-hamon: CopyFileByCmd failed: "));
  // The tool is the step right after the daemon, so its absence shows that the sequence stopped
  // there.
  EXPECT_FALSE(fs_.Get("/usr/local/bin/pavra2"));
}

TEST_F(DeployTest, PeerFailuresCarryTheirContext) {
  struct Case {
    const char* fails;  // the peer command that fails
    const char* error;  // the error's beginning
    const char* last;   // the failing command in full, when it matters
  };
  // Each pattern has to hit its own step first. The quotes around '/usr/local/bin/pavra2' keep out
  // longer paths, "rm -rf" does not match the "rm -f" that clears a staging file, and "chown
  // 'root:ops'" first occurs with pavra2-mysql, since the items before it belong to root:root or
  // ops:ops. The status script's error has no context in front because its step returns the copy
  // error as it is.
  const Case cases[] = {
      {"/usr/local/pavra2/bin/pavra2-status'", "mv tmp file fail: exit status 1", nullptr},
      {"/usr/local/pavra2/bin/nimvex-hamon'", "deploy remote HA monitor script: mv tmp file fail: ",
       nullptr},
      {"'/usr/local/bin/pavra2'", "deploy remote pavra2: mv tmp file fail: ", nullptr},
      {"nimvex-ha.service'", "write remote HA monitor service config: mv tmp file fail: ", nullptr},
      {"'/usr/bin/vimpeer'\"", "write remote script[198.51.100.12:/usr/bin/vimpeer]: mv tmp file fail: ",
       nullptr},
      {"rm -rf", "remove for remote script: exit status 1", "rm -rf '/var/lib/nimvex/single_run'"},
      {"chown 'root:ops'",
       "write remote script[198.51.100.12:/usr/local/pavra2/bin/pavra2-mysql]: mv tmp file fail: ",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fails);
    // A new peer for each case, so that neither the scripted failure nor the recorded commands of
    // the previous case carry over.
    testing::FakeSshClient peer;
    peer.On(c.fails, testing::FakeSshClient::Exited(1, "", "denied"));
    Status st = doInstallRemoteScripts(Args("ops"), peer);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.error));
    // Nothing ran after the failing command but the removal of a staging
    // file.
    std::vector<std::string> commands = peer.commands();
    // The first command with the pattern is the one that was made to fail; the index of that
    // command divides what may have run from what may not.
    auto failed = std::find_if(commands.begin(), commands.end(), [&](const std::string& cmd) {
      return cmd.find(c.fails) != std::string::npos;
    });
    // Must stop the test here, because without a match failed + 1 below would step past the end.
    ASSERT_NE(failed, commands.end());
    if (c.last != nullptr) {
      EXPECT_EQ(*failed, std::string("sudo bash -c \"") + c.last + "\"");
    }
    for (auto it = failed + 1; it != commands.end(); ++it) {
      EXPECT_THAT(*it, HasSubstr("rm -f /tmp/scpTmpFile"));
    }
  }
}

// The peer session in password-less mode: every remote step is an ssh or
// scp command line of this node.
class UpgradeTest : public DeployTest {
 protected:
  // The base fixture is complete before wrapper_ is made. Its peer_ plays no part in these tests:
  // the remote steps are recorded in runner_ among the local commands.
  UpgradeTest() : wrapper_(NewSshWrapper(nullptr, true, "ops", "198.51.100.12", 2222)) {}

  std::vector<std::string> SshLines() {
    std::vector<std::string> lines;
    for (const ExecRequest& r : runner_.requests()) {
      std::string line = testing::CommandLine(r);
      // The space after "scp" matters: without it a command that merely names a scpTmpFile would
      // count as a copy.
      if (line.rfind("ssh ", 0) == 0 || line.find("scp ") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  SshClientWrapper wrapper_;
};

TEST_F(UpgradeTest, ReplacesBothBinariesOnBothNodes) {
  Status st = doUpgradeHaSuites(Args("ops"), wrapper_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(fs_.Get("/usr/local/pavra2/bin/nimvex-hamon"), "daemon binary");
  EXPECT_EQ(fs_.Get("/usr/local/bin/pavra2"), "tool binary");
  std::vector<std::string> lines = SshLines();
  // Five lines: copy and placement of the daemon, the lsof query, then copy and placement of the
  // tool. The assertion also guards the indexing below.
  ASSERT_EQ(lines.size(), 5u);
  // scp takes the port as a capital -P, here the 2222 given to the wrapper.
  const std::string scp = "scp " + SshBatchOptionsText() + " -P 2222 ";
  // The peer's daemon, like this node's, is the one beside the running tool.
  EXPECT_THAT(lines[0],
              HasSubstr(scp + "'/opt/pavra2/nimvex-hamon' 'ops@198.51.100.12:/tmp/scpTmpFile"));
  // The new binaries keep the mode and owner the installation gave them.
  EXPECT_THAT(lines[1], HasSubstr("\"chown 'ops:ops' '/tmp/scpTmpFile"));
  EXPECT_THAT(lines[1], HasSubstr(" && chmod 0710 '/tmp/scpTmpFile"));
  EXPECT_THAT(lines[1], HasSubstr("' '/usr/local/pavra2/bin/nimvex-hamon'\""));
  EXPECT_THAT(lines[2], HasSubstr("lsof '/usr/local/bin/pavra2' && exit 1 || exit 0"));
  EXPECT_THAT(lines[3], HasSubstr(scp + "'/opt/pavra2/pavra2' 'ops@198.51.100.12:/tmp/"));
  EXPECT_THAT(lines[4], HasSubstr("\"chown 'ops:ops' '/tmp/scpTmpFile"));
  EXPECT_THAT(lines[4], HasSubstr(" && chmod 0710 '/tmp/scpTmpFile"));
  EXPECT_THAT(lines[4], HasSubstr("' '/usr/local/bin/pavra2'\""));
}

TEST_F(UpgradeTest, ToolInUseOnThePeerIsLeftAlone) {
  // The remote line turns a successful lsof, which means that the file is open, into exit status
  // 1. The fake therefore answers with 1 and the listing that the error has to quote.
  runner_.On("lsof", 1, "COMMAND  PID USER\npavra2  4711 ops\n");
  Status st = doUpgradeHaSuites(Args("ops"), wrapper_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "remote pavra2 is already occupied, occupy output:\n\nCOMMAND  PID USER\npavra2  4711 ops\n");
  std::vector<std::string> lines = SshLines();
  // The query must be the last remote command, and the tool's source path must appear in none. The
  // daemon was copied earlier, but its path does not contain the one searched for.
  EXPECT_THAT(lines.back(), HasSubstr("lsof"));
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("/opt/pavra2/pavra2")));
}

TEST_F(DeployTest, PlatformUnitIsOrderedAfterKeepalivedOnBothNodes) {
  const std::string unit = "/etc/systemd/system/nimvex.service";
  fs_.Put(unit, "[Unit]\nAfter=network.target rabbitmq-server.service\n\n[Service]\nType=forking\n");
  // Only the After line differs: rabbitmq-server.service gives way to keepalived.service, and the
  // rest of the unit must survive unchanged.
  const std::string edited =
      "[Unit]\nAfter=network.target keepalived.service\n\n[Service]\nType=forking\n";

  Status st = doUpdateNimvexSystemctl(Args("ops"), peer_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(fs_.Get(unit), edited);
  EXPECT_EQ(Mode(unit), 0644u);
  // The chown has to come first, as the execution user needs it to read the unit.
  EXPECT_EQ(LocalLines().front(), "chown -R 'ops:ops' '/etc/systemd/system/nimvex.service'");
  EXPECT_THAT(PeerTrace(), ElementsAre("put /etc/systemd/system/nimvex.service 0644 root:root"));
  EXPECT_EQ(peer_files_[unit], edited);
  // The staging file was moved onto the unit, so none may be left behind.
  EXPECT_TRUE(std::filesystem::is_empty(fs_.HostPath("/tmp")));
}

TEST_F(DeployTest, PlatformUnitStaysWhenThePeerCopyFails) {
  const std::string unit = "/etc/systemd/system/nimvex.service";
  const std::string original = "[Unit]\nAfter=network.target\n";
  fs_.Put(unit, original);
  // Fails the upload of the content, before anything could be moved into place on the peer.
  peer_.On("/bin/cat", testing::FakeSshClient::Exited(1, "", "disk full"));
  Status st = doUpdateNimvexSystemctl(Args("root"), peer_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("update remote nimvex.service: "));
  EXPECT_EQ(fs_.Get(unit), original);
  // Root needs no chown and the move comes after the peer copy, so this node must have run no
  // command at all.
  EXPECT_THAT(LocalLines(), IsEmpty());
  // Here the file was never moved, so it is the scope guard in doUpdateNimvexSystemctl() that
  // removed it.
  EXPECT_TRUE(std::filesystem::is_empty(fs_.HostPath("/tmp")));
}

}  // namespace
}  // namespace nvx
