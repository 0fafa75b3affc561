// The installer on the peer through a throwaway sshd on loopback, over both
// transports: the precheck's own exit status through the marker, and the
// upgrade command with the database root password on the installer's
// command line and on no other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "fixtures/file_text.h"
#include "fixtures/capture_stdout.h"
#include "fixtures/scoped_env.h"
#include "fixtures/sshd_test.h"
#include "fixtures/temp_dir.h"
#include "peer/peer_connect.h"
#include "peer/ssh_wrapper.h"
#include "upgrade/precheck_run.h"
#include "upgrade/upgrade_mn_installer.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using testing::SshdServer;

using testing::Transport;

// Quotes, blanks, a dollar, a backquote and a backslash: every shell on
// the way would change it if it passed through one.
constexpr char kPassword[] = "r00t 'pw' \"$HOME\" `id` \\x";

// Runs each test once per transport. HOME and PATH point at the test server's client directories
// while a test lasts.
class PeerInstallerTest : public testing::SshdTestWithParam<Transport> {
 protected:
  void SetUp() override {
    SshdTestWithParam::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only; without this check the
    // setup would go on without a server.
    if (HasFatalFailure()) return;
    home_.emplace("HOME", server().client_home());
    // The server's directory goes in front, so its programs are found before those of the same
    // name on the machine.
    path_.emplace("PATH", server().client_bin() + ":" + std::getenv("PATH"));
    // Stays null for the passwordless transport. The wrapper's second argument is then true, so
    // the one pointer decides both.
    SshClientPtr client;
    if (GetParam() == Transport::kLibrary) {
      Result<SshClientPtr> opened = getSshClient(SshdServer::kTestUser, "127.0.0.1", "", port());
      ASSERT_TRUE(opened) << opened.error().message();
      client = *opened;
    }
    peer_ = NewSshWrapper(client, client == nullptr, SshdServer::kTestUser, "127.0.0.1", port());
  }
  void TearDown() override { (void)peer_.Close(); }

  // An installer on the peer with this body.
  std::string Installer(const std::string& name, const std::string& body) {
    std::string path = server().peer_dir() + "/" + name;
    // The unnamed stream is closed at the end of this statement. The script is thus complete, and
    // no longer open for writing, which would make running it fail with "Text file busy".
    std::ofstream(path) << "#!/bin/bash\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Optional because the scopes can begin only in SetUp, once the server's directories are known.
  std::optional<ScopedEnv> home_, path_;
  SshClientWrapper peer_;
};

// The third body lets the real getopt refuse --precheck, so its own wording is what gets
// classified. Its exit status of 1 would otherwise count as a failed precheck, and it is still
// reported as 1.
TEST_P(PeerInstallerTest, ThePrecheckStatusComesThroughTheMarker) {
  struct Case {
    const char* name;
    const char* body;
    const char* status;
    int rc;
    const char* said;
  } cases[] = {
      {"failed", "echo 'Checking ...'; echo 'schema is locked' >&2; exit 3\n", kPrecheckFailed, 3,
       "schema is locked"},
      {"passed", "echo 'pre-upgrade checks passed'\n", kPrecheckSuccess, 0, "checks passed"},
      {"an older installer",
       "getopt -o uP:I:F --long upgrade,force -n getopt -- \"$@\" >/dev/null || exit 1\n",
       kUnsupportedPrecheck, 1, "unrecognized option '--precheck'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string installer = Installer("installer.bin", c.body);
    testing::CaptureStdout quiet;
    Result<PrecheckResult> r = RunRemotePrecheck(peer_, installer, 30);
    // A precheck that exits with 3 is a result and not an error of the run, so this holds in all
    // three cases.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, c.status) << r->Stdout;
    EXPECT_EQ(r->ReturnCode, c.rc) << r->Stdout;
    EXPECT_THAT(r->Stdout, HasSubstr(c.said));
    // The marker brings the exit status back within the output and must be cut out before the
    // output is handed on.
    EXPECT_THAT(r->Stdout, Not(HasSubstr(kPrecheckRcMarker)));
  }
}

TEST_P(PeerInstallerTest, ThePrecheckTimeLimitHoldsOnThePeer) {
  std::string installer = Installer("slow.bin", "echo checking; sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  testing::CaptureStdout quiet;
  Result<PrecheckResult> r = RunRemotePrecheck(peer_, installer, 1);
  ASSERT_TRUE(r) << r.error().message();
  // The script sleeps for 30 seconds and the limit is 1. A bound of 20 leaves room for a slow
  // connection and is still missed if the sleep runs to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r->Status, kPrecheckFailed);
  EXPECT_EQ(r->ReturnCode, 124) << "timeout's status for a precheck it stopped";
}

TEST_P(PeerInstallerTest, ThePasswordReachesOnlyTheInstaller) {
  std::string dir = server().peer_dir();
  // Records its words, one per line, and the command lines of every
  // process above it.
  std::string installer = Installer(
      "installer.bin",
      "printf '%s\\n' \"$@\" > " + dir + "/words\n"
      "p=$PPID\n"
      "while [ \"$p\" -gt 1 ]; do\n"
      "  tr '\\0' ' ' < /proc/$p/cmdline; echo\n"
      "  p=$(ps -o ppid= -p \"$p\" | tr -d ' ')\n"
      "done > " + dir + "/ancestors\n");
  // The expected words show what the flags do: the third value adds --skip-pjnum here, and the
  // fourth adds --grayscale true in the plain command further down. Both commands carry -F.
  UpgradeInstaller bin{installer, false, true, false, kPassword};
  InstallerCommand command = RemoteUpgradeCommand(bin, "127.0.0.1");
  testing::CaptureStdout quiet;
  Status st = RunRemoteUpgrade(peer_, command);
  ASSERT_TRUE(st) << st.error().message();

  // The password fills one line, so it arrived as a single word, with its blanks, quotes and $HOME
  // unchanged.
  EXPECT_EQ(testing::FileText(dir + "/words"),
            std::string("-u\n-I\n127.0.0.1\n-F\n--skip-pjnum\n-P\n") + kPassword + "\n");
  // The walk starts at the parent process, so the installer's own command line, which does hold
  // the password, is not in this text.
  std::string ancestors = testing::FileText(dir + "/ancestors");
  // Finding sudo proves that the walk recorded the commands above the installer; an empty record
  // would pass the next check without showing anything.
  EXPECT_THAT(ancestors, HasSubstr("sudo"));
  // The first four characters are enough, and they match even where quoting has changed the rest.
  EXPECT_THAT(ancestors, Not(HasSubstr("r00t")));
  // The private file that carried it is gone.
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    // rfind with position 0 can match only at the start of the name, so this is a prefix test and
    // other files in /tmp are not read.
    if (entry.path().filename().string().rfind("scpTmpFile", 0) != 0) continue;
    EXPECT_THAT(testing::FileText(entry.path()), Not(HasSubstr("r00t"))) << entry.path();
  }

  // Without a password the words go as they are.
  InstallerCommand plain = RemoteUpgradeCommand({installer, false, false, true, ""}, "127.0.0.1");
  // The installer truncates `words` on each run, so what is read next comes from this run alone.
  // The empty password leaves out -P altogether.
  ASSERT_TRUE(RunRemoteUpgrade(peer_, plain));
  EXPECT_EQ(testing::FileText(dir + "/words"), "-u\n-I\n127.0.0.1\n--grayscale\ntrue\n-F\n");
}

// Unlike the precheck, an upgrade that exits with a nonzero status is an error of the call, and
// its text carries that status, here 5.
TEST_P(PeerInstallerTest, AFailingUpgradeIsTheError) {
  std::string installer =
      Installer("broken.bin", "echo 'wrong database root password' >&2; exit 5\n");
  testing::CaptureStdout quiet;
  Status st = RunRemoteUpgrade(peer_, RemoteUpgradeCommand({installer, false, false, false, "pw"},
                                                           "127.0.0.1"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("5"));
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerInstallerTest,
                         ::testing::Values(Transport::kLibrary, Transport::kPasswordless),
                         testing::TransportName);

}  // namespace
}  // namespace nvx
