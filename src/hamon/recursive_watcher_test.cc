/*
 * Runs a real RecursiveWatcher over temporary directories and checks which operation bits come out
 * for which path. The tests change files, then read events through one of two helpers: WaitFor
 * stops at the first match and suits checks of one step after another, while Drain gathers a whole
 * burst that OpsOf then folds into one bit mask per path. The cases cover directories that appear
 * later, rsync's way of writing under a temporary name and renaming, directory times, and the
 * errors of a missing directory or a closed watcher.
 */
#include "hamon/recursive_watcher.h"

#include <fcntl.h>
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
  // Fifty reads of at most 100 ms bound the wait to about five seconds when nothing comes. An
  // event that does not match uses up a read and is dropped, so a test has to wait for events in
  // the order they arise.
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
  // The root, old and old/deep give three watches; the file keep.txt adds none.
  EXPECT_EQ(w.watch_count(), 3u);

  dir.Write("old/deep/keep.txt", "changed");
  EXPECT_TRUE(WaitFor(w, dir.Join("old/deep/keep.txt"), FsEvent::kWrite));

  ASSERT_EQ(mkdir(dir.Join("new").c_str(), 0755), 0);
  // The file below is written after this event has come, because what is made in a new directory
  // before its watch is added goes unseen.
  std::optional<FsEvent> made = WaitFor(w, dir.Join("new"), FsEvent::kCreate);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->Has(FsEvent::kDir));
  // The new directory is watched by itself, without adding it again.
  dir.Write("new/file.css", "body{}");
  made = WaitFor(w, dir.Join("new/file.css"), FsEvent::kCreate);
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->Has(FsEvent::kDir));
  EXPECT_TRUE(WaitFor(w, dir.Join("new/file.css"), FsEvent::kWrite));

  std::filesystem::rename(dir.Join("new/file.css"), dir.Join("moved.css"));
  // A rename is told under the old path; the removal after it comes under the new one.
  EXPECT_TRUE(WaitFor(w, dir.Join("new/file.css"), FsEvent::kRename));
  std::filesystem::remove(dir.Join("moved.css"));
  EXPECT_TRUE(WaitFor(w, dir.Join("moved.css"), FsEvent::kRemove));
}

// Every event that comes until the watcher has been quiet for a while.
std::vector<FsEvent> Drain(RecursiveWatcher& w) {
  // A watcher error ends the gathering just as 200 ms of silence does, and what came before it is
  // still returned.
  std::vector<FsEvent> events;
  for (;;) {
    Result<std::optional<FsEvent>> next = w.Next(200ms);
    if (!next || !*next) return events;
    events.push_back(**next);
  }
}

uint32_t OpsOf(const std::vector<FsEvent>& events, const std::string& path) {
  // The bits of all events for the path are joined, so order and repeats are lost; 0 means the
  // path was not reported at all.
  uint32_t ops = 0;
  for (const FsEvent& e : events) {
    if (e.path == path) ops |= e.ops;
  }
  return ops;
}

TEST(RecursiveWatcher, MoveFromAnRsyncTemporaryNameIsAnArrival) {
  testing::TempDir dir;
  auto watcher = RecursiveWatcher::Create();
  ASSERT_TRUE(watcher);
  RecursiveWatcher& w = **watcher;
  ASSERT_TRUE(w.AddRecursive(dir.path()));

  // Moves whose other half is out of the tree must not use up what the
  // watcher remembers of temporary names.
  testing::TempDir outside;
  for (int i = 0; i < 100; ++i) {
    dir.Write(".gone.AbC123", "x");
    std::filesystem::rename(dir.Join(".gone.AbC123"), outside.Join("gone" + std::to_string(i)));
  }
  dir.Write(".f.AbC123", "arrived");
  // The temporary name is a dot, the final name, a dot and six letters or digits, which marks the
  // move to f as a finished rsync transfer.
  std::filesystem::rename(dir.Join(".f.AbC123"), dir.Join("f"));
  dir.Write("scratch", "local");
  std::filesystem::rename(dir.Join("scratch"), dir.Join("g"));
  dir.Write("h", "local");
  std::vector<FsEvent> events = Drain(w);

  // These are exact comparisons: a stray kWrite on f would fail the test as surely as a missing
  // kArrive.
  EXPECT_EQ(OpsOf(events, dir.Join("f")), FsEvent::kCreate | FsEvent::kArrive);
  // The name scratch does not have the temporary form, so its move is a plain creation.
  EXPECT_EQ(OpsOf(events, dir.Join("g")), FsEvent::kCreate);
  EXPECT_EQ(OpsOf(events, dir.Join("h")), FsEvent::kCreate | FsEvent::kWrite);
  EXPECT_EQ(OpsOf(events, dir.Join("scratch")) & FsEvent::kArrive, 0u);
}

// What is made in a new directory before the watch on it is added goes
// unseen; a file rsync is still receiving there is reported all the same.
TEST(RecursiveWatcher, RsyncTempFilesFoundInANewDirectoryAreReported) {
  testing::TempDir dir, outside;
  outside.Write("new/deep/.logo.svg.AbC123", "half");
  outside.Write("new/deep/done.svg", "whole");
  auto watcher = RecursiveWatcher::Create();
  ASSERT_TRUE(watcher);
  RecursiveWatcher& w = **watcher;
  ASSERT_TRUE(w.AddRecursive(dir.path()));

  // The tree is moved in whole, so nothing is created inside it after its watch exists; the
  // half-received file can come to light just by looking through the new directory.
  std::filesystem::rename(outside.Join("new"), dir.Join("new"));
  std::vector<FsEvent> events = Drain(w);
  EXPECT_EQ(OpsOf(events, dir.Join("new")), FsEvent::kCreate | FsEvent::kDir);
  EXPECT_EQ(OpsOf(events, dir.Join("new/deep/.logo.svg.AbC123")), FsEvent::kCreate);
  EXPECT_EQ(OpsOf(events, dir.Join("new/deep/done.svg")), 0u);
  // The root, new and new/deep: the nested directory is watched too, though the move gave one
  // event for its parent.
  EXPECT_EQ(w.watch_count(), 3u);
}

TEST(RecursiveWatcher, DirectoryTimesAreToldFromFileAttributes) {
  testing::TempDir dir;
  dir.Write("sub/file", "x");
  auto watcher = RecursiveWatcher::Create();
  ASSERT_TRUE(watcher);
  RecursiveWatcher& w = **watcher;
  ASSERT_TRUE(w.AddRecursive(dir.path()));

  timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.Join("sub").c_str(), times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, dir.path().c_str(), times, 0), 0);
  ASSERT_EQ(chmod(dir.Join("sub/file").c_str(), 0600), 0);
  std::vector<FsEvent> events = Drain(w);

  // The subdirectory is reported once, by its parent.
  int sub_events = 0;
  // The comparison adds 0 or 1. Events are counted here because OpsOf would show the same mask for
  // one report and for two.
  for (const FsEvent& e : events) sub_events += e.path == dir.Join("sub");
  EXPECT_EQ(sub_events, 1);
  EXPECT_EQ(OpsOf(events, dir.Join("sub")), FsEvent::kDirTimes);
  // The root has no watched parent, so its own watch has to report it.
  EXPECT_EQ(OpsOf(events, dir.path()), FsEvent::kDirTimes);
  EXPECT_EQ(OpsOf(events, dir.Join("sub/file")), FsEvent::kChmod);
}

TEST(RecursiveWatcher, RsyncTempFilesAreToldFromOrdinaryNames) {
  for (const char* temp : {"/d/.menu.json.a1B2c3", "/d/.x.ZZZZZZ", ".iptables.rules.0aB9zQ"}) {
    EXPECT_TRUE(IsRsyncTempFile(temp)) << temp;
  }
  // Refused in turn: no leading dot, a four-letter ending, a five-letter ending, nothing between
  // the dots, a hyphen in the ending, the pattern in a directory's name, and a single dot before
  // six letters.
  for (const char* name : {"/d/menu.json.a1B2c3", "/d/.menu.json", "/d/.menu.json.a1B2c", "/d/..a1B2c3",
                           "/d/.menu.json.a1-2c3", "/.d.a1B2c3/file", "/d/.hidden"}) {
    EXPECT_FALSE(IsRsyncTempFile(name)) << name;
  }
}

TEST(RecursiveWatcher, MissingDirectoryAndClosedWatcherAreErrors) {
  auto watcher = RecursiveWatcher::Create();
  ASSERT_TRUE(watcher);
  Status added = (*watcher)->AddRecursive("/nonexistent/ui/dir");
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().message().find("/nonexistent/ui/dir"), std::string::npos);
  (*watcher)->Close();
  EXPECT_TRUE((*watcher)->closed());
  // Closed is an error and not an empty result, which lets a reading loop tell it from a quiet
  // directory.
  EXPECT_FALSE((*watcher)->Next(10ms));
}

}  // namespace
}  // namespace nvx::hamon
