#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/stand_in_runner.h"
#include "fixtures/temp_dir.h"
#include "upgrade/precheck_result.h"
#include "upgrade/precheck_run.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using testing::FakeRunner;
using testing::FakeSshClient;
using testing::StandInRunner;

// `code`, `out` and `err` go in; `status`, `rc` and `reason` are expected back. `rc` equals `code`
// in each row, because classification must not rewrite the exit status.
struct ClassifyCase {
  const char* name;
  int code;
  const char* out;
  const char* err;
  const char* status;
  int rc;
  const char* reason;
};

// The rows pin the precedence: a refused option gives UNSUPPORTED_PRECHECK even with status 0 and
// the passing sentence, while status 3 with that sentence, or status 0 without it, is a failure.
TEST(ClassifyPrecheckResultTest, SortsEachOutcome) {
  const ClassifyCase cases[] = {
      {"getopt refuses, capital G", 1, "", "Getopt: unrecognized option '--precheck'\n",
       kUnsupportedPrecheck, 1, "installer does not support --precheck, continue upgrade"},
      {"another program's wording on stdout", 2, "bash: unrecognized option '--precheck'", "",
       kUnsupportedPrecheck, 2, "installer does not support --precheck, continue upgrade"},
      {"refusal wins over the passed sentence", 0, "pre-upgrade checks passed\n",
       "getopt: unrecognized option '--precheck'", kUnsupportedPrecheck, 0,
       "installer does not support --precheck, continue upgrade"},
      {"exit 0 without the sentence", 0, "all fine\n", "", kPrecheckFailed, 0,
       "precheck failed or output not recognized"},
      {"the sentence with a failing status", 3, "pre-upgrade checks passed\n", "",
       kPrecheckFailed, 3, "precheck failed or output not recognized"},
      {"killed by the time limit", -1, "Checking ...\n", "", kPrecheckFailed, -1,
       "precheck failed or output not recognized"},
      {"capital P passes", 0, "Checking ...\nPre-upgrade checks PASSED\n", "", kPrecheckSuccess,
       0, "precheck passed"},
      {"the sentence on stderr passes", 0, "", "pre-upgrade checks passed", kPrecheckSuccess, 0,
       "precheck passed"},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    PrecheckResult r = ClassifyPrecheckResult(c.code, c.out, c.err);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.ReturnCode, c.rc);
    EXPECT_EQ(r.Reason, c.reason);
    // The outputs must come back byte for byte, line ends included, since the failure report
    // prints them.
    EXPECT_EQ(r.Stdout, c.out);
    EXPECT_EQ(r.Stderr, c.err);
  }
}

// In the second row the installer's own text contains a marker with 7, but the last one gives code
// 0 and the earlier one stays in the output. Only blanks directly before the marker are trimmed,
// so the inner "\r\n" of the first row survives. In the rows that are not found, the text comes
// back whole with code 0.
TEST(PrecheckRcMarkerTest, ReadsTheLastMarker) {
  struct Case {
    const char* text;
    bool found;
    int code;
    const char* output;
  } cases[] = {
      {"checking\r\npre-upgrade checks passed\r\n__PAVRA2_RC__=3\r\n", true, 3,
       "checking\r\npre-upgrade checks passed"},
      {"echo __PAVRA2_RC__=7 in a message\nmore\n \t\n__PAVRA2_RC__=0\n", true, 0,
       "echo __PAVRA2_RC__=7 in a message\nmore"},
      {"__PAVRA2_RC__=  124 trailing words\n", true, 124, ""},
      {"no marker at all\n", false, 0, "no marker at all\n"},
      {"out\n__PAVRA2_RC__=\n", false, 0, "out\n__PAVRA2_RC__=\n"},
      {"out\n__PAVRA2_RC__=3x\n", false, 0, "out\n__PAVRA2_RC__=3x\n"},
      {"out\n__PAVRA2_RC__=$?\n", false, 0, "out\n__PAVRA2_RC__=$?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PrecheckRcMarker m = parsePrecheckRcFromCombinedOutput(c.text);
    EXPECT_EQ(m.found, c.found);
    EXPECT_EQ(m.code, c.code);
    EXPECT_EQ(m.output, c.output);
  }
}

// A node's result of the given status; `rc` where the status allows one.
PrecheckResult Outcome(const char* status, int rc) {
  // A pass needs status 0, so `rc` is ignored for it. A failure may be built with `rc` 0 and still
  // fails, because its text lacks the passing sentence.
  bool passed = std::string(status) == kPrecheckSuccess;
  return ClassifyPrecheckResult(passed ? 0 : rc, passed
                                        ? "pre-upgrade checks passed\n"
                                    : std::string(status) == kUnsupportedPrecheck
                                        ? "getopt: unrecognized option '--precheck'\n"
                                        : "check failed\n",
                                "");
}

// `warns` is independent of `can_continue`: a failed local node with an unsupported peer stops the
// upgrade and still reports the missing option.
TEST(PrecheckGateTest, StopsOnlyWhenANodeFailed) {
  struct Case {
    const char* local;
    const char* remote;
    bool can_continue;
    bool warns;
  } cases[] = {
      {kPrecheckSuccess, kPrecheckSuccess, true, false},
      {kUnsupportedPrecheck, kPrecheckSuccess, true, true},
      {kPrecheckSuccess, kUnsupportedPrecheck, true, true},
      {kUnsupportedPrecheck, kUnsupportedPrecheck, true, true},
      {kPrecheckSuccess, kPrecheckFailed, false, false},
      {kPrecheckFailed, kUnsupportedPrecheck, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " / " + c.remote);
    // The local node gets 0 and the remote 1, so the row with a failed local node shows that the
    // gate goes by status and not by return code.
    PrecheckGate gate = DecidePrecheckGate(Outcome(c.local, 0), Outcome(c.remote, 1));
    EXPECT_EQ(gate.CanContinue, c.can_continue);
    EXPECT_EQ(gate.Reason, c.can_continue ? "" : "local or remote precheck failed");
    EXPECT_EQ(PrecheckUnsupportedOnEitherNode(gate), c.warns);
  }
  PrecheckGate gate =
      DecidePrecheckGate(Outcome(kUnsupportedPrecheck, 1), Outcome(kPrecheckSuccess, 0));
  EXPECT_EQ(PrecheckGateLogLine(gate),
            "[Info]: precheck gate local=UNSUPPORTED_PRECHECK(rc=1) "
            "remote=PRECHECK_SUCCESS(rc=0) canContinue=true");
}

// The failed node's stdout has no final newline and its stderr has one; in the report both end in
// exactly one, so "stderr:" starts its own line. The node that passed gets the omission note
// instead of its output.
TEST(PrecheckGateTest, FailureReportShowsOnlyTheFailedNodesOutput) {
  PrecheckResult failed = ClassifyPrecheckResult(
      1, "Checking the environment ...", "pre-upgrade check failed: schema is locked\n");
  PrecheckGate gate = DecidePrecheckGate(Outcome(kPrecheckSuccess, 0), failed);
  EXPECT_EQ(formatPrecheckGateFailure("198.51.100.1", "198.51.100.2", gate),
            "installer precheck gate failed.\n"
            "\n--- Local node (198.51.100.1) ---\n"
            "status=PRECHECK_SUCCESS rc=0 msg=precheck passed\n"
            "(installer output omitted for this node; see status/rc above)\n"
            "\n--- Peer node (198.51.100.2) ---\n"
            "status=PRECHECK_FAILED rc=1 msg=precheck failed or output not recognized\n"
            "stdout:\nChecking the environment ...\n"
            "stderr:\npre-upgrade check failed: schema is locked\n");

  // Blank outputs are left out.
  std::string report;
  // An output of only a space and a newline counts as blank, so neither heading appears, and a
  // failed node gets no omission note either.
  appendPrecheckNodeReport(report, "Peer node", "fd00::2", ClassifyPrecheckResult(-1, " \n", ""));
  EXPECT_EQ(report,
            "\n--- Peer node (fd00::2) ---\n"
            "status=PRECHECK_FAILED rc=-1 msg=precheck failed or output not recognized\n");
}

// Real installers, stand-ins written here, run by a real shell.
class RunPrecheckTest : public ::testing::Test {
 protected:
  // Returns the script's path. The file name is the same on each call, so a later body replaces
  // the earlier one.
  std::string Installer(const std::string& body) {
    return dir_.Write("installer.bin", "#!/bin/bash\n" + body);
  }
  // Declared before `system_`, which holds its address, so it is also destroyed after it.
  StandInRunner runner_;
  ScopedSystem system_{{&runner_, nullptr, nullptr, nullptr}};
  testing::TempDir dir_;
};

// The older installer calls the real getopt with a long option list that lacks "precheck". getopt
// complains on stderr, the script exits 1, and the complaint, not the status, makes it
// UNSUPPORTED_PRECHECK.
TEST_F(RunPrecheckTest, ClassifiesWhatTheInstallerDid) {
  const std::string getopt_installer =
      "getopt -o uP:I:F --long upgrade,force -n getopt -- \"$@\" >/dev/null || exit 1\n"
      "echo upgrading\n";
  struct Case {
    const char* name;
    std::string body;
    const char* status;
    int rc;
  } cases[] = {
      {"passes", "echo 'Checking ...'; echo 'pre-upgrade checks passed'\n", kPrecheckSuccess, 0},
      {"fails", "echo 'schema locked' >&2; exit 4\n", kPrecheckFailed, 4},
      {"an older installer", getopt_installer, kUnsupportedPrecheck, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Installer(c.body);
    Result<PrecheckResult> r = RunPrecheck(std::chrono::seconds(30), path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->ReturnCode, c.rc);
  }
  EXPECT_EQ(runner_.command_lines().back(),
            "sudo bash " + dir_.Join("installer.bin") + " -u --precheck");
}

// The local run captures the streams separately, unlike the peer's command, which merges them with
// 2>&1.
TEST_F(RunPrecheckTest, KeepsTheTwoOutputsApart) {
  Result<PrecheckResult> r =
      RunPrecheck(std::chrono::seconds(30), Installer("echo out; echo err >&2; exit 1\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Stdout, "out\n");
  EXPECT_EQ(r->Stderr, "err\n");
}

// The script would sleep for 30 seconds under a limit of 1; finishing in less than 10 shows that
// the run was cut short and not waited for. What it printed before the kill is kept.
TEST_F(RunPrecheckTest, ATimedOutPrecheckIsKilledAndFailed) {
  auto start = std::chrono::steady_clock::now();
  Result<PrecheckResult> r =
      RunPrecheck(std::chrono::seconds(1), Installer("echo checking; sleep 30\n"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r->Status, kPrecheckFailed);
  EXPECT_EQ(r->ReturnCode, -1);
  EXPECT_EQ(r->Stdout, "checking\n");
}

// A program that could not start yields an error and no PrecheckResult, so it can't be confused
// with an installer whose checks failed.
TEST(RunPrecheckErrorTest, AProgramThatCannotStartIsAnError) {
  FakeRunner runner;
  ExecResult not_started;
  not_started.error = Error("exec: \"sudo\": No such file or directory");
  runner.On("--precheck", not_started);
  ScopedSystem system({&runner, nullptr, nullptr, nullptr});
  Result<PrecheckResult> r = RunPrecheck(std::chrono::seconds(5), "/root/installer.bin");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("No such file"));
}

class RemotePrecheckTest : public ::testing::Test {
 protected:
  // `peer_` is built from this client, so it has to be declared first.
  std::shared_ptr<FakeSshClient> client_ = std::make_shared<FakeSshClient>();
  SshClientWrapper peer_ = NewSshWrapper(client_, false, "nimvex", "198.51.100.2", 22);
};

// The SSH run itself exits 0 while the marker says 3: the marker's number must win. The
// installer's name contains a space, so the command check also shows that the path is quoted.
TEST_F(RemotePrecheckTest, ClassifiesByTheMarker) {
  client_->On("--precheck",
              FakeSshClient::Exited(0, "Checking ...\r\nstill locked\r\n__PAVRA2_RC__=3\r\n"));
  Result<PrecheckResult> r = RunRemotePrecheck(peer_, "/root/nimvex installer.bin", 600);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, kPrecheckFailed);
  EXPECT_EQ(r->ReturnCode, 3);
  EXPECT_EQ(r->Stdout, "Checking ...\r\nstill locked");
  EXPECT_EQ(r->Stderr, "");
  ASSERT_EQ(client_->commands().size(), 1u);
  EXPECT_THAT(client_->commands()[0], HasSubstr("sudo bash -c"));
  EXPECT_THAT(client_->commands()[0],
              HasSubstr("timeout -k 10 600s bash '/root/nimvex installer.bin' -u --precheck"));
}

// The text holds the passing sentence and the SSH run exits 0, yet the lost marker alone makes it
// a failure, with the text kept for the report.
TEST_F(RemotePrecheckTest, OutputWithoutTheMarkerIsAFailedPrecheck) {
  client_->On("--precheck", FakeSshClient::Exited(0, "pre-upgrade checks passed\n"));
  Result<PrecheckResult> r = RunRemotePrecheck(peer_, "/root/installer.bin", 600);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, kPrecheckFailed);
  EXPECT_EQ(r->ReturnCode, 1);
  EXPECT_EQ(r->Reason, "remote precheck output missing rc marker");
  EXPECT_EQ(r->Stdout, "pre-upgrade checks passed\n");
}

TEST_F(RemotePrecheckTest, AFailedRunIsAnError) {
  client_->On("--precheck", FakeSshClient::Exited(255, "", "connection reset"));
  EXPECT_FALSE(RunRemotePrecheck(peer_, "/root/installer.bin", 600));
  // CheckRemotePath refuses this path before a command is built, so the count below stays at the 1
  // command of the call before.
  EXPECT_FALSE(RunRemotePrecheck(peer_, "/root/$(reboot).bin", 600));
  EXPECT_EQ(client_->commands().size(), 1u) << "a path the peer's shell would change never runs";
}

}  // namespace
}  // namespace nvx
