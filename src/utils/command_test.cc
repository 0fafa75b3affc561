/*
 * Checks the command helpers mostly by running real shells, and reads the requests they sent to
 * the runner. RecordingRunner installs a FakeRunner that passes each call on to ProcessRunner, so
 * a test can look at both the effect and the argv; a bare FakeRunner stands in where nothing may
 * start. File system failures come from switches on RecordingFileSystem, which also lists the
 * temporary files made. The scopes install these doubles for the length of a test, and several
 * tests need a working sudo.
 */
#include "utils/command.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/shell.h"
#include "fixtures/fake_runner.h"
#include "fixtures/recording_file_system.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeRunner;

// Runs every command for real and keeps the requests.
class RecordingRunner {
 public:
  // fake_ is declared before scope_, so it is built before its address is installed and outlives
  // the scope on destruction.
  RecordingRunner() : scope_(System{&fake_, nullptr, nullptr, nullptr}) {
    fake_.OnCall([](const ExecRequest&) { return true; },
                 [](const ExecRequest& r) { return ProcessRunner().Run(r); });
  }
  std::vector<ExecRequest> requests() const { return fake_.requests(); }

 private:
  FakeRunner fake_;
  ScopedSystem scope_;
};

// A script of exactly `size` bytes that prints how it was passed: the mode
// of the file it runs from, or "inline".
Bash MakeBash(std::string script, bool pipefail = false) {
  Bash bash;
  bash.Script = std::move(script);
  bash.PipeFail = pipefail;
  return bash;
}

// The text after '#' is a comment to the shell, so padding with x changes the length alone. Under
// bash -c TEXT, $0 is "bash", which should be no file in the working directory, and the script
// prints inline; run from a file, $0 is its path. A size below the length of the command text
// would cut it off.
std::string SizedScript(size_t size) {
  std::string script = "if [ -f \"$0\" ]; then stat -c %a \"$0\"; else echo inline; fi #";
  script.resize(size, 'x');
  return script;
}

TEST(BashTest, ScriptUpToTheLimitRunsInline) {
  RecordingRunner runner;
  testing::RecordingFileSystem fs;
  // Null entries leave what is already installed in place: the runner set up above still records
  // the call.
  ScopedSystem scope(System{nullptr, &fs, nullptr, nullptr});
  // Exactly 4096 bytes: the length test is strictly greater, so this is the longest script passed
  // as text.
  Bash bash = MakeBash(SizedScript(kInlineScriptLimit));
  Bash::Outcome out = bash.RunWithReturn();
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.stdout_text, "inline\n");
  EXPECT_TRUE(fs.temp_files().empty());
  ASSERT_EQ(runner.requests().size(), 1u);
  EXPECT_EQ(runner.requests()[0].argv, (std::vector<std::string>{"bash", "-c", bash.Script}));
}

TEST(BashTest, LongerScriptRunsFromPrivateFileThatIsRemoved) {
  RecordingRunner runner;
  testing::RecordingFileSystem fs;
  ScopedSystem scope(System{nullptr, &fs, nullptr, nullptr});
  // 4097 bytes, the shortest length that needs a file.
  Bash bash = MakeBash(SizedScript(kInlineScriptLimit + 1));
  Bash::Outcome out = bash.RunWithReturn();
  EXPECT_FALSE(out.error.has_value()) << out.error->message();
  EXPECT_EQ(out.stdout_text, "700\n");
  ASSERT_EQ(fs.temp_files().size(), 1u);
  EXPECT_THAT(fs.temp_files()[0], StartsWith("/tmp/nxnagent"));
  EXPECT_FALSE(RealFileSystem().Exists(fs.temp_files()[0]));
  ASSERT_EQ(runner.requests().size(), 1u);
  EXPECT_EQ(runner.requests()[0].argv, (std::vector<std::string>{"bash", "-c", fs.temp_files()[0]}));

  // Removed on failure too.
  Bash failing = MakeBash("exit 7 #" + std::string(kInlineScriptLimit, 'x'));
  // 8 + 4096 = 4104 bytes, so this one runs from a file as well, and its exit status comes through
  // the outer bash unchanged.
  EXPECT_EQ(failing.RunWithReturn().return_code, 7);
  ASSERT_EQ(fs.temp_files().size(), 2u);
  EXPECT_FALSE(RealFileSystem().Exists(fs.temp_files()[1]));
}

TEST(BashTest, ScriptFileThatCannotBeMadeRunsNothing) {
  FakeRunner runner;
  testing::RecordingFileSystem fs;
  ScopedSystem scope(System{&runner, &fs, nullptr, nullptr});
  const std::string long_script(kInlineScriptLimit + 1, ':');

  fs.fail_make_temp = true;
  Bash not_made = MakeBash(long_script);
  Bash::Outcome out = not_made.RunWithReturn();
  EXPECT_EQ(out.return_code, -1);
  EXPECT_EQ(not_made.ReturnCode, -1);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_THAT(out.error->message(), HasSubstr("read-only file system"));

  fs.fail_make_temp = false;
  fs.fail_write = true;
  Bash not_written = MakeBash(long_script);
  out = not_written.RunWithReturn();
  EXPECT_EQ(out.return_code, -1);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_THAT(out.error->message(), HasSubstr("no space left"));
  // One entry, not two: the first attempt got no file, and the second got one whose write failed.
  ASSERT_EQ(fs.temp_files().size(), 1u);
  EXPECT_FALSE(RealFileSystem().Exists(fs.temp_files()[0]));

  EXPECT_TRUE(runner.requests().empty());
}

TEST(BashTest, NonZeroExitKeepsBothOutputs) {
  Bash bash = MakeBash("echo to-out; echo to-err >&2; exit 3");
  Bash::Outcome out = bash.RunWithReturn();
  EXPECT_EQ(out.return_code, 3);
  EXPECT_EQ(out.stdout_text, "to-out\n");
  EXPECT_EQ(out.stderr_text, "to-err\n");
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(), "exit status 3");
  EXPECT_FALSE(bash.Err.has_value());
  EXPECT_EQ(bash.ReturnCode, 3);
  EXPECT_EQ(bash.Stdout, "to-out\n");
  EXPECT_EQ(bash.Stderr, "to-err\n");
}

TEST(BashTest, KilledBySignalGivesMinusOne) {
  // $$ is the process ID of the shell itself, so the signal ends bash and not a child whose death
  // bash would turn into an exit status such as 137.
  Bash bash = MakeBash("kill -KILL $$");
  Bash::Outcome out = bash.RunWithReturn();
  EXPECT_EQ(out.return_code, -1);
  EXPECT_EQ(bash.ReturnCode, -1);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(), "signal: killed");
}

TEST(BashTest, PipeFailMakesAFailingMemberFailThePipeline) {
  // Without pipefail a pipeline has the status of its last command, here true.
  Bash plain = MakeBash("false | true");
  EXPECT_EQ(plain.RunWithReturn().return_code, 0);
  Bash piped = MakeBash("false | true", true);
  EXPECT_EQ(piped.RunWithReturn().return_code, 1);
}

TEST(BashTest, TemplateIsRenderedBeforeThePipeFailPrefix) {
  RecordingRunner runner;
  Bash bash = MakeBash("echo {{word}} | tr a-z A-Z", true);
  bash.Vars = std::map<std::string, std::string>{{"word", "hello"}};
  Bash::Outcome out = bash.RunWithReturn();
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.stdout_text, "HELLO\n");
  ASSERT_EQ(runner.requests().size(), 1u);
  EXPECT_EQ(runner.requests()[0].argv[2], "set -o pipefail; echo hello | tr a-z A-Z");
  EXPECT_EQ(bash.Script, "set -o pipefail; echo hello | tr a-z A-Z");
}

TEST(BashTest, TemplateSyntaxErrorRunsNothing) {
  FakeRunner runner;
  ScopedSystem scope(System{&runner, nullptr, nullptr, nullptr});
  // The section is opened but not closed, so rendering fails before any process is asked for.
  Bash bash = MakeBash("{{#flag}}rm -rf /tmp/x", true);
  // An empty map still counts as present and turns rendering on; without a map the braces would go
  // to bash as they are.
  bash.Vars = std::map<std::string, std::string>{};
  Bash::Outcome out = bash.RunWithReturn();
  EXPECT_EQ(out.return_code, -1);
  EXPECT_EQ(out.stdout_text, "");
  ASSERT_TRUE(out.error.has_value());
  EXPECT_THAT(out.error->message(), StartsWith("template: script: "));
  ASSERT_TRUE(bash.Err.has_value());
  EXPECT_EQ(bash.Err->message(), out.error->message());
  EXPECT_TRUE(runner.requests().empty());
}

TEST(BashTest, SudoPassesSecretsInTheEnvironmentOnly) {
  RecordingRunner runner;
  // The blank and the quote would be split or misread if the value were pasted into the shell
  // text.
  const std::string secret = "pa ss'word";
  // id -u prints 0 under root, which shows that sudo took effect in the same run as the secret
  // arrived.
  Bash bash = MakeBash("printf '%s|%s' \"$NVX_DB_PASSWORD\" \"$(id -u)\"");
  bash.Sudo = true;
  bash.Env = {{"NVX_DB_PASSWORD", secret}};
  Bash::Outcome out = bash.RunWithReturn();
  ASSERT_FALSE(out.error.has_value()) << out.error->message() << out.stderr_text;
  EXPECT_EQ(out.stdout_text, secret + "|0");
  ASSERT_EQ(runner.requests().size(), 1u);
  const ExecRequest req = runner.requests()[0];
  EXPECT_THAT(req.argv, ElementsAre("sudo", "--preserve-env=NVX_DB_PASSWORD", "bash", "-c", bash.Script));
  for (const std::string& a : req.argv) EXPECT_THAT(a, ::testing::Not(HasSubstr(secret)));
}

TEST(BashTest, ShellThatDoesNotStartIsAnErrorNotSuccess) {
  FakeRunner runner;
  // started keeps its default here, which RunWithReturn takes as a shell that did not start.
  ExecResult not_started;
  not_started.error = Error("exec: \"bash\": No such file or directory");
  runner.On("bash", not_started);
  ScopedSystem scope(System{&runner, nullptr, nullptr, nullptr});
  Bash bash = MakeBash("true");
  Bash::Outcome out = bash.RunWithReturn();
  EXPECT_EQ(out.return_code, -1);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(),
            "unable to get return code, exec: \"bash\": No such file or directory: ");
}

TEST(PipedOutputTest, SudoRunsTheJoinedLineThroughAShell) {
  RecordingRunner runner;
  PipedOutput out = GetPipedOutputWithSudo("line1\nline2\n", true, "cat", {"|", "tr", "a-z", "A-Z"});
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.output, "LINE1\nLINE2\n");
  ASSERT_EQ(runner.requests().size(), 1u);
  EXPECT_THAT(runner.requests()[0].argv, ElementsAre("sudo", "bash", "-c", "cat | tr a-z A-Z"));
}

TEST(PipedOutputTest, OutputIsInterleavedAndKeptOnFailure) {
  // Joined, the line reads: echo a; echo b >&2; echo c; exit 4.
  PipedOutput out =
      GetPipedOutputWithSudo("", true, "echo", {"a;", "echo", "b", ">&2;", "echo", "c;", "exit", "4"});
  EXPECT_EQ(out.output, "a\nb\nc\n");
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(), "exit status 4");
}

TEST(PipedOutputTest, WithoutSudoNoShellInterpretsTheWords) {
  PipedOutput out = GetPipedOutputWithSudo("", false, "echo", {"$HOME", "a|b"});
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.output, "$HOME a|b\n");
}

TEST(PipedOutputTest, EnvironmentReachesTheCommandThroughSudo) {
  // The inner quotes are for the shell: without them the value would split into three words and
  // printf would print sec.
  PipedOutput out = GetPipedOutputWithSudo("", true, "printf", {"%s", "\"$NVX_SECRET\""},
                                           {{"NVX_SECRET", "s e c"}});
  ASSERT_FALSE(out.error.has_value()) << out.output;
  EXPECT_EQ(out.output, "s e c");
}

TEST(PipelineOutputTest, StandardOutputOfAPipelineThatWorked) {
  RecordingRunner runner;
  // The warning contains key but goes to standard error, past awk; a merged stream would put it
  // into the result.
  Result<std::string> out =
      PipelineOutputWithSudo("( echo key=value; echo 'key: a warning' >&2 ) | awk -F= '/key/{print $2}'");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "value\n");
  ASSERT_EQ(runner.requests().size(), 1u);
  EXPECT_THAT(runner.requests()[0].argv,
              ElementsAre("sudo", "bash", "-c",
                          "set -o pipefail; ( echo key=value; echo 'key: a warning' >&2 ) | awk "
                          "-F= '/key/{print $2}'"));
}

// The filter at the end succeeds whatever came before it: the first
// command's failure still fails the run, and neither what it printed nor
// its complaint becomes the output.
TEST(PipelineOutputTest, AnyFailingCommandFailsTheRun) {
  // awk prints stale and exits with 0, so pipefail alone makes the status 3. The blanks and the
  // newline around the complaint are trimmed from the message.
  Result<std::string> first = PipelineOutputWithSudo(
      "( echo key=stale; echo ' record not found ' >&2; exit 3 ) | awk -F= '/key/{print $2}'");
  ASSERT_FALSE(first) << *first;
  EXPECT_EQ(first.error().message(), "exit status 3: record not found");
  EXPECT_TRUE(first.error().Is("exit-status"));

  Result<std::string> last = PipelineOutputWithSudo("echo key=value | ( cat >/dev/null; exit 5 )");
  ASSERT_FALSE(last) << *last;
  EXPECT_EQ(last.error().message(), "exit status 5");
}

TEST(RunCmdTest, BlankInAnArgumentMakesTwoWordsUnlessQuoted) {
  std::string out;
  // printf repeats its format for each argument, so two pairs of brackets mean two words. The
  // single quotes keep the shell from reading the brackets as a pattern.
  ASSERT_TRUE(RunCmdWithStdout(out, "printf", {"'[%s]'", "two words"}));
  EXPECT_EQ(out, "[two][words]");
  out.clear();
  ASSERT_TRUE(RunCmdWithStdout(out, "printf", {"'[%s]'", ShellQuote("two words")}));
  EXPECT_EQ(out, "[two words]");
}

TEST(RunCmdTest, FailureWritesNothingAndReturnsTheExitError) {
  std::string out = "kept";
  // partial is printed before the exit, yet must not be appended to out.
  Status st = RunCmdWithStdout(out, "echo", {"partial;", "exit", "2"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 2");
  EXPECT_EQ(out, "kept");

  // exit is a shell builtin, not a program, so this works just because RunCmd goes through bash.
  Status run = RunCmd("exit", {"9"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "exit status 9");
  EXPECT_TRUE(RunCmd("true", {}));
}

TEST(ShellCmdTest, TwoBuffersAndStdoutFile) {
  ShellCmd cmd = NewCmd("bash", {"-c", "cat; echo problem >&2; exit 2"});
  cmd.SetStdin("from stdin\n");
  MaybeError error = cmd.Run();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "exit status 2");
  EXPECT_EQ(cmd.outb(), "from stdin\n");
  EXPECT_EQ(cmd.errb(), "problem\n");

  testing::TempDir dir;
  ShellCmd dump = NewCmd("bash", {"-c", "echo rows; echo note >&2"});
  dump.SetStdoutFile(dir.Join("dump.sql"));
  EXPECT_FALSE(dump.Run().has_value());
  // The file takes standard output, while standard error still reaches its buffer.
  EXPECT_EQ(dump.outb(), "");
  EXPECT_EQ(dump.errb(), "note\n");
  EXPECT_EQ(*RealFileSystem().ReadFile(dir.Join("dump.sql")), "rows\n");

  // No shell unless asked: the argument stays one word.
  Result<std::string> out = NewCmd("printf", {"[%s]", "a b"}).Output();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "[a b]");

  PipedOutput both = NewCmd("bash", {"-c", "echo 1; echo 2 >&2; echo 3"}).CombinedOutput();
  EXPECT_EQ(both.output, "1\n2\n3\n");
}

}  // namespace
}  // namespace nvx
