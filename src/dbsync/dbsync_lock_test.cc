// The local dbsync lock on real files, against other open descriptions in
// this process and against the flock program in other processes.
#include "dbsync/dbsync_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/system.h"
#include "fixtures/fake_clock.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::StartsWith;
using testing::FakeClock;
using testing::TempDir;

// FakeClock's time, in Unix seconds.
constexpr long kNow = 1714640400;

class DbsyncLockTest : public ::testing::Test {
 protected:
  std::string Contents() {
    Result<std::string> text = RealFileSystem().ReadFile(path_);
    return text ? *text : "<" + text.error().message() + ">";
  }
  // The exit status of `flock -n PATH true` in a process of its own.
  int FlockElsewhere() {
    ExecRequest request;
    request.argv = {"flock", "-n", path_, "true"};
    ExecResult r = ProcessRunner().Run(request);
    EXPECT_TRUE(r.started) << (r.error ? r.error->message() : "");
    return r.exit_code;
  }

  FakeClock clock_;
  ScopedSystem seams_{{.runner = nullptr, .fs = nullptr, .clock = &clock_, .random = nullptr}};
  TempDir dir_;
  std::string path_ = dir_.Join("pavra2-dbsync.lock");
};

TEST_F(DbsyncLockTest, OverwritesAStaleFileWithItsOwnerLinesWithoutALineEndAtTheEnd) {
  // Left by an earlier holder that is gone; longer than the new lines.
  dir_.Write("pavra2-dbsync.lock", "4242424\nservice-check-takeover\n1700000000\nleft over\n");
  Result<DbsyncLock> lock = acquireDbsyncLockAt(path_, "auto-1236-1714640000");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(Contents(), fmt::format("{}\nauto-1236-1714640000\n{}", ::getpid(), kNow));
}

TEST_F(DbsyncLockTest, CreatesTheFileWithMode0644) {
  mode_t saved = ::umask(0);
  Result<DbsyncLock> lock = acquireDbsyncLockAt(path_, "x");
  ::umask(saved);
  ASSERT_TRUE(lock) << lock.error().message();
  Result<FileInfo> info = RealFileSystem().Stat(path_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 07777, 0644u);
}

TEST_F(DbsyncLockTest, ASecondOpenInThisProcessIsRefusedAtOnceUntilTheFirstIsReleased) {
  Result<DbsyncLock> first = acquireDbsyncLockAt(path_, "auto-1236-1");
  ASSERT_TRUE(first) << first.error().message();

  Result<DbsyncLock> second = acquireDbsyncLockAt(path_, "service-check-takeover");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "dbsync lock held by another process");
  EXPECT_TRUE(second.error().Is(kDbsyncLockHeldKind));
  // The refused attempt leaves the holder's lines alone.
  EXPECT_EQ(Contents(), fmt::format("{}\nauto-1236-1\n{}", ::getpid(), kNow));

  first->Release();
  EXPECT_FALSE(first->held());
  first->Release();  // a second time: nothing happens
  EXPECT_EQ(Contents(), fmt::format("{}\nauto-1236-1\n{}", ::getpid(), kNow));  // lines stay

  clock_.Advance(std::chrono::seconds(5));
  Result<DbsyncLock> third = acquireDbsyncLockAt(path_, "auto-1594-2");
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(Contents(), fmt::format("{}\nauto-1594-2\n{}", ::getpid(), kNow + 5));
}

TEST_F(DbsyncLockTest, OtherProcessesSeeTheLockWhileHeldAndOnlyThen) {
  {
    Result<DbsyncLock> lock = acquireDbsyncLockAt(path_, "auto-1236-1");
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(FlockElsewhere(), 1);
    // Moving hands the lock over; the emptied object releases nothing.
    DbsyncLock moved = std::move(*lock);
    lock->Release();
    EXPECT_FALSE(lock->held());
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(FlockElsewhere(), 1);
  }  // the destructor releases
  EXPECT_EQ(FlockElsewhere(), 0);
}

TEST_F(DbsyncLockTest, AHolderInAnotherProcessBlocksUntilItDies) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("flock", "flock", "-n", "-o", path_.c_str(), "sh", "-c", "echo locked; exec sleep 60",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[16] = {};
  ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  ASSERT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "locked\n");

  Result<DbsyncLock> refused = acquireDbsyncLockAt(path_, "auto-1236-1");
  EXPECT_FALSE(refused);

  // The lock is flock's own (-o): reaped, it has let go. Its shell goes with
  // it, in the group this test made.
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Result<DbsyncLock> taken = acquireDbsyncLockAt(path_, "auto-1236-2");
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(Contents(), fmt::format("{}\nauto-1236-2\n{}", ::getpid(), kNow));
}

TEST_F(DbsyncLockTest, AnUnopenableFileFailsWithTheCause) {
  Result<DbsyncLock> lock = acquireDbsyncLockAt(dir_.Join("missing/pavra2-dbsync.lock"), "x");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(),
            fmt::format("open lock file: open {}: No such file or directory",
                        dir_.Join("missing/pavra2-dbsync.lock")));
}

TEST(DbsyncLockEmptyTest, ReleasingAnEmptyLockDoesNothing) {
  DbsyncLock empty;
  EXPECT_FALSE(empty.held());
  empty.Release();
  DbsyncLock negative(-1);
  negative.Release();
  EXPECT_FALSE(negative.held());
}

}  // namespace
}  // namespace nvx
