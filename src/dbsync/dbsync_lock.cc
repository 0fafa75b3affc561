/*
 * Takes an exclusive flock on a file without waiting, records the holder in it, and returns an
 * object that owns the descriptor. Moves hand the descriptor on and leave -1 behind, so a single
 * object unlocks and closes it. The file is changed only after the lock is won.
 */
#include "dbsync/dbsync_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/paths.h"
#include "base/system.h"

namespace nvx {

DbsyncLock::DbsyncLock(int fd) : fd_(fd) {}

DbsyncLock::DbsyncLock(DbsyncLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DbsyncLock& DbsyncLock::operator=(DbsyncLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DbsyncLock::~DbsyncLock() { Release(); }

void DbsyncLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<DbsyncLock> acquireDbsyncLockAt(const std::string& path, const std::string& owner) {
  // No O_TRUNC here: a refused attempt would otherwise wipe the holder's lines.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("open lock file: open {}: {}", path, std::strerror(errno));
  // From here on the lock object closes the descriptor on every way out.
  DbsyncLock lock(fd);
  int rc;
  // A signal may interrupt the call, so EINTR means try again, not that the lock is taken.
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    lock.Release();
    return Fail(Error("dbsync lock held by another process", kDbsyncLockHeldKind));
  }

  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      sys().clock->Now().time_since_epoch());
  const std::string text = fmt::format("{}\n{}\n{}", ::getpid(), owner, now.count());
  // Shorter new lines would otherwise leave the tail of an earlier holder's text.
  if (::ftruncate(fd, 0) != 0) return Failf("truncate lock metadata: {}", std::strerror(errno));
  if (::lseek(fd, 0, SEEK_SET) != 0) return Failf("seek lock metadata: {}", std::strerror(errno));
  ssize_t n = ::write(fd, text.data(), text.size());
  if (n < 0 || static_cast<size_t>(n) != text.size()) {
    // A short write sets no errno, so the cause then reads "<nil>".
    std::string cause = n < 0 ? std::strerror(errno) : "<nil>";
    return Failf("write lock metadata: wrote {} of {} bytes: {}", n < 0 ? 0 : n, text.size(),
                 cause);
  }
  return lock;
}

Result<DbsyncLock> acquireDbsyncLock(const std::string& owner) {
  return acquireDbsyncLockAt(paths::kDbsyncLock, owner);
}

}  // namespace nvx
