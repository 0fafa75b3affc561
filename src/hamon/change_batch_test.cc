/*
 * Checks how ChangeBatch judges a run of file events, first with hand-made events and then with
 * what RecursiveWatcher reports while real tools change a tree. The hand-made tests pass their own
 * time points to Add, so nothing sleeps and the expected waits are exact. The last test runs shell
 * commands in a temporary directory and needs rsync, tar, zip and unzip there.
 */
#include "hamon/change_batch.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace nvx::hamon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Kind = ChangeBatch::Kind;

// Each case is one batch, its events in the order the watcher would give them. All share one time
// point, because kind() does not look at time. Several cases differ by a single event from a
// neighbour with another verdict: a directory made during a copy is an arrival if its times were
// set as well, and local if not.
TEST(ChangeBatch, ChangesOnlyACopyMakesAreArrivalsAndEverythingElseIsCopied) {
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
      {"file attributes", false, {{"/d/a.conf", FsEvent::kChmod}}, Kind::kLocal},
      {"directory attributes", false, {{"/d/sub", FsEvent::kDirTimes}}, Kind::kLocal},
      {"directory made", false, {{"/d/sub", FsEvent::kCreate | FsEvent::kDir}}, Kind::kLocal},
      // rm deletes without setting its directory's times.
      {"deletion only", false,
       {{"/d/sub/f", FsEvent::kRemove}, {"/d/sub", FsEvent::kRemove | FsEvent::kDir}},
       Kind::kLocal},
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
      {"directory removed whole, then its parent's times", false,
       {{"/d/sub/deep/f", FsEvent::kRemove},
        {"/d/sub/deep", FsEvent::kRemove | FsEvent::kDir},
        {"/d/sub", FsEvent::kRemove | FsEvent::kDir},
        {"/d", FsEvent::kDirTimes}},
       Kind::kArrival},
      {"deletion beside another directory's times", false,
       {{"/d/a/f", FsEvent::kRemove}, {"/d/b", FsEvent::kDirTimes}},
       Kind::kLocal},
      {"directory made by a copy", false,
       {{"/d/.x.Qi94Hg", FsEvent::kCreate},
        {"/d/x", FsEvent::kCreate | FsEvent::kArrive},
        {"/d/n", FsEvent::kCreate | FsEvent::kDir},
        {"/d/n", FsEvent::kDirTimes},
        {"/d", FsEvent::kDirTimes}},
       Kind::kArrival},
      {"directory made here while a copy arrives", false,
       {{"/d/x", FsEvent::kCreate | FsEvent::kArrive}, {"/d/n", FsEvent::kCreate | FsEvent::kDir}},
       Kind::kLocal},
      {"file written here while a copy arrives", false,
       {{"/d/x", FsEvent::kCreate | FsEvent::kArrive}, {"/d/y", FsEvent::kWrite}},
       Kind::kLocal},
      {"attributes set here while a copy arrives", false,
       {{"/d/x", FsEvent::kCreate | FsEvent::kArrive}, {"/d/y", FsEvent::kChmod}},
       Kind::kLocal},
      {"ui scratch menu", true, {{"/t/menu.db~", FsEvent::kWrite}}, Kind::kNothing},
      {"ui database file", true, {{"/p/nedb/plugins.db", FsEvent::kWrite}}, Kind::kNothing},
      {"ui database file without ui rules", false, {{"/p/nedb/plugins.db", FsEvent::kWrite}}, Kind::kLocal},
      {"ui menu written", true, {{"/p/nedb/menu.db", FsEvent::kWrite}}, Kind::kLocal},
      {"ui menu created", true, {{"/p/nedb/menu.db", FsEvent::kCreate}}, Kind::kNothing},
      {"ui database attributes", true, {{"/p/nedb", FsEvent::kDirTimes}}, Kind::kNothing},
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
    // A cleared batch must be as good as new: any flag or path left behind would colour the
    // verdict on the next batch.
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
  // A removal does not take the path off the created list, and the second creation does not add it
  // again, so "/t/a.css" appears once and keeps its first place.
  batch.Add({"/t/a.css", FsEvent::kRemove}, t);
  batch.Add({"/t/a.css", FsEvent::kCreate}, t);
  // Listed although it is not marked as a directory: created() takes files and directories alike.
  batch.Add({"/t/sub", FsEvent::kCreate}, t);
  batch.Add({"/t/nedb/menu.db", FsEvent::kCreate}, t);
  // The temporary name sets created_any() but stays out of created(), because Add returns before
  // it reaches the lists.
  batch.Add({"/t/.b.css.Qi94Hg", FsEvent::kCreate}, t);
  EXPECT_TRUE(batch.created_any());
  EXPECT_THAT(batch.created(), ElementsAre("/t/a.css", "/t/sub"));
  EXPECT_THAT(batch.menus_created(), ElementsAre("/t/nedb/menu.db"));

  ChangeBatch written(true);
  written.Add({"/t/a.css", FsEvent::kWrite}, t);
  // A write alone creates nothing, so it gives no reason to watch the directory again.
  EXPECT_FALSE(written.created_any());
}

TEST(ChangeBatch, ActsOnceQuietButNoLaterThanTheLimitAfterTheFirstEvent) {
  const BatchTiming timing{100ms, 1000ms};
  // Starts away from the clock's zero, which is also the default of the batch's time points; a
  // first_ that was never set would then put the limit in the past and show up as a wait of zero.
  const auto t0 = std::chrono::steady_clock::time_point() + 5s;
  ChangeBatch batch(false);
  batch.Add({"/d/a", FsEvent::kWrite}, t0);
  EXPECT_EQ(batch.Remaining(t0, timing), 100ms);
  // Due at t0 + 100 ms, so 40 ms remain after 60.
  EXPECT_EQ(batch.Remaining(t0 + 60ms, timing), 40ms);
  // The due time itself already counts as time to act.
  EXPECT_EQ(batch.Remaining(t0 + 100ms, timing), 0ms);
  // Each event pushes the time out, up to the limit.
  for (auto at = t0; at <= t0 + 950ms; at += 50ms) batch.Add({"/d/a", FsEvent::kWrite}, at);
  // The last event, at 950 ms, would settle at 1050 ms, but the limit falls 1000 ms after the
  // first event, so only 50 ms are left.
  EXPECT_EQ(batch.Remaining(t0 + 950ms, timing), 50ms);
  EXPECT_EQ(batch.Remaining(t0 + 1000ms, timing), 0ms);
  batch.Clear();
  batch.Add({"/d/a", FsEvent::kWrite}, t0 + 2s);
  // The first event after Clear() starts a new limit. Measured from the old t0, the limit would
  // have passed a second ago and the wait would be zero.
  EXPECT_EQ(batch.Remaining(t0 + 2s, timing), 100ms);
}

// Each tool run for real into a watched tree, and the batch the real
// watcher's events make of it. rsync stands for the peer's copy: the same
// options as the daemon's, from a directory standing for the peer's tree.
TEST(ChangeBatch, RealToolsAreToldFromACopyArrivingFromThePeer) {
  // The trailing slashes make rsync match the contents of the two directories rather than put peer
  // inside ui.
  const std::string copy = "rsync --delete -rtogz peer/ ui/";
  // The touch comes after the writes, since creating new.js changes the time of peer/sub. The
  // 2020-02-02 stamps differ from the 2020-01-01 ones in ui, so rsync has both files and directory
  // times to bring over. The string ends in "&&" because the setup appends a closing "true".
  const std::string peer_adds = "echo new > peer/sub/new.js && echo changed > peer/keep.css && "
                                "touch -d 2020-02-02 peer/sub/new.js peer/keep.css peer/sub peer && ";
  // Leaves rsync no file to send, so no temporary name appears; only the time set on ui after the
  // deletion tells the copy.
  const std::string peer_deletes = "rm -r peer/sub && touch -d 2020-02-02 peer && ";
  struct Case {
    const char* what;
    std::string prepare;  // run before the watch
    std::string change;   // run while watched
    Kind want;
  } cases[] = {
      {"plugin unpacked with tar", "", "tar -C ui -xf plugin.tar", Kind::kLocal},
      {"plugin unpacked with unzip", "", "unzip -qo plugin.zip -d ui", Kind::kLocal},
      {"plugin copied with cp -a", "", "cp -a plugin/. ui/", Kind::kLocal},
      {"owner changed with chown -R", "", "chown -R 65534:65534 ui", Kind::kLocal},
      {"subdirectory removed with rm -r", "", "rm -r ui/sub", Kind::kLocal},
      {"copy from the peer", peer_adds, copy, Kind::kArrival},
      {"copy from the peer that only deletes", peer_deletes, copy, Kind::kArrival},
      {"copy from the peer and a plugin unpacked here", peer_adds, copy + " && tar -C ui -xf plugin.tar",
       Kind::kLocal},
      {"deleting copy from the peer and a plugin unpacked here", peer_deletes,
       copy + " && unzip -qo plugin.zip -d ui", Kind::kLocal},
      {"copy from the peer and an owner changed here", peer_adds,
       copy + " && chown 65534 ui/sub/old.js", Kind::kLocal},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    // Stamps everything with one old time before cp -a clones ui into peer, so the trees start out
    // equal and rsync later acts only on what `prepare` changed. The final "true" completes the
    // command when `prepare` is empty or ends in "&&".
    const std::string setup =
        "cd " + dir.path() + " && mkdir -p ui/sub plugin/img && echo keep > ui/keep.css && "
        "echo old > ui/sub/old.js && echo plugin > plugin/index.json && echo logo > plugin/img/logo.svg && "
        "touch -d 2020-01-01 ui/keep.css ui/sub/old.js ui/sub ui plugin/img/logo.svg plugin/index.json "
        "plugin/img plugin && cp -a ui peer && tar -C plugin -cf plugin.tar . && "
        "(cd plugin && zip -qr ../plugin.zip .) && " + c.prepare + "true";
    ASSERT_EQ(std::system(setup.c_str()), 0) << c.what << ": " << setup;
    auto watcher = RecursiveWatcher::Create();
    ASSERT_TRUE(watcher);
    // Watched only after the setup, so that building the trees leaves no events in the batch, and
    // before the change, so that none of its events is missed.
    ASSERT_TRUE((*watcher)->AddRecursive(dir.Join("ui")));

    const std::string change = "cd " + dir.path() + " && " + c.change;
    ASSERT_EQ(std::system(change.c_str()), 0) << c.what << ": " << change;
    // With UI rules on, plain plugin files must still count as local changes.
    ChangeBatch batch(true);
    std::string seen;
    for (;;) {
      Result<std::optional<FsEvent>> next = (*watcher)->Next(300ms);
      ASSERT_TRUE(next) << c.what << ": " << next.error().message();
      // No event for 300 ms is taken as the end of the change; the wait has to outlast any pause
      // in the delivery of events.
      if (!*next) break;
      batch.Add(**next, std::chrono::steady_clock::now());
      // Collected for the failure message only, with the operations as a raw number.
      seen += "\n  " + (*next)->path + " " + std::to_string((*next)->ops);
    }
    EXPECT_EQ(batch.kind(), c.want) << c.what << ", events:" << seen;
  }
}

}  // namespace
}  // namespace nvx::hamon
