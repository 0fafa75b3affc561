// The changes of one watched directory, gathered until the directory has
// been quiet for a while, and what they call for as a whole: a copy to the
// peer of a change made on this node, or only the local follow-up of a copy
// that arrived from the peer (which must never be copied back: the peer's
// tree would come back over changes made there meanwhile, and a copy still
// arriving would go back half-done).
//
// A copy from the peer is told by what only rsync's receiver does: it
// writes each file under a temporary name ".NAME.XXXXXX" beside its place
// and moves it into place, and after deleting in a directory it sets the
// directory's times. tar, unzip and cp -a write files under their own
// names, chown -R and chmod set attributes, rm deletes without touching
// the directory: all of them are changes made here. Attribute changes and
// new directories alone are made by both kinds; they are copied unless a
// copy from the peer explains them, since a copy that finds the peer's tree
// equal changes nothing there.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "hamon/recursive_watcher.h"

namespace nvx::hamon {

// How long a batch waits: until no event came for `settle`, but no longer
// than `limit` after its first event, so that a stream of changes cannot
// hold a copy back for ever.
struct BatchTiming {
  std::chrono::milliseconds settle{1000};
  std::chrono::milliseconds limit{10000};
};

class ChangeBatch {
 public:
  enum class Kind {
    kNothing,  // no change that counts
    kLocal,    // changed here (perhaps besides a copy from the peer): copy
               // it to the peer; the copy's follow-up covers the arrival's
    kArrival,  // changed by a copy from the peer only
  };

  // With `ui_rules` the UI's scratch copy of its menu ("menu.db~") and its
  // embedded database files (below "nedb", but for "menu.db") are no
  // changes, and a created "menu.db" is rebuilt by the UI's reload, so it
  // asks for no copy.
  explicit ChangeBatch(bool ui_rules) : ui_rules_(ui_rules) {}

  void Add(const FsEvent& event, std::chrono::steady_clock::time_point now);
  bool empty() const { return events_ == 0; }
  // How long to wait for more events before acting on the batch; zero
  // when it is time.
  std::chrono::milliseconds Remaining(std::chrono::steady_clock::time_point now,
                                      const BatchTiming& timing) const;

  Kind kind() const;
  // Something was created or moved in: the directory is watched again.
  bool created_any() const { return created_any_; }
  // The created paths that ask for a copy, each once, in order.
  const std::vector<std::string>& created() const { return created_; }
  // The created "menu.db" files (UI rules only).
  const std::vector<std::string>& menus_created() const { return menus_created_; }

  void Clear();

 private:
  bool Ignored(const std::string& path) const;
  // Whether rsync's setting of directory times accounts for the removal of
  // `path`: its directory's times were set, or its directory was removed
  // too and is accounted for.
  bool RemovalByCopy(const std::string& path) const;

  bool ui_rules_;
  int events_ = 0;
  std::chrono::steady_clock::time_point first_, last_;
  // An rsync temporary file, or a move into place from one, was seen.
  bool rsync_temp_ = false;
  // A change that no copy from the peer makes: a file written or created
  // under its own name, a name moved, a file's attributes set.
  bool local_ = false;
  // Changes that a copy from the peer makes too, kept until the batch is
  // judged as a whole. The removed paths and the directories whose times
  // were set include ignored files: they still tell a copy.
  std::set<std::string> removed_all_;
  std::set<std::string> dir_times_all_;
  std::vector<std::string> removed_;    // that count as changes
  std::vector<std::string> dirs_made_;  // made under their own names
  bool dir_times_ = false;              // on a directory that counts
  bool created_any_ = false;
  std::vector<std::string> created_;
  std::vector<std::string> menus_created_;
};

}  // namespace nvx::hamon
