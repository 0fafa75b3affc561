/*
 * Checks the log through the files and the standard error output it produces. The fixture fixes
 * both the clock and the time zone, so whole lines can be compared, timestamps included. Redirects
 * change process-wide state, so the tests call the returned undo function before they end.
 */
#include "base/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "base/exit_request.h"
#include "base/system.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

// Stands still at one instant, so every entry carries the same known timestamp; Sleep returns at
// once.
class FixedClock : public Clock {
 public:
  explicit FixedClock(std::time_t t) : now_(std::chrono::system_clock::from_time_t(t)) {}
  std::chrono::system_clock::time_point Now() override { return now_; }
  std::chrono::steady_clock::time_point Steady() override { return {}; }
  void Sleep(std::chrono::nanoseconds) override {}

 private:
  std::chrono::system_clock::time_point now_;
};

// Runs each test in UTC, because the log prints local time, and puts the previous TZ back
// afterwards. The optional tells an unset TZ from an empty one, since the first must be removed
// again and not set to "".
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ again by itself, so the change is applied here.
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  std::string Read(const std::string& path) { return *RealFileSystem().ReadFile(path); }

  // 2024-05-01 10:00:07 UTC
  FixedClock clock_{1714557607};
  // Declared after clock_, whose address it is given, so the clock outlives it.
  ScopedSystem system_{{nullptr, nullptr, &clock_, nullptr}};
  testing::TempDir dir_;
  std::optional<std::string> saved_tz_;
};

TEST_F(LoggerTest, RedirectsToFileAndBack) {
  std::string path = dir_.Join("tool.log");
  // Content that is already there shows that the log appends and does not truncate.
  RealFileSystem().WriteFile(path, "earlier\n", 0644);
  auto undo = InitializeAndConfigureLogger(path);
  ASSERT_TRUE(undo);
  LogPrint("first");
  // The message brings its own line end, so no second one may appear.
  Logf("second {}\n", 2);
  // Even an empty message makes an entry: the timestamp and a line end.
  LogPrint("");
  (*undo)();
  (*undo)();  // a second call changes nothing
  ::testing::internal::CaptureStderr();
  LogPrint("after");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Read(path),
            "earlier\n"
            "2024/05/01 10:00:07 first\n"
            "2024/05/01 10:00:07 second 2\n"
            "2024/05/01 10:00:07 \n");
  EXPECT_EQ(err, "2024/05/01 10:00:07 after\n");
}

TEST_F(LoggerTest, CreatesTheFileWithModeAllowedByUmask) {
  std::string path = dir_.Join("new.log");
  // The umask belongs to the whole process, so it is put back before any assertion can leave the
  // test. Here 0666 without the bits of 022 gives 0644.
  mode_t old = umask(022);
  auto undo = InitializeAndConfigureLogger(path);
  umask(old);
  ASSERT_TRUE(undo);
  (*undo)();
  EXPECT_EQ(RealFileSystem().Stat(path)->mode & 0777, 0644u);
}

TEST_F(LoggerTest, UnopenableFileIsLoggedAndEndsWithStatusOne) {
  // Redirecting to a good file first makes the failure message readable and shows that a failed
  // redirect leaves the earlier destination in place.
  std::string first = dir_.Join("first.log");
  auto undo_first = InitializeAndConfigureLogger(first);
  ASSERT_TRUE(undo_first);
  auto bad = InitializeAndConfigureLogger(dir_.Join("missing/dir/x.log"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(RequestedExitStatus(bad.error()), 1);
  LogPrint("still here");
  (*undo_first)();
  EXPECT_EQ(Read(first), "2024/05/01 10:00:07 Failed to open log file: open " +
                             dir_.Join("missing/dir/x.log") +
                             ": No such file or directory\n"
                             "2024/05/01 10:00:07 still here\n");
}

}  // namespace
}  // namespace nvx
