// db-sync's locks: the dbsync lock of this node and the peer's.
#include "base/paths.h"
#include "dbsync/dbsync_lock.h"
#include "dbsync/remote_dbsync_lock.h"
#include "pavra2/db_sync.h"

namespace nvx::pavra2 {

// The lock is moved into a shared pointer because the release function must be copyable. Calling
// that function releases the lock.
Result<LockRelease> TakeLocalDbsyncLock(const std::string& owner) {
  Result<DbsyncLock> lock = acquireDbsyncLockAt(paths::kDbsyncLock, owner);
  if (!lock) return Fail(lock.error());
  auto held = std::make_shared<DbsyncLock>(std::move(*lock));
  return LockRelease([held] { held->Release(); });
}

// Works like the local one, over the given client. The caller keeps its own pointer to that client
// and closes it after the release.
Result<LockRelease> TakePeerDbsyncLock(SshClientPtr client, const std::string& owner) {
  Result<std::unique_ptr<RemoteDbsyncLock>> lock = createRemoteLock(std::move(client), owner);
  if (!lock) return Fail(lock.error());
  std::shared_ptr<RemoteDbsyncLock> held = std::move(*lock);
  return LockRelease([held] { held->Release(); });
}

}  // namespace nvx::pavra2
