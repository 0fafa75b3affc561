// The dbsync lock of this node: an advisory, exclusive whole-file lock
// (flock) on paths::kDbsyncLock that says a database resynchronisation is
// under way here. The auto-dbsync pipeline holds it for its whole run; the
// service check leaves replication alone while anybody holds it. The kernel
// drops the lock when the holder's descriptor is closed or the holder dies,
// so a file left behind by a dead run is no obstacle.
//
// The file keeps the owner lines of the last holder, for operators only:
// the holder's process ID, the owner tag and the time the lock was taken in
// Unix seconds, "%d\n%s\n%d" (no line end after the last).
#pragma once

#include <string>

#include "base/error.h"

namespace nvx {

// The error kind of a lock that somebody else holds.
inline constexpr char kDbsyncLockHeldKind[] = "dbsync-lock-held";

class DbsyncLock {
 public:
  DbsyncLock() = default;
  // Takes over an open descriptor of the lock file that holds the lock.
  explicit DbsyncLock(int fd);
  DbsyncLock(DbsyncLock&& other) noexcept;
  DbsyncLock& operator=(DbsyncLock&& other) noexcept;
  DbsyncLock(const DbsyncLock&) = delete;
  DbsyncLock& operator=(const DbsyncLock&) = delete;
  ~DbsyncLock();

  // Unlocks and closes. The file and its owner lines stay. Does nothing for
  // an empty or already released lock.
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes the lock at `path` (created with mode 0644 when missing) without
// waiting and writes the owner lines. Fails with "open lock file: CAUSE",
// "dbsync lock held by another process" (kind kDbsyncLockHeldKind) when
// anybody else holds it, or with the step that could not write the owner
// lines; a failure leaves nothing open.
Result<DbsyncLock> acquireDbsyncLockAt(const std::string& path, const std::string& owner);

// The same at paths::kDbsyncLock.
Result<DbsyncLock> acquireDbsyncLock(const std::string& owner);

}  // namespace nvx
