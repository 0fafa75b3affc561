// The changes of one watched directory, gathered until the directory has
// been quiet for a while, and what they call for as a whole: a copy to the
// peer of a change made on this node, or only the local follow-up of a copy
// that arrived from the peer (which must never be copied back: the peer's
// tree would come back over changes made there meanwhile, and a copy still
// arriving would go back half-done).
#pragma once

#include <chrono>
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
    kLocal,    // changed here: copy it to the peer
    kArrival,  // changed by a copy from the peer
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

  bool ui_rules_;
  int events_ = 0;
  std::chrono::steady_clock::time_point first_, last_;
  bool arrival_ = false;
  bool copy_ = false;
  bool created_any_ = false;
  std::vector<std::string> created_;
  std::vector<std::string> menus_created_;
};

}  // namespace nvx::hamon
