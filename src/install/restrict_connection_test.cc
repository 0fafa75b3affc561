/*
 * Checks, with real shell commands and a fake nimvex-ctl, that lifting the MySQL restriction and
 * putting it back follow the marker files of the two nodes. A test writes the markers, calls
 * restoreMysqlRestrictConnection or checkMysqlRestrictConnection, then compares the logged words,
 * the marker left behind or the error text. Both nodes write to one log, so a count of calls is
 * the sum of local and peer runs. Log and marker last for a whole test, which is why the tests
 * with a table of cases delete both before each case.
 */
#include "install/restrict_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "base/system.h"
#include "fixtures/capture_stdout.h"
#include "fixtures/db_client_seams.h"
#include "fixtures/fake_runner.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::CaptureStdout;
using testing::FakeRunner;

// A password that would end or change a command line if it were pasted
// into one.
constexpr char kRootPass[] = "p'w \"$(touch x)\" `id` \\";

// Both nodes are this machine: commands run for real (sudo left out), with
// a stand-in nimvex-ctl first in PATH that logs the words it got, one per
// line, and fails while "fail" exists. The account's home is a temporary
// directory; the peer's marker is served by a hook.
class RestrictConnectionTest : public ::testing::Test {
 protected:
  // The failure text quotes $3, which is the password in the argument order nimvex-ctl gets, so a
  // failing run leaks it on purpose and the masking has something to hide.
  RestrictConnectionTest() {
    std::string log = bin_.Join("calls");
    bin_.Write("nimvex-ctl",
               "#!/bin/bash\necho call >> " + log + "\nfor a in \"$@\"; do echo \"$a\" >> " + log +
                   "; done\nif [ -e " + bin_.Join("fail") +
                   " ]; then echo \"refused for $3\" >&2; exit 1; fi\n");
    ::chmod(bin_.Join("nimvex-ctl").c_str(), 0755);
    // The hook answers for the whole pipe with awk, hence the bare home path and not a passwd
    // entry.
    runner_.On("getent passwd nimvex", [this](const ExecRequest&) {
      return FakeRunner::Exited(0, home_.path() + "\n");
    });
    args_.DbRootPass = kRootPass;
  }

  void LocalMarker(const std::string& content) {
    home_.Write("mysql_restrict_connection", content);
  }
  void PeerMarker(const std::string& content) {
    peer_.On("cat ", [content] { return RemoteRun{content, "", std::nullopt}; });
  }
  // A failed read is how a missing marker looks over the connection; the code under test takes it
  // as "no restriction", not as an error.
  void NoPeerMarker() {
    peer_.On("cat ", [] {
      return RemoteRun{"", "cat: no such file", Error("exit status 1", "exit-status")};
    });
  }
  // The nimvex-ctl runs so far, each as its words.
  std::vector<std::vector<std::string>> Calls() {
    // A line "call" opens a new entry and the lines after it are its words. Without a log file the
    // text is empty and so is the result.
    std::vector<std::vector<std::string>> calls;
    std::string text = RealFileSystem().ReadFile(bin_.Join("calls")).value_or("");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line == "call") calls.emplace_back();
      else calls.back().push_back(line);
    }
    return calls;
  }
  std::string MarkerNow() {
    return RealFileSystem().ReadFile(home_.Join("mysql_restrict_connection")).value_or("<none>");
  }

  testing::TempDir bin_;
  testing::TempDir home_;
  // Members are built in the order they are declared: bin_ must exist before its path goes into
  // PATH, and runner_ before scoped_ takes its address.
  testing::ScopedEnv path_{"PATH", bin_.path() + ":" + std::getenv("PATH")};
  testing::LocalDbRunner runner_{"/nonexistent/mysqld.sock"};
  ScopedSystem scoped_{System{&runner_, nullptr, nullptr, nullptr}};
  testing::LocalPeerClient peer_{"/nonexistent/mysqld.sock"};
  InstallArgs args_;
};

// Both nodes must produce exactly these words; the password arriving as one unchanged argument
// shows that no shell expanded its quotes, backticks or $( ).
const std::vector<std::string> kRestore = {"mysql_restrict_connection", "--root-password",
                                           kRootPass, "--restore"};

// In "both markers", "root\n" and " non-root \n" are trimmed to known words, giving one run here
// and one on the peer, and the local marker ends as "root". Unknown contents cause no run and no
// rewrite, so "everyone\n" keeps its newline.
TEST_F(RestrictConnectionTest, RestoreLiftsWhatEachNodesMarkerNames) {
  struct Case {
    const char* name;
    const char* local;  // nullptr: no marker
    const char* peer;
    size_t calls;
    const char* marker_after;
  } cases[] = {
      {"both markers", "root\n", " non-root \n", 2, "root"},
      {"only here", " non-root", nullptr, 1, "non-root"},
      {"only on the peer", nullptr, "root", 1, "<none>"},
      {"unknown contents", "everyone\n", "none", 0, "everyone\n"},
      {"no markers", nullptr, nullptr, 0, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)RealFileSystem().Remove(bin_.Join("calls"));
    (void)RealFileSystem().Remove(home_.Join("mysql_restrict_connection"));
    if (c.local) LocalMarker(c.local);
    // The answer is set anew for each case, or the previous case's peer marker would still be
    // served.
    if (c.peer) PeerMarker(c.peer);
    else NoPeerMarker();

    ASSERT_TRUE(restoreMysqlRestrictConnection(args_, peer_));

    std::vector<std::vector<std::string>> calls = Calls();
    ASSERT_EQ(calls.size(), c.calls);
    for (const auto& call : calls) EXPECT_EQ(call, kRestore);
    // Written back trimmed, for the final step.
    EXPECT_EQ(MarkerNow(), c.marker_after);
  }
}

TEST_F(RestrictConnectionTest, RestoreKeepsTheMarkerTheCommandRemoved) {
  LocalMarker("non-root\n");
  NoPeerMarker();
  // The platform drops the marker when it lifts the restriction.
  bin_.Write("nimvex-ctl", "#!/bin/bash\nrm -f " + home_.Join("mysql_restrict_connection") + "\n");
  ::chmod(bin_.Join("nimvex-ctl").c_str(), 0755);

  ASSERT_TRUE(restoreMysqlRestrictConnection(args_, peer_));
  EXPECT_EQ(MarkerNow(), "non-root");
}

TEST_F(RestrictConnectionTest, ThePasswordStandsOnNoCommandLineButNimvexCtls) {
  LocalMarker("root");
  PeerMarker("root");
  ASSERT_TRUE(restoreMysqlRestrictConnection(args_, peer_));
  // Two runs prove that both the local and the peer path were taken, so the searches below look at
  // commands that did carry the password.
  ASSERT_EQ(Calls().size(), 2u);

  for (const ExecRequest& r : runner_.requests()) {
    EXPECT_THAT(testing::CommandLine(r), Not(HasSubstr("p'w"))) << testing::CommandLine(r);
  }
  for (const testing::LocalPeerClient::Call& call : peer_.calls()) {
    EXPECT_THAT(call.command, Not(HasSubstr("p'w")));
  }
  // On the peer it is the first line of the script's input.
  EXPECT_EQ(peer_.calls().back().input, std::string(kRootPass) + "\n");
}

// The same refusal is reported differently: the local run shows the command's output alone, while
// the peer's error comes from the session and has "exit status 1: " in front.
TEST_F(RestrictConnectionTest, FailuresShowTheCommandsWordsWithThePasswordHidden) {
  bin_.Write("fail", "");
  LocalMarker("root");
  PeerMarker("root");
  Status local = restoreMysqlRestrictConnection(args_, peer_);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(),
            "Failed to restore mysql restrict connection: refused for ******");

  (void)RealFileSystem().Remove(home_.Join("mysql_restrict_connection"));
  // With the local marker gone the local step is skipped, so this call reaches the peer; the first
  // one returned before asking it.
  Status peer = restoreMysqlRestrictConnection(args_, peer_);
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().message(),
            "Failed to restore slave mysql restrict connection: exit status 1: refused for ******");

  // The marker was removed above and has to be back, otherwise the check would succeed without
  // running anything.
  LocalMarker("non-root");
  Status set = checkMysqlRestrictConnection(args_);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "Failed to set mysql restrict connection: refused for ******");
}

// "root" adds --include-root to --restrict, "non-root" gives --restrict alone. Blanks around the
// word do not matter, and an unknown word or no marker runs nothing.
TEST_F(RestrictConnectionTest, CheckPutsBackWhatTheLocalMarkerNames) {
  struct Case {
    const char* marker;  // nullptr: none
    std::vector<std::vector<std::string>> calls;
  } cases[] = {
      {"non-root\n",
       {{"mysql_restrict_connection", "--root-password", kRootPass, "--restrict"}}},
      {" root ",
       {{"mysql_restrict_connection", "--root-password", kRootPass, "--restrict",
         "--include-root"}}},
      {"maybe", {}},
      {nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker ? c.marker : "no marker");
    (void)RealFileSystem().Remove(bin_.Join("calls"));
    (void)RealFileSystem().Remove(home_.Join("mysql_restrict_connection"));
    if (c.marker) LocalMarker(c.marker);
    ASSERT_TRUE(checkMysqlRestrictConnection(args_));
    EXPECT_EQ(Calls(), c.calls);
  }
  // The peer is left as it is.
  EXPECT_THAT(peer_.calls(), IsEmpty());
}

TEST_F(RestrictConnectionTest, WithoutThePlatformsAccountNothingIsDone) {
  // Replaces the answer set in the constructor; the lookup now fails as it does for an unknown
  // account.
  runner_.On("getent passwd nimvex",
             [](const ExecRequest&) { return FakeRunner::Exited(2); });
  // Both markers are present, so it is the missing account alone that stops the work.
  LocalMarker("root");
  PeerMarker("root");
  CaptureStdout out;
  EXPECT_TRUE(restoreMysqlRestrictConnection(args_, peer_));
  EXPECT_TRUE(checkMysqlRestrictConnection(args_));
  // Printed twice because each of the two functions looks the account up for itself, and both
  // still return success.
  EXPECT_EQ(out.text(),
            "Failed to find system account: nimvex\nFailed to find system account: nimvex\n");
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_THAT(peer_.calls(), IsEmpty());
}

}  // namespace
}  // namespace nvx
