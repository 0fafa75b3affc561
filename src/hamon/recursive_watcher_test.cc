#include "hamon/recursive_watcher.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace nvx::hamon {
namespace {

using namespace std::chrono_literals;

// The events that come within a short while, until one matches `path`.
std::optional<FsEvent> WaitFor(RecursiveWatcher& w, const std::string& path, uint32_t op) {
  for (int i = 0; i < 50; ++i) {
    Result<std::optional<FsEvent>> next = w.Next(100ms);
    if (!next) return std::nullopt;
    if (*next && (*next)->path == path && (*next)->Has(static_cast<FsEvent::Op>(op))) return *next;
  }
  return std::nullopt;
}

TEST(RecursiveWatcher, SeesChangesInTheTreeAndInDirectoriesMadeLater) {
  testing::TempDir dir;
  dir.Write("old/deep/keep.txt", "x");
  auto watcher = RecursiveWatcher::Create();
  ASSERT_TRUE(watcher);
  RecursiveWatcher& w = **watcher;
  ASSERT_TRUE(w.AddRecursive(dir.path() + "/"));
  EXPECT_EQ(w.watch_count(), 3u);

  dir.Write("old/deep/keep.txt", "changed");
  EXPECT_TRUE(WaitFor(w, dir.Join("old/deep/keep.txt"), FsEvent::kWrite));

  ASSERT_EQ(mkdir(dir.Join("new").c_str(), 0755), 0);
  EXPECT_TRUE(WaitFor(w, dir.Join("new"), FsEvent::kCreate));
  // The new directory is watched by itself, without adding it again.
  dir.Write("new/file.css", "body{}");
  EXPECT_TRUE(WaitFor(w, dir.Join("new/file.css"), FsEvent::kCreate));
  EXPECT_TRUE(WaitFor(w, dir.Join("new/file.css"), FsEvent::kWrite));

  std::filesystem::rename(dir.Join("new/file.css"), dir.Join("moved.css"));
  EXPECT_TRUE(WaitFor(w, dir.Join("new/file.css"), FsEvent::kRename));
  std::filesystem::remove(dir.Join("moved.css"));
  EXPECT_TRUE(WaitFor(w, dir.Join("moved.css"), FsEvent::kRemove));
}

TEST(RecursiveWatcher, MissingDirectoryAndClosedWatcherAreErrors) {
  auto watcher = RecursiveWatcher::Create();
  ASSERT_TRUE(watcher);
  Status added = (*watcher)->AddRecursive("/nonexistent/ui/dir");
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().message().find("/nonexistent/ui/dir"), std::string::npos);
  (*watcher)->Close();
  EXPECT_TRUE((*watcher)->closed());
  EXPECT_FALSE((*watcher)->Next(10ms));
}

}  // namespace
}  // namespace nvx::hamon
