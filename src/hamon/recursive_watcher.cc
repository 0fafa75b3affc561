/*
 * Keeps one inotify watch for each directory and turns the kernel's records into events with full
 * paths, queued in pending_. Next hands out one queued event per call; when the queue is empty it
 * polls the descriptor and lets ReadEvents refill it, which also watches directories that have
 * just appeared. mu_ guards the shared state, and AddOne, AddTree and ReadEvents rely on their
 * caller holding it. The poll itself runs without the lock, so other methods are not held up by a
 * waiting Next.
 */
#include "hamon/recursive_watcher.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace nvx::hamon {
namespace {

// IN_ONLYDIR makes adding a watch fail if the path is no longer a directory. IN_MODIFY is left
// out, so a file being written is told once it is closed and not at each write.
constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF |
                           IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB |
                           IN_ONLYDIR;

constexpr size_t kTempMovesKept = 64;

Error Errno(const std::string& what) { return Error(what + ": " + strerror(errno)); }

uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= FsEvent::kCreate;
  if (mask & IN_CLOSE_WRITE) ops |= FsEvent::kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= FsEvent::kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= FsEvent::kRename;
  // Tested before IN_ATTRIB is looked at: a created directory gives kCreate with kDir (129), but
  // an attribute change on a directory gives kDirTimes (64) alone.
  if (ops != 0 && (mask & IN_ISDIR)) ops |= FsEvent::kDir;
  if (mask & IN_ATTRIB) ops |= (mask & IN_ISDIR) ? FsEvent::kDirTimes : FsEvent::kChmod;
  return ops;
}

}  // namespace

bool IsRsyncTempFile(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string_view base = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  // Nine is the shortest match: a dot, one character of the name, a dot and six more characters,
  // as in ".a.Xy12Z9". The size test also keeps the index of the second dot within the text.
  if (base.size() < 9 || base[0] != '.' || base[base.size() - 7] != '.') return false;
  for (char c : base.substr(base.size() - 6)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<std::unique_ptr<RecursiveWatcher>> RecursiveWatcher::Create() {
  // Non-blocking, so that a read with nothing to fetch returns EAGAIN and does not stall while mu_
  // is held.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Errno("inotify_init1"));
  return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(fd));
}

RecursiveWatcher::~RecursiveWatcher() { Close(); }

// May be called repeatedly; the destructor calls it too. Events already queued stay, and Next
// hands them out before it reports the closed watcher.
void RecursiveWatcher::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  dirs_.clear();
  temp_moves_.clear();
}

bool RecursiveWatcher::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ < 0;
}

size_t RecursiveWatcher::watch_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dirs_.size();
}

Status RecursiveWatcher::AddOne(const std::string& dir) {
  // Called with mu_ held.
  if (fd_ < 0) return Failf("watcher closed");
  int wd = inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) return Fail(Errno(dir));
  // inotify returns the same descriptor for a directory it already watches, so adding it again
  // only overwrites its path. That is how a directory renamed inside the tree gets its new path.
  dirs_[wd] = dir;
  return Ok();
}

Status RecursiveWatcher::AddRecursive(const std::string& dir) {
  // "/data//" becomes "/data", while "/" stays. ReadEvents compares event paths with roots_ as
  // text, so both must have the same form.
  std::string root = dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard<std::mutex> lock(mu_);
  Status added = AddTree(root, false);
  if (added) roots_.insert(root);
  return added;
}

Status RecursiveWatcher::AddTree(const std::string& root, bool report_temp_files) {
  // Called with mu_ held.
  std::vector<std::string> todo{root};
  while (!todo.empty()) {
    std::string current = std::move(todo.back());
    todo.pop_back();
    // The watch is set before the directory is read. In the other order, a subdirectory made
    // between the two steps would be neither listed nor reported.
    Status added = AddOne(current);
    // A subdirectory that vanished meanwhile is no failure; the root is.
    if (!added) {
      if (current == root) return added;
      continue;
    }
    DIR* d = opendir(current.c_str());
    // The directory itself stays watched even if it cannot be listed; only the walk below it ends
    // here.
    if (d == nullptr) continue;
    while (dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string path = current == "/" ? "/" + name : current + "/" + name;
      struct stat st;
      // lstat does not follow symbolic links, so a link to a directory is not entered and a link
      // back up the tree cannot make the walk endless.
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        todo.push_back(path);
      } else if (report_temp_files && IsRsyncTempFile(path)) {
        pending_.push_back(FsEvent{path, FsEvent::kCreate});
      }
    }
    closedir(d);
  }
  return Ok();
}

Status RecursiveWatcher::ReadEvents() {
  // Called with mu_ held and data ready.
  alignas(inotify_event) char buf[16384];
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return Ok();
    return Fail(Errno("read inotify events"));
  }
  std::vector<std::string> new_dirs;
  bool overflow = false;
  for (char* p = buf; p < buf + n;) {
    auto* ev = reinterpret_cast<inotify_event*>(p);
    p += sizeof(inotify_event) + ev->len;
    // The overflow record carries no valid watch descriptor, so it is handled before the lookup.
    // The other records of the batch are still queued; the error is returned after them.
    if (ev->mask & IN_Q_OVERFLOW) {
      overflow = true;
      continue;
    }
    auto it = dirs_.find(ev->wd);
    if (it == dirs_.end()) continue;
    std::string path = it->second;
    if (ev->len > 0 && ev->name[0] != '\0') path += "/" + std::string(ev->name);
    // The kernel has already dropped this watch, because the directory was deleted or its file
    // system unmounted, so only the map entry is left to remove.
    if (ev->mask & IN_IGNORED) {
      dirs_.erase(it);
      continue;
    }
    // Collected here and walked after the loop, so the temporary files that AddTree reports are
    // queued behind the events of this batch.
    if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) new_dirs.push_back(path);
    // What happens to a subdirectory itself (deleted, moved, attributes
    // set) is reported by its parent too; only a watched root reports it
    // itself.
    bool self = ev->len == 0 || ev->name[0] == '\0';
    if (self && roots_.count(path) == 0) continue;
    uint32_t ops = OpsOf(ev->mask);
    // The two halves of a rename share a cookie. When ".db.sql.a1B2c3" becomes "db.sql", the first
    // half stores the cookie and the second finds it, giving kCreate with kArrive (33).
    if ((ev->mask & IN_MOVED_FROM) && IsRsyncTempFile(path)) {
      temp_moves_.push_back(ev->cookie);
      if (temp_moves_.size() > kTempMovesKept) temp_moves_.pop_front();
    }
    if (ev->mask & IN_MOVED_TO) {
      auto move = std::find(temp_moves_.begin(), temp_moves_.end(), ev->cookie);
      if (move != temp_moves_.end()) {
        temp_moves_.erase(move);
        ops |= FsEvent::kArrive;
      }
    }
    if (ops != 0) pending_.push_back(FsEvent{path, ops});
  }
  // New directories are watched at once so that what is made inside them
  // next is seen too. What was made in them before that is not seen; of it
  // the files that rsync is still receiving are reported, so that a copy
  // from the peer into a new directory is told as such.
  for (const std::string& dir : new_dirs) (void)AddTree(dir, true);
  if (overflow) return Failf("inotify event queue overflow");
  return Ok();
}

Result<std::optional<FsEvent>> RecursiveWatcher::Next(std::chrono::milliseconds timeout) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pending_.empty()) {
      FsEvent ev = std::move(pending_.front());
      pending_.pop_front();
      return std::optional<FsEvent>(std::move(ev));
    }
    fd = fd_;
  }
  if (fd < 0) return Failf("watcher closed");
  pollfd pfd{fd, POLLIN, 0};
  int ready = poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    // An interrupted wait looks like an expired one, so callers can get an empty result before
    // `timeout` has passed.
    if (errno == EINTR) return std::optional<FsEvent>();
    return Fail(Errno("poll inotify"));
  }
  if (ready == 0) return std::optional<FsEvent>();
  std::lock_guard<std::mutex> lock(mu_);
  // Checked again because Close may have run while the lock was not held.
  if (fd_ < 0) return Failf("watcher closed");
  Status read = ReadEvents();
  if (!read) return Fail(read.error());
  // The records read may all have been dropped, for example those a subdirectory sends about
  // itself, so readable data does not always yield an event.
  if (pending_.empty()) return std::optional<FsEvent>();
  FsEvent ev = std::move(pending_.front());
  pending_.pop_front();
  return std::optional<FsEvent>(std::move(ev));
}

}  // namespace nvx::hamon
