/*
 * Runs the file helpers on real files in a temporary directory and compares content, mode and
 * existence read straight from the disk. The ByCmd tests need a working sudo, since their cat, mv
 * and cp go through it. RecordingFileSystem makes staging fail on request and lists the temporary
 * files, so tests can check that none stay behind. The direct copy and move also meet hard links,
 * directories, a running program and a second file system.
 */
#include "utils/file_ops.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system.h"
#include "fixtures/recording_file_system.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// A read failure comes back as text in angle brackets, so a comparison fails and shows the cause.
std::string Content(const std::string& path) {
  Result<std::string> r = RealFileSystem().ReadFile(path);
  return r ? *r : "<" + r.error().message() + ">";
}

mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ByCmdTest, ReadFileWithAwkwardName) {
  TempDir dir;
  // Blanks and single quotes in the name fail unless the path is quoted for the shell.
  std::string path = dir.Write("my file 'x'.conf", "a=1\nb=2\n");
  Result<std::string> content = ReadFileByCmd(path);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, "a=1\nb=2\n");
}

TEST(ByCmdTest, ReadMissingFileFails) {
  TempDir dir;
  Result<std::string> content = ReadFileByCmd(dir.Join("missing"));
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().message(), "ReadFileByCmd fail: exit status 1");
}

TEST(ByCmdTest, WriteReplacesContentAndMode) {
  TempDir dir;
  std::string path = dir.Write("pavra2 record.conf", "old content that is longer\n");
  ::chmod(path.c_str(), 0600);
  // The target had mode 0600; 0640 must come from the staged file that replaces it.
  ASSERT_TRUE(WriteFileByCmd(path, "{\"new\": true}\n", 0640));
  EXPECT_EQ(Content(path), "{\"new\": true}\n");
  EXPECT_EQ(Mode(path), 0640u);

  std::string fresh = dir.Join("read-only");
  // A mode without write permission must still let the content get into the staged file.
  ASSERT_TRUE(WriteFileByCmd(fresh, "x", 0400));
  EXPECT_EQ(Content(fresh), "x");
  EXPECT_EQ(Mode(fresh), 0400u);
}

TEST(ByCmdTest, WriteThatCannotMoveLeavesNothingBehind) {
  TempDir dir;
  testing::RecordingFileSystem fs;
  ScopedSystem scope(System{nullptr, &fs, nullptr, nullptr});
  // Staging in /tmp succeeds and mv fails, as the target directory does not exist.
  Status st = WriteFileByCmd(dir.Join("no-such-dir/file"), "data", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "MoveFileByCmd failed: exit status 1");
  ASSERT_EQ(fs.temp_files().size(), 1u);
  EXPECT_THAT(fs.temp_files()[0], StartsWith("/tmp/tmpFile"));
  EXPECT_FALSE(RealFileSystem().Exists(fs.temp_files()[0]));
}

TEST(ByCmdTest, WriteThatCannotStageLeavesThePathAlone) {
  TempDir dir;
  std::string path = dir.Write("record", "old");
  testing::RecordingFileSystem fs;
  ScopedSystem scope(System{nullptr, &fs, nullptr, nullptr});
  fs.fail_write = true;
  Status st = WriteFileByCmd(path, "new", 0644);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("no space left on device"));
  EXPECT_EQ(Content(path), "old");
  ASSERT_EQ(fs.temp_files().size(), 1u);
  EXPECT_FALSE(RealFileSystem().Exists(fs.temp_files()[0]));

  fs.fail_write = false;
  fs.fail_make_temp = true;
  EXPECT_FALSE(WriteFileByCmd(path, "new", 0644));
  EXPECT_EQ(Content(path), "old");
}

TEST(ByCmdTest, MoveAndCopy) {
  TempDir dir;
  std::string source = dir.Write("a b", "payload");
  ASSERT_TRUE(CopyFileByCmd(source, dir.Join("c d")));
  EXPECT_EQ(Content(dir.Join("c d")), "payload");
  EXPECT_EQ(Content(source), "payload");
  ASSERT_TRUE(MoveFileByCmd(source, dir.Join("e")));
  EXPECT_FALSE(RealFileSystem().Exists(source));
  EXPECT_EQ(Content(dir.Join("e")), "payload");

  Status copy = CopyFileByCmd(dir.Join("missing"), dir.Join("x"));
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message(), "CopyFileByCmd failed: exit status 1");
  Status move = MoveFileByCmd(dir.Join("missing"), dir.Join("x"));
  ASSERT_FALSE(move);
  EXPECT_EQ(move.error().message(), "MoveFileByCmd failed: exit status 1");
}

TEST(CopyFileTest, CopiesAndTruncates) {
  TempDir dir;
  std::string source = dir.Write("src", "short");
  std::string dest = dir.Write("dst", "a much longer old content");
  ::chmod(dest.c_str(), 0751);
  // Without truncation the 25 old bytes would leave "shorth longer old content".
  ASSERT_TRUE(CopyFile(source, dest));
  EXPECT_EQ(Content(dest), "short");
  EXPECT_EQ(Mode(dest), 0751u);  // an existing file keeps its mode

  // 3 << 20 is 3145728 bytes, or 48 full buffers of 65536, so the read loop has to go round many
  // times.
  std::string large(3 << 20, 'z');
  large[12345] = 'a';
  std::string big = dir.Write("big", large);
  ASSERT_TRUE(CopyFile(big, dir.Join("big copy")));
  // EXPECT_TRUE on the comparison keeps a failure from printing both large strings.
  EXPECT_TRUE(Content(dir.Join("big copy")) == large);
}

TEST(CopyFileTest, OntoItselfSucceedsWithoutTouchingIt) {
  TempDir dir;
  std::string path = dir.Write("self", "unchanged");
  ::link(path.c_str(), dir.Join("hard link").c_str());
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Long enough for a rewrite to give a visibly different modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(CopyFile(path, path));
  // Two names, one inode: comparing paths would miss this case.
  EXPECT_TRUE(CopyFile(path, dir.Join("hard link")));
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(Content(path), "unchanged");
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

TEST(CopyFileTest, NonRegularFilesAreRefused) {
  TempDir dir;
  std::string file = dir.Write("file", "x");
  std::string subdir = dir.Join("subdir");
  ASSERT_TRUE(RealFileSystem().MakeDirs(subdir, 0755));

  Status onto_dir = CopyFile(file, subdir);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().message(),
            "CopyFile: non-regular destination file " + subdir + " (\"drwxr-xr-x\")");

  Status from_dir = CopyFile(subdir, dir.Join("other"));
  ASSERT_FALSE(from_dir);
  EXPECT_EQ(from_dir.error().message(),
            "CopyFile: non-regular source file " + subdir + " (\"drwxr-xr-x\")");

  // The source is looked up before the destination is opened, so no empty file is created.
  Status missing = CopyFile(dir.Join("missing"), dir.Join("other"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is("not-found"));
  EXPECT_FALSE(RealFileSystem().Exists(dir.Join("other")));
}

TEST(CopyFileTest, RunningProgramIsInUse) {
  TempDir dir;
  std::string program = dir.Join("sleeper");
  // A private copy of a real program, which can be run and then written to without touching the
  // system's own. A new file gets no execute bit, hence the chmod.
  ASSERT_TRUE(CopyFile("/bin/sleep", program));
  ::chmod(program.c_str(), 0755);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(program.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the child has become the program.
  for (int i = 0; i < 200; ++i) {
    // The error_code form does not throw while the link cannot be read. The loop sleeps at most
    // 200 times 10 ms, about 2 seconds.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe == program) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Status st = CopyFile("/bin/true", program);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Checked after the child is killed and reaped, because a failed ASSERT leaves the test at once.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "file already in use: " + program);
}

TEST(MoveFileTest, RenamesOrCopiesAcrossFileSystems) {
  TempDir dir;
  std::string source = dir.Write("a", "moved");
  ASSERT_TRUE(MoveFile(source, dir.Join("b")));
  EXPECT_FALSE(RealFileSystem().Exists(source));
  EXPECT_EQ(Content(dir.Join("b")), "moved");

  // /dev/shm is a file system of its own here; rename(2) cannot cross.
  struct stat tmp_st, shm_st;
  if (::stat(dir.path().c_str(), &tmp_st) != 0 || ::stat("/dev/shm", &shm_st) != 0 ||
      tmp_st.st_dev == shm_st.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  // The process ID keeps runs at the same time from sharing a name.
  std::string across = "/dev/shm/nvx-move-test-" + std::to_string(::getpid());
  // rename fails between two devices, so this goes through the copy and then the removal of the
  // source.
  ASSERT_TRUE(MoveFile(dir.Join("b"), across));
  EXPECT_EQ(Content(across), "moved");
  EXPECT_FALSE(RealFileSystem().Exists(dir.Join("b")));
  ::unlink(across.c_str());

  // The rename fails first; the not-found kind comes from CopyFile looking up the source.
  Status missing = MoveFile(dir.Join("missing"), dir.Join("c"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is("not-found"));
}

}  // namespace
}  // namespace nvx
