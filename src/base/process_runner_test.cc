/*
 * Runs real programs, mostly short bash scripts, through ProcessRunner() and checks the ExecResult
 * that comes back. A program that ran and ended badly has started set and an error with a kind,
 * while one that could not be launched has started false and an error only. Between them the tests
 * cover input, output, environment, time limit and signal state. The tests need bash, common
 * command-line tools and /proc.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Takes the request by value, so the caller's copy keeps its argv; the other fields pass through
// unchanged.
ExecResult RunShell(const std::string& script, ExecRequest req = {}) {
  req.argv = {"bash", "-c", script};
  return ProcessRunner().Run(req);
}

TEST(ProcessRunnerTest, ExitStatusBecomesReturnCodeAndError) {
  ExecResult ok = RunShell("exit 0");
  EXPECT_TRUE(ok.started);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_FALSE(ok.error.has_value());

  ExecResult three = RunShell("exit 3");
  EXPECT_TRUE(three.started);
  EXPECT_EQ(three.exit_code, 3);
  ASSERT_TRUE(three.error.has_value());
  EXPECT_EQ(three.error->message(), "exit status 3");
  EXPECT_TRUE(three.error->Is("exit-status"));
  EXPECT_EQ(three.error->code(), 3);
}

TEST(ProcessRunnerTest, SignalGivesMinusOneAndNamesTheSignal) {
  // The shell kills itself, so the output written before that is kept and "after" is not printed.
  ExecResult r = RunShell("echo before; kill -9 $$; echo after");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.out, "before\n");
  ASSERT_TRUE(r.error.has_value());
  // The name is the system's own signal text in lower case, "Killed" becoming "killed".
  EXPECT_EQ(r.error->message(), "signal: killed");
  EXPECT_TRUE(r.error->Is("signal"));
}

TEST(ProcessRunnerTest, FeedsLargeInputToStandardInput) {
  std::string input;
  // 4 MiB is far more than a pipe holds. A runner that wrote all input before reading would hang:
  // cat would block on its full output pipe and stop reading. The numbered lines make lost or
  // reordered parts show up.
  for (int i = 0; input.size() < (4 << 20); ++i) input += "line " + std::to_string(i) + "\n";
  ExecRequest req;
  req.argv = {"cat"};
  req.stdin_data = input;
  ExecResult r = ProcessRunner().Run(req);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.out.size(), input.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
  EXPECT_TRUE(r.out == input);
}

TEST(ProcessRunnerTest, ProgramThatIgnoresItsInputStillFinishes) {
  ExecRequest req;
  // The script exits without reading, so writing the input breaks off with EPIPE. Neither that nor
  // the SIGPIPE raised with it may disturb the test process or replace the script's own status.
  req.stdin_data = std::string(4 << 20, 'x');
  ExecResult r = RunShell("echo done; exit 5", req);
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.out, "done\n");
}

TEST(ProcessRunnerTest, EmptyInputClosesStandardInputAtOnce) {
  // wc counts until its input ends, so this run would hang if the write end stayed open.
  ExecResult r = RunShell("wc -c");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.out, "0\n");
}

TEST(ProcessRunnerTest, SeparateAndCombinedOutput) {
  const std::string script = "echo one; echo two >&2; echo three; echo four >&2";
  ExecResult separate = RunShell(script);
  EXPECT_EQ(separate.out, "one\nthree\n");
  EXPECT_EQ(separate.err, "two\nfour\n");

  ExecRequest req;
  // Both streams then share one pipe, which keeps the order of writing; two pipes keep order only
  // within each stream.
  req.combine_output = true;
  ExecResult combined = RunShell(script, req);
  EXPECT_EQ(combined.out, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(combined.err, "");
}

TEST(ProcessRunnerTest, StandardOutputToFile) {
  testing::TempDir dir;
  std::string path = dir.Join("dump.out");
  ExecRequest req;
  req.stdout_file = path;
  ExecResult r = RunShell("echo data; echo problem >&2", req);
  EXPECT_FALSE(r.error.has_value());
  // Standard output went to the file, so none is captured, while standard error still is.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "problem\n");
  Result<std::string> content = RealFileSystem().ReadFile(path);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, "data\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ProcessRunnerTest, EnvironmentIsAddedAndOverrides) {
  ExecRequest req;
  // The quotes and spaces must arrive untouched, and HOME must replace the inherited value.
  req.env = {{"NVX_TEST_VALUE", "a b 'c'"}, {"HOME", "/nowhere"}};
  // ${PATH:+set} prints "set" for any PATH that is not empty, so the expected text does not depend
  // on the machine.
  ExecResult r = RunShell("printf '%s|%s|%s' \"$NVX_TEST_VALUE\" \"$HOME\" \"${PATH:+set}\"", req);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.out, "a b 'c'|/nowhere|set");
}

TEST(ProcessRunnerTest, TimeoutKillsTheProgramAndWhatItStarted) {
  ExecRequest req;
  // A positive limit also puts the program in a process group of its own, which lets the kill
  // reach the background sleep.
  req.timeout = std::chrono::milliseconds(200);
  // The background sleep keeps standard output open: only killing the whole
  // group lets the run end.
  ExecResult r = RunShell("sleep 60 & echo started; wait", req);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, SIGKILL);
  ASSERT_TRUE(r.error.has_value());
  // The cause follows the prefix, as in "timed out after 200ms: signal: killed". The outer error
  // has no kind, so Is("signal") finds it in the cause.
  EXPECT_THAT(r.error->message(), StartsWith("timed out after 200ms"));
  EXPECT_TRUE(r.error->Is("signal"));
}

TEST(ProcessRunnerTest, MissingProgramDoesNotStart) {
  // The bare name is searched for in PATH and the one with slashes is used as it stands; both must
  // fail in the same way.
  for (const std::string program : {"nvx-no-such-program", "/nonexistent/dir/prog"}) {
    ExecRequest req;
    req.argv = {program, "arg"};
    // Input is given although nothing will read it: a failed start returns before a feeding thread
    // exists.
    req.stdin_data = "ignored";
    ExecResult r = ProcessRunner().Run(req);
    EXPECT_FALSE(r.started) << program;
    ASSERT_TRUE(r.error.has_value()) << program;
    EXPECT_THAT(r.error->message(), HasSubstr(program));
    EXPECT_THAT(r.error->message(), HasSubstr("No such file or directory"));
  }
}

// The daemon blocks its stop signals in every thread and ignores SIGPIPE;
// the programs it starts must get neither.
TEST(ProcessRunnerTest, ProgramStartsWithNoBlockedSignalsAndDefaultSigpipe) {
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
  struct sigaction ignore = {}, saved_pipe = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved_pipe), 0);

  // grep inherits its signal state from the shell and reads its own status, so the output shows
  // what the runner passed on.
  ExecResult r = RunShell("grep -E '^Sig(Blk|Ign):' /proc/self/status");

  // Restored before the assertions, since a failing ASSERT leaves the test at once and later tests
  // would inherit the changed state.
  sigaction(SIGPIPE, &saved_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("SigBlk:\t0000000000000000\n"));
  size_t ign = r.out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << r.out;
  // The label is 8 characters long and 16 hex digits follow. Signal n is bit n - 1, so SIGPIPE, 13
  // on Linux, is bit 12 or 0x1000. Only that bit is tested, as the test process may itself have
  // been started with other signals ignored.
  unsigned long long ignored = std::stoull(r.out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0ULL) << r.out;
}

TEST(ProcessRunnerTest, EmptyCommandIsAnError) {
  // An empty argv is refused before any pipe or process is created.
  ExecResult r = ProcessRunner().Run(ExecRequest{});
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.error.has_value());
}

}  // namespace
}  // namespace nvx
