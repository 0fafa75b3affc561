// The remote lock against a throwaway sshd on loopback: the "peer" is this
// machine, so its lock file is seen here with the flock program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/system.h"
#include "dbsync/remote_dbsync_lock.h"
#include "fixtures/fake_clock.h"
#include "fixtures/sshd_test.h"

namespace nvx {
namespace {

using ::testing::StartsWith;
using testing::FakeClock;
using testing::ScopedEnv;
using testing::SshdServer;
using namespace std::chrono_literals;

constexpr long kNow = 1714640400;  // FakeClock's time in Unix seconds

class RemoteDbsyncLockTest : public testing::SshdTest {
 protected:
  SshClientPtr Connect() {
    // A failed connection is recorded as a test failure but still comes back as null, because an
    // ASSERT cannot be used in a function that returns a value.
    Result<SshClientPtr> client =
        GetSshClient(fmt::format("{}@127.0.0.1:{}", SshdServer::kTestUser, port()));
    EXPECT_TRUE(client) << client.error().message();
    return client ? *client : nullptr;
  }
  // The exit status of `flock -n PATH true` here.
  int FlockHere() {
    // With -n flock does not wait: the status is 0 when the lock was free, and it is dropped again
    // as soon as `true` ends, or 1 when another process holds it.
    ExecRequest request;
    request.argv = {"flock", "-n", path_, "true"};
    request.timeout = 10s;
    return ProcessRunner().Run(request).exit_code;
  }
  std::string Contents() {
    // A read error is returned as text in angle brackets, so a comparison with the expected lines
    // fails and shows the cause.
    Result<std::string> text = RealFileSystem().ReadFile(path_);
    return text ? *text : "<" + text.error().message() + ">";
  }

  ScopedEnv home_{"HOME", server().client_home()};
  std::string path_ = server().peer_dir() + "/pavra2-dbsync.lock";
};

TEST_F(RemoteDbsyncLockTest, TheEndOfTheToolsConnectionGivesThePeersLockBack) {
  // A tool that dies holding the lock: a child process of this test.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    Result<SshClientPtr> client =
        GetSshClient(fmt::format("{}@127.0.0.1:{}", SshdServer::kTestUser, port()));
    std::string said = "no connection\n";
    // Declared outside the `if` so that the lock lives on while the child pauses; inside, it would
    // be destroyed at the closing brace, before the parent looked.
    std::unique_ptr<RemoteDbsyncLock> held;
    if (client) {
      auto lock = createRemoteLockAt(*client, path_, "auto-1236-1", true);
      said = lock ? "held\n" : lock.error().message() + "\n";
      if (lock) held = std::move(*lock);
    }
    (void)!::write(report[1], said.data(), said.size());
    // The child must not leave this block: it would run the rest of the test a second time, and
    // its destructors would end the lock in an orderly way instead of by a sudden death.
    for (;;) ::pause();
  }
  ::close(report[1]);
  char buf[512] = {};
  pollfd ready{report[0], POLLIN, 0};
  // Waits at most 30 s for the child's report. A timeout leaves `said` empty, which the comparison
  // below then shows.
  ssize_t n = ::poll(&ready, 1, 30000) == 1 ? ::read(report[0], buf, sizeof buf - 1) : 0;
  ::close(report[0]);
  std::string said(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(said, "held\n");
  EXPECT_EQ(FlockHere(), 1);

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  int free = 1;
  // The peer notices the dead connection only some time after the kill, so the lock is tried up to
  // 100 times at 100 ms intervals, about 10 s in all.
  for (int i = 0; i < 100 && free != 0; ++i) {
    std::this_thread::sleep_for(100ms);
    free = FlockHere();
  }
  EXPECT_EQ(free, 0) << "the peer's lock outlived the tool";
}

TEST_F(RemoteDbsyncLockTest, HoldsThePeersLockWithTheOwnerLinesUntilReleased) {
  FakeClock clock;
  ScopedSystem seams({.runner = nullptr, .fs = nullptr, .clock = &clock, .random = nullptr});
  // The blank and the single quote must come through each layer of shell quoting on the way to the
  // peer unchanged.
  const std::string owner = "auto-1236-1714640000 it's";
  Result<std::unique_ptr<RemoteDbsyncLock>> lock =
      createRemoteLockAt(Connect(), path_, owner, /*sudo=*/true);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(Contents(), fmt::format("{}\n{}\n{}\n", ::getpid(), owner, kNow));
  EXPECT_EQ(FlockHere(), 1);
  std::this_thread::sleep_for(1500ms);  // still held while the import would run
  EXPECT_EQ(FlockHere(), 1);

  (*lock)->Release();
  // There is no retry here, so Release has to return only after the holder has let go of the file.
  EXPECT_EQ(FlockHere(), 0);
  (*lock)->Release();
  EXPECT_EQ(Contents(), fmt::format("{}\n{}\n{}\n", ::getpid(), owner, kNow));  // lines stay
}

TEST_F(RemoteDbsyncLockTest, ALockHeldOnThePeerFailsTheHandshakeAtOnce) {
  Result<std::unique_ptr<RemoteDbsyncLock>> first =
      createRemoteLockAt(Connect(), path_, "auto-1236-1", true);
  ASSERT_TRUE(first) << first.error().message();

  auto started = std::chrono::steady_clock::now();
  Result<std::unique_ptr<RemoteDbsyncLock>> second =
      createRemoteLockAt(Connect(), path_, "auto-1236-2", true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(second);
  // flock -n prints nothing when the lock is taken, so the message ends right after the colon.
  EXPECT_EQ(second.error().message(), "remote lock handshake: end of stream: ");
  EXPECT_EQ(FlockHere(), 1);  // the first still holds it

  // flock's own words come along when it has any.
  Result<std::unique_ptr<RemoteDbsyncLock>> nowhere =
      createRemoteLockAt(Connect(), server().peer_dir() + "/missing/lock", "auto-1236-3", true);
  ASSERT_FALSE(nowhere);
  EXPECT_THAT(nowhere.error().message(),
              StartsWith("remote lock handshake: end of stream: flock: cannot open lock file"));
}

TEST_F(RemoteDbsyncLockTest, AHolderThatNeverSaysLockedTimesOut) {
  auto started = std::chrono::steady_clock::now();
  // This command reads its input and prints nothing, so it neither answers nor ends by itself and
  // only the handshake bound stops the wait. The clock was started before Connect(), so the 3 s
  // limit below covers connecting as well as the 1 s handshake.
  Result<std::unique_ptr<RemoteDbsyncLock>> lock =
      startRemoteLockHolder(Connect(), "cat >/dev/null", {.handshake = 1s, .release = 1s});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "remote lock handshake: timed out after 1s: ");
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace nvx
