// A recursive file-system change watcher over inotify(7): a directory is
// watched with all its subdirectories, and subdirectories that appear later
// are added as they are created.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"

namespace nvx::hamon {

struct FsEvent {
  enum Op : uint32_t {
    kCreate = 1,  // created, or moved in
    kWrite = 2,   // a file opened for writing was closed
    kRemove = 4,
    kRename = 8,  // moved away
    kChmod = 16,  // a file's mode, owner or times set
    // Moved in from an rsync temporary name (with kCreate): a file that a
    // copy from the peer has finished receiving.
    kArrive = 32,
    // A directory's mode, owner or times set: rsync -t does it after it
    // changed a directory (even by a deletion only), and so do tar, unzip,
    // cp -a and chown -R.
    kDirTimes = 64,
    // With kCreate, kRemove or kRename: the path is a directory.
    kDir = 128,
  };
  // The changed file or directory.
  std::string path;
  // A combination of Op values.
  uint32_t ops = 0;

  bool Has(Op op) const { return (ops & op) != 0; }
};

// Whether `path` names a file that rsync is still receiving: ".NAME.XXXXXX"
// beside the final name, renamed into place once complete. Such files exist
// only while a copy from the peer is under way.
bool IsRsyncTempFile(const std::string& path);

class RecursiveWatcher {
 public:
  static Result<std::unique_ptr<RecursiveWatcher>> Create();
  ~RecursiveWatcher();
  RecursiveWatcher(const RecursiveWatcher&) = delete;
  RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

  // Watches the directory and every directory below it. Adding a directory
  // again is harmless and picks up subdirectories that were missed.
  Status AddRecursive(const std::string& dir);

  // The next event, waiting up to `timeout`; nothing when none came. An
  // error for a watcher failure (a lost event queue, a failed read); the
  // watcher stays usable after it unless it is closed.
  Result<std::optional<FsEvent>> Next(std::chrono::milliseconds timeout);

  void Close();
  bool closed() const;

  // How many directories are watched now.
  size_t watch_count() const;

 private:
  explicit RecursiveWatcher(int fd) : fd_(fd) {}
  Status AddOne(const std::string& dir);
  // With `report_temp_files`, an rsync temporary file found in the tree is
  // reported as created.
  Status AddTree(const std::string& root, bool report_temp_files);
  Status ReadEvents();

  mutable std::mutex mu_;
  int fd_;
  std::map<int, std::string> dirs_;
  std::set<std::string> roots_;
  std::deque<FsEvent> pending_;
  // Cookies of the latest moves away from an rsync temporary name, whose
  // move into place is an arrival. A few suffice: the two halves of a
  // rename come together; a move out of the tree leaves its cookie here
  // until newer ones push it out.
  std::deque<uint32_t> temp_moves_;
};

}  // namespace nvx::hamon
