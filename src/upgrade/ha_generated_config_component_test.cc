// The refresh on real files: this node through sudo and the peer through a
// throwaway sshd on loopback (over both transports), with keepalived's own
// test. The live files sit in a test directory; keepalived is not reloaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/system.h"
#include "fixtures/scoped_env.h"
#include "fixtures/sshd_test.h"
#include "fixtures/temp_dir.h"
#include "peer/peer_connect.h"
#include "peer/ssh_wrapper.h"
#include "upgrade/ha_generated_config.h"
#include "upgrade/local_ha_generated_config_node.h"
#include "upgrade/remote_ha_generated_config_node.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::SshdServer;
using testing::TempDir;

using testing::Transport;

// Runs the whole refresh against real files and checks contents, modes and leftovers afterwards.
// SetUp builds a real peer node and a real local node, points their live paths into a test
// directory and fills those with golden configs read by this helper from the source tree. Each
// test wraps the two nodes in TestNode, calls Refresh with the peer first, and then compares the
// live files with either the starting or the expected text. The peer-first order matters, because
// a failure on the local node then happens after the peer has already been through the same step.
std::string Golden(const std::string& name) {
  std::filesystem::path path = std::filesystem::path(__FILE__).parent_path().parent_path() /
                               "scripts" / "testdata" / "keepalived" / name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A failed read yields the error message in angle brackets, so a comparison fails and shows the
// reason.
std::string Read(const std::string& path) {
  Result<std::string> text = RealFileSystem().ReadFile(path);
  return text ? *text : "<" + text.error().message() + ">";
}

// Keeps the permission bits along with setuid, setgid and sticky. A file that cannot be examined
// gives 0, which matches neither mode expected below.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A node whose reload does nothing (the host's keepalived is no business
// of these tests) and whose commit can be made to fail.
class TestNode : public HaGeneratedConfigNode {
 public:
  explicit TestNode(HaGeneratedConfigNode& real) : real_(real) {}
  bool fail_commit = false;

  void Cleanup() override { real_.Cleanup(); }
  Status Commit() override {
    // Fails before reaching the real node, so nothing is installed there.
    if (fail_commit) return Failf("install keepalived config: exit status 1");
    return real_.Commit();
  }
  std::string Name() const override { return real_.Name(); }
  Status Prepare(const HaGeneratedAssets& a) override { return real_.Prepare(a); }
  Result<std::string> ReadKeepalivedConfig() override { return real_.ReadKeepalivedConfig(); }
  Status Reload() override { return Ok(); }
  Status Rollback() override { return real_.Rollback(); }

 private:
  // Not owned; the fixture's node must outlive this wrapper.
  HaGeneratedConfigNode& real_;
};

const std::string kOldCheck = "#!/bin/bash\necho old\n";
const std::string kNewCheck = "#!/bin/bash\necho new\n";
// The generator's block with one more line, as a newer version may write
// it.
const std::string kNewBlock =
    "vrrp_script nimvex {\n"
    "\tscript \"/usr/bin/timeout -k 10s 15s /usr/local/pavra2/bin/pavra2-service-check "
    "198.51.100.10 eth0 '198.51.100.1' 198.51.100.12 /var/lib/nimvex/single_run\"\n"
    "\tinterval 5\n"
    "\ttimeout 27\n"
    "\tweight 0\n"
    "\tfall 2\n"
    "\trise 1\n"
    "\tinit_fail\n"
    "}\n";

// Builds the expected file by swapping the block and keeping the text on both sides. The end
// marker is 10 characters long (tab, "rise 1", newline, brace, newline), so adding 10 lands just
// past the block. Both searches must succeed: a missing end marker would make npos + 10 wrap round
// to 9.
std::string WithBlock(const std::string& conf, const std::string& block) {
  const size_t start = conf.find("vrrp_script nimvex");
  const size_t end = conf.find("\trise 1\n}\n") + 10;
  return conf.substr(0, start) + block + conf.substr(end);
}

class RefreshComponentTest : public testing::SshdTestWithParam<Transport> {
 protected:
  void SetUp() override {
    SshdTestWithParam::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so it has to be checked for
    // here.
    if (HasFatalFailure()) return;
    if (std::system("command -v keepalived >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "keepalived is not installed";
    }
    // The environment is set before any connection or temporary directory is made. PATH puts the
    // server's client_bin ahead of the host's programs, and TMPDIR sends the local upgrade
    // directory into local_tmp_.
    home_.emplace("HOME", server().client_home());
    path_.emplace("PATH", server().client_bin() + ":" + std::getenv("PATH"));
    tmpdir_.emplace("TMPDIR", local_tmp_.path());
    // Stays null for the passwordless transport, which also turns on the second argument of
    // NewSshWrapper below.
    SshClientPtr client;
    if (GetParam() == Transport::kLibrary) {
      Result<SshClientPtr> opened = getSshClient(SshdServer::kTestUser, "127.0.0.1", "", port());
      ASSERT_TRUE(opened) << opened.error().message();
      client = *opened;
    }
    wrapper_ = NewSshWrapper(client, client == nullptr, SshdServer::kTestUser, "127.0.0.1", port());

    Result<haGeneratedConfigPaths> peer_paths = newRemoteHaGeneratedConfigPaths(wrapper_);
    ASSERT_TRUE(peer_paths) << peer_paths.error().message();
    Result<haGeneratedConfigPaths> local_paths = newLocalHaGeneratedConfigPaths();
    ASSERT_TRUE(local_paths) << local_paths.error().message();
    // Only the live paths are redirected. The staged and backup paths keep pointing into the
    // temporary directories just made, and the nodes are constructed after this so that they get
    // the changed paths.
    peer_paths->checker = live_.Join("peer/pavra2-service-check");
    peer_paths->keepalived = live_.Join("peer/keepalived.conf");
    local_paths->checker = live_.Join("local/pavra2-service-check");
    local_paths->keepalived = live_.Join("local/keepalived.conf");
    peer_paths_ = *peer_paths;
    local_paths_ = *local_paths;
    peer_.emplace(wrapper_, peer_paths_);
    local_.emplace(local_paths_);

    // The two nodes start from different configs, so mixing them up, or overwriting a whole file
    // with the other's, would show in the comparisons.
    live_.Write("peer/pavra2-service-check", kOldCheck);
    live_.Write("peer/keepalived.conf", Golden("ipv4_secure.conf"));
    live_.Write("local/pavra2-service-check", kOldCheck);
    live_.Write("local/keepalived.conf", Golden("dual_stack_secure.conf"));
  }
  void TearDown() override { EXPECT_TRUE(wrapper_.Close()); }

  // Both nodes get the same new script; local_block lets a test give the local node alone a
  // different block.
  Status Refresh(TestNode& peer, TestNode& local, const std::string& local_block = kNewBlock) {
    return RefreshHaGeneratedConfigs({&peer, &local},
                                     {{kNewCheck, kNewBlock}, {kNewCheck, local_block}});
  }

  void ExpectLiveUnchanged() {
    EXPECT_EQ(Read(peer_paths_.checker), kOldCheck);
    EXPECT_EQ(Read(peer_paths_.keepalived), Golden("ipv4_secure.conf"));
    EXPECT_EQ(Read(local_paths_.checker), kOldCheck);
    EXPECT_EQ(Read(local_paths_.keepalived), Golden("dual_stack_secure.conf"));
  }
  void ExpectTempDirsGone() {
    EXPECT_FALSE(std::filesystem::exists(peer_paths_.tempDir)) << peer_paths_.tempDir;
    EXPECT_FALSE(std::filesystem::exists(local_paths_.tempDir)) << local_paths_.tempDir;
  }

  // Members are destroyed in reverse order, so the environment is restored before the directories
  // go, and the nodes go before the wrapper that peer_ was built with.
  TempDir local_tmp_;
  TempDir live_;
  std::optional<ScopedEnv> home_, path_, tmpdir_;
  SshClientWrapper wrapper_;
  haGeneratedConfigPaths peer_paths_, local_paths_;
  std::optional<RemoteHaGeneratedConfigNode> peer_;
  std::optional<LocalHaGeneratedConfigNode> local_;
};

TEST_P(RefreshComponentTest, InstallsTheNewCheckOnBothNodesAndCleansUp) {
  TestNode peer(*peer_), local(*local_);
  Status st = Refresh(peer, local);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read(peer_paths_.checker), kNewCheck);
  EXPECT_EQ(Read(peer_paths_.keepalived), WithBlock(Golden("ipv4_secure.conf"), kNewBlock));
  EXPECT_EQ(Read(local_paths_.checker), kNewCheck);
  EXPECT_EQ(Read(local_paths_.keepalived),
            WithBlock(Golden("dual_stack_secure.conf"), kNewBlock));
  // The modes come from the install, since the live files written by SetUp were not given any
  // explicitly.
  for (const std::string* path : {&peer_paths_.checker, &local_paths_.checker}) {
    EXPECT_EQ(ModeOf(*path), 0710u) << *path;
  }
  for (const std::string* path : {&peer_paths_.keepalived, &local_paths_.keepalived}) {
    EXPECT_EQ(ModeOf(*path), 0600u) << *path;
  }
  ExpectTempDirsGone();
}

TEST_P(RefreshComponentTest, CandidateThatKeepalivedRejectsChangesNoNode) {
  TestNode peer(*peer_), local(*local_);
  std::string bad = kNewBlock;
  // The unknown keyword goes in front of the init_fail line, inside the block, which otherwise
  // stays well formed.
  bad.insert(bad.find("\tinit_fail"), "\tbogus_kw 1\n");
  Status st = Refresh(peer, local, bad);
  ASSERT_FALSE(st);
  // The peer had accepted its own block by then, yet its live files must be untouched too.
  EXPECT_THAT(st.error().message(), HasSubstr("prepare local HA generated config: keepalived "
                                              "config test failed (rc=6)"));
  EXPECT_THAT(st.error().message(), HasSubstr("Unknown keyword 'bogus_kw'"));
  ExpectLiveUnchanged();
  ExpectTempDirsGone();
}

TEST_P(RefreshComponentTest, CommitFailureOnThisNodePutsThePeerBack) {
  TestNode peer(*peer_), local(*local_);
  // The peer is committed first, so its new files are already live when this failure comes, and
  // unchanged files afterwards show that the rollback worked.
  local.fail_commit = true;
  Status st = Refresh(peer, local);
  ASSERT_FALSE(st);
  // The exact match also shows that the rollback added no error, as a second one would follow on a
  // new line.
  EXPECT_EQ(st.error().message(),
            "commit local HA generated config: install keepalived config: exit status 1");
  ExpectLiveUnchanged();
  ExpectTempDirsGone();
}

INSTANTIATE_TEST_SUITE_P(Transports, RefreshComponentTest,
                         ::testing::Values(Transport::kLibrary, Transport::kPasswordless),
                         testing::TransportName);

}  // namespace
}  // namespace nvx
