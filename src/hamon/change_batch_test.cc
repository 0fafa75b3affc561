#include "hamon/change_batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nvx::hamon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Kind = ChangeBatch::Kind;

TEST(ChangeBatch, ArrivalSignalsWinOverChangesAndIgnoredFilesAskForNothing) {
  const auto t = std::chrono::steady_clock::time_point();
  struct Case {
    const char* what;
    bool ui_rules;
    std::vector<FsEvent> events;
    Kind want;
  } cases[] = {
      {"write", false, {{"/d/a.conf", FsEvent::kWrite}}, Kind::kLocal},
      {"remove", false, {{"/d/a.conf", FsEvent::kRemove}}, Kind::kLocal},
      {"rename away", false, {{"/d/a.conf", FsEvent::kRename}}, Kind::kLocal},
      {"create", false, {{"/d/new", FsEvent::kCreate}}, Kind::kLocal},
      {"file attributes", false, {{"/d/a.conf", FsEvent::kChmod}}, Kind::kNothing},
      {"written in place", false,
       {{"/d/a.conf", FsEvent::kCreate}, {"/d/a.conf", FsEvent::kWrite}, {"/d/a.conf", FsEvent::kChmod}},
       Kind::kLocal},
      {"rsync receiving a file", false,
       {{"/d/.a.conf.Qi94Hg", FsEvent::kCreate},
        {"/d/.a.conf.Qi94Hg", FsEvent::kWrite},
        {"/d/.a.conf.Qi94Hg", FsEvent::kRename},
        {"/d/a.conf", FsEvent::kCreate | FsEvent::kArrive}},
       Kind::kArrival},
      {"rsync temp file only", false, {{"/d/.a.conf.Qi94Hg", FsEvent::kCreate}}, Kind::kArrival},
      {"move into place only", false, {{"/d/a.conf", FsEvent::kCreate | FsEvent::kArrive}}, Kind::kArrival},
      {"deletion then directory times", false,
       {{"/d/sub/stale", FsEvent::kRemove}, {"/d/sub", FsEvent::kDirTimes}},
       Kind::kArrival},
      {"ui scratch menu", true, {{"/t/menu.db~", FsEvent::kWrite}}, Kind::kNothing},
      {"ui database file", true, {{"/p/nedb/plugins.db", FsEvent::kWrite}}, Kind::kNothing},
      {"ui database file without ui rules", false, {{"/p/nedb/plugins.db", FsEvent::kWrite}}, Kind::kLocal},
      {"ui menu written", true, {{"/p/nedb/menu.db", FsEvent::kWrite}}, Kind::kLocal},
      {"ui menu created", true, {{"/p/nedb/menu.db", FsEvent::kCreate}}, Kind::kNothing},
      // A deletion arriving in the database directory: its directory times
      // still tell the copy, although its files are no changes of their own.
      {"ui menu removed by a copy", true,
       {{"/p/nedb/menu.db", FsEvent::kRemove}, {"/p/nedb", FsEvent::kDirTimes}},
       Kind::kArrival},
  };
  for (const Case& c : cases) {
    ChangeBatch batch(c.ui_rules);
    EXPECT_TRUE(batch.empty());
    for (const FsEvent& e : c.events) batch.Add(e, t);
    EXPECT_EQ(batch.kind(), c.want) << c.what;
    batch.Clear();
    EXPECT_TRUE(batch.empty()) << c.what;
    EXPECT_EQ(batch.kind(), Kind::kNothing) << c.what;
  }
}

TEST(ChangeBatch, CreatedPathsAreListedOnceAndTheMenuApart) {
  const auto t = std::chrono::steady_clock::time_point();
  ChangeBatch batch(true);
  batch.Add({"/t/a.css", FsEvent::kCreate}, t);
  batch.Add({"/t/a.css", FsEvent::kWrite}, t);
  batch.Add({"/t/a.css", FsEvent::kRemove}, t);
  batch.Add({"/t/a.css", FsEvent::kCreate}, t);
  batch.Add({"/t/sub", FsEvent::kCreate}, t);
  batch.Add({"/t/nedb/menu.db", FsEvent::kCreate}, t);
  batch.Add({"/t/.b.css.Qi94Hg", FsEvent::kCreate}, t);
  EXPECT_TRUE(batch.created_any());
  EXPECT_THAT(batch.created(), ElementsAre("/t/a.css", "/t/sub"));
  EXPECT_THAT(batch.menus_created(), ElementsAre("/t/nedb/menu.db"));

  ChangeBatch written(true);
  written.Add({"/t/a.css", FsEvent::kWrite}, t);
  EXPECT_FALSE(written.created_any());
}

TEST(ChangeBatch, ActsOnceQuietButNoLaterThanTheLimitAfterTheFirstEvent) {
  const BatchTiming timing{100ms, 1000ms};
  const auto t0 = std::chrono::steady_clock::time_point() + 5s;
  ChangeBatch batch(false);
  batch.Add({"/d/a", FsEvent::kWrite}, t0);
  EXPECT_EQ(batch.Remaining(t0, timing), 100ms);
  EXPECT_EQ(batch.Remaining(t0 + 60ms, timing), 40ms);
  EXPECT_EQ(batch.Remaining(t0 + 100ms, timing), 0ms);
  // Each event pushes the time out, up to the limit.
  for (auto at = t0; at <= t0 + 950ms; at += 50ms) batch.Add({"/d/a", FsEvent::kWrite}, at);
  EXPECT_EQ(batch.Remaining(t0 + 950ms, timing), 50ms);
  EXPECT_EQ(batch.Remaining(t0 + 1000ms, timing), 0ms);
  batch.Clear();
  batch.Add({"/d/a", FsEvent::kWrite}, t0 + 2s);
  EXPECT_EQ(batch.Remaining(t0 + 2s, timing), 100ms);
}

}  // namespace
}  // namespace nvx::hamon
