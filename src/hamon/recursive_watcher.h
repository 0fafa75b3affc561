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
    kChmod = 16,
  };
  // The changed file or directory.
  std::string path;
  // A combination of Op values.
  uint32_t ops = 0;

  bool Has(Op op) const { return (ops & op) != 0; }
};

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
  Status AddTree(const std::string& root);
  Status ReadEvents();

  mutable std::mutex mu_;
  int fd_;
  std::map<int, std::string> dirs_;
  std::set<std::string> roots_;
  std::deque<FsEvent> pending_;
};

}  // namespace nvx::hamon
