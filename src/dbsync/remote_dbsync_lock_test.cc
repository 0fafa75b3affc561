// The remote lock's command text run by a real bash here, and the holder's
// handshake and release against scripted connections.
#include "dbsync/remote_dbsync_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <iterator>

#include "base/system.h"
#include "fixtures/fake_clock.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::StartsWith;
using testing::FakeClock;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr long kNow = 1714640400;  // FakeClock's time in Unix seconds

// A connection whose one command prints `say`, then (with `reads_input`)
// reads its input to the end as the holder's cat does, or (with
// `hangs_after_input`) goes on until the test lets it go, and ends as
// `result` says.
class ScriptedHolder : public SshClient {
 public:
  std::string say;
  bool reads_input = true;
  bool hangs_after_input = false;
  RemoteRun result;

  std::atomic<bool> input_ended{false};
  std::atomic<bool> closed{false};

  RemoteRun Exec(const std::string&, std::istream& input, const OutputSink& on_stdout) override {
    if (!say.empty()) on_stdout(say);
    if (reads_input) {
      std::string rest{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
      input_ended = true;
    }
    if (hangs_after_input) {
      std::unique_lock<std::mutex> lock(mu_);
      let_go_cv_.wait(lock, [this] { return let_go_; });
    }
    return result;
  }
  Status Close() override {
    closed = true;
    return Ok();
  }
  void LetGo() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      let_go_ = true;
    }
    let_go_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable let_go_cv_;
  bool let_go_ = false;
};

RemoteRun Exited(int status, std::string err) {
  RemoteRun run{"", std::move(err), std::nullopt};
  if (status != 0) run.error = Error(fmt::format("exit status {}", status), "exit-status");
  return run;
}

bool Eventually(const std::atomic<bool>& flag) {
  for (int i = 0; i < 500 && !flag; ++i) std::this_thread::sleep_for(10ms);
  return flag;
}

class RemoteLockCommandTest : public ::testing::Test {
 protected:
  // Runs the command with this machine's bash as the peer's login shell
  // would, its input closed at once.
  ExecResult RunHere(const std::string& command) {
    return Run({"bash", "-c", command});
  }
  static ExecResult Run(std::vector<std::string> argv) {
    ExecRequest request;
    request.argv = std::move(argv);
    request.timeout = 10s;
    return ProcessRunner().Run(request);
  }
  std::string Contents() {
    Result<std::string> text = RealFileSystem().ReadFile(path_);
    return text ? *text : "<" + text.error().message() + ">";
  }

  FakeClock clock_;
  ScopedSystem seams_{{.runner = nullptr, .fs = nullptr, .clock = &clock_, .random = nullptr}};
  TempDir dir_;
  // A path with a blank and a quote, as the shell must take it whole.
  std::string path_ = dir_.Join("it's a lock");
};

TEST_F(RemoteLockCommandTest, WritesTheOwnerLinesUnchangedAndSaysLocked) {
  const std::string owner = "auto-1236-1 it's \"$HOME\" `id` \\n";
  ExecResult r = RunHere(remoteDbsyncLockCommandAt(path_, owner, false));
  ASSERT_FALSE(r.error) << r.error->message() << r.err;
  EXPECT_EQ(r.out, "LOCKED\n");
  EXPECT_EQ(Contents(), fmt::format("{}\n{}\n{}\n", ::getpid(), owner, kNow));
}

TEST_F(RemoteLockCommandTest, GivesUpAtOnceWhenTheFileIsLockedAndSudoNeverPrompts) {
  dir_.Write("it's a lock", "old lines\n");
  ExecResult held =
      Run({"flock", path_, "bash", "-c", remoteDbsyncLockCommandAt(path_, "auto-1236-2", false)});
  // The outer flock holds the file: the holder inside must not wait for it.
  EXPECT_EQ(held.exit_code, 1);
  EXPECT_EQ(held.out, "");
  EXPECT_EQ(Contents(), "old lines\n");

  EXPECT_THAT(remoteDbsyncLockCommandAt(path_, "x", true), StartsWith("sudo -n flock -n '"));
  EXPECT_THAT(remoteDbsyncLockCommandAt(path_, "x", false), StartsWith("flock -n '"));
}

struct HandshakeCase {
  std::string name;
  std::string say;
  bool reads_input;
  RemoteRun result;
  std::string error;  // empty: the lock is taken
};

class RemoteLockHandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(RemoteLockHandshakeTest, EndsAsTheHolderAnswers) {
  const HandshakeCase& c = GetParam();
  auto client = std::make_shared<ScriptedHolder>();
  client->say = c.say;
  client->reads_input = c.reads_input;
  client->result = c.result;

  auto started = std::chrono::steady_clock::now();
  Result<std::unique_ptr<RemoteDbsyncLock>> lock =
      startRemoteLockHolder(client, "holder", {.handshake = 1s, .release = 1s});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  if (c.error.empty()) {
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE((*lock)->held());
    EXPECT_FALSE(client->input_ended);
    (*lock)->Release();
  } else {
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), c.error);
  }
  // Either way the holder's input is closed and the connection with it.
  EXPECT_TRUE(!c.reads_input || Eventually(client->input_ended));
  EXPECT_TRUE(Eventually(client->closed));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RemoteLockHandshakeTest,
    ::testing::Values(
        HandshakeCase{"Locked", "LOCKED\n", true, Exited(0, ""), ""},
        HandshakeCase{"LockedWithBlanks", "LOCKED \r\n", true, Exited(0, ""), ""},
        HandshakeCase{"SomethingElseFirst", "[sudo] password for nvx:\nLOCKED\n", true,
                      Exited(1, "sudo: a password is required\n"),
                      "remote lock handshake: unexpected response \"[sudo] password for nvx:\": "
                      "sudo: a password is required"},
        HandshakeCase{"EndedWithItsWords", "", false, Exited(1, "  flock: cannot open lock\n"),
                      "remote lock handshake: end of stream: flock: cannot open lock"},
        HandshakeCase{"EndedSilently", "LOCK", false, Exited(1, ""),
                      "remote lock handshake: end of stream: "},
        HandshakeCase{"NeverStarted", "", false, {"", "", Error("open session: refused")},
                      "start remote lock holder: open session: refused"}),
    [](const auto& test) { return test.param.name; });

TEST(RemoteLockTimeTest, AHolderThatNeverAnswersCostsTheHandshakeBound) {
  auto client = std::make_shared<ScriptedHolder>();  // reads its input, says nothing
  auto started = std::chrono::steady_clock::now();
  Result<std::unique_ptr<RemoteDbsyncLock>> lock =
      startRemoteLockHolder(client, "holder", {.handshake = 1s, .release = 5s});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "remote lock handshake: timed out after 1s: ");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(Eventually(client->input_ended));
  EXPECT_TRUE(Eventually(client->closed));
}

TEST(RemoteLockTimeTest, ReleaseHoldsUntilCalledAndWaitsForAHolderOnlyUpToItsBound) {
  auto client = std::make_shared<ScriptedHolder>();
  client->say = "LOCKED\n";
  client->hangs_after_input = true;
  Result<std::unique_ptr<RemoteDbsyncLock>> lock =
      startRemoteLockHolder(client, "holder", {.handshake = 1s, .release = 1s});
  ASSERT_TRUE(lock) << lock.error().message();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(client->input_ended);  // the lock is held until released

  auto started = std::chrono::steady_clock::now();
  (*lock)->Release();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(client->input_ended);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE((*lock)->held());
  (*lock)->Release();  // a second time: nothing
  lock->reset();       // the lock is gone while its holder still runs

  EXPECT_FALSE(client->closed);
  client->LetGo();
  EXPECT_TRUE(Eventually(client->closed));  // the holder's thread closes it when done
}

}  // namespace
}  // namespace nvx
