/*
 * Sorts file events into signs of a copy from the peer and signs of a change made here, then
 * judges them together. Add() settles at once what a single event proves and stores what depends
 * on its neighbours, such as removals and new directories. kind() weighs those only when asked,
 * since the directory times that explain a removal come after it.
 */
#include "hamon/change_batch.h"

#include <algorithm>
#include <string_view>

namespace nvx::hamon {
namespace {

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void AddOnce(std::vector<std::string>& paths, const std::string& path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

}  // namespace

// Matches by substring, so the "nedb" directory itself is ignored along with its files:
// "/p/nedb/plugins.db" is ignored, "/p/nedb/menu.db" is not.
bool ChangeBatch::Ignored(const std::string& path) const {
  if (!ui_rules_) return false;
  if (Contains(path, "menu.db~")) return true;
  return Contains(path, "nedb") && !EndsWith(path, "menu.db");
}

void ChangeBatch::Add(const FsEvent& event, std::chrono::steady_clock::time_point now) {
  // Ignored and temporary files count here too, so they also push the settle time out.
  if (events_++ == 0) first_ = now;
  last_ = now;
  const std::string& path = event.path;
  if (event.Has(FsEvent::kCreate)) created_any_ = true;
  bool temp = IsRsyncTempFile(path);
  if (temp || event.Has(FsEvent::kArrive)) rsync_temp_ = true;
  // Must come before the local_ checks: the writes and the rename of a temporary file would
  // otherwise pass for local changes.
  if (temp) return;
  if (event.Has(FsEvent::kRemove)) removed_all_.insert(path);
  if (event.Has(FsEvent::kDirTimes)) dir_times_all_.insert(path);
  if (Ignored(path)) return;

  bool dir = event.Has(FsEvent::kDir);
  if (event.Has(FsEvent::kWrite) || event.Has(FsEvent::kRename) || event.Has(FsEvent::kChmod)) {
    local_ = true;
  }
  if (event.Has(FsEvent::kRemove)) AddOnce(removed_, path);
  if (event.Has(FsEvent::kDirTimes)) dir_times_ = true;
  // A file moved into place by a copy from the peer is no creation here.
  if (event.Has(FsEvent::kCreate) && !event.Has(FsEvent::kArrive)) {
    if (ui_rules_ && EndsWith(path, "menu.db")) {
      AddOnce(menus_created_, path);
    } else {
      AddOnce(created_, path);
      if (dir) {
        AddOnce(dirs_made_, path);
      } else {
        local_ = true;
      }
    }
  }
}

bool ChangeBatch::RemovalByCopy(const std::string& path) const {
  std::string current = path;
  for (;;) {
    size_t slash = current.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    // Climbs one level per turn. With f, deep and sub removed from /d/sub/deep/f and times set on
    // /d, it passes /d/sub/deep and /d/sub and succeeds at /d.
    current.resize(slash);
    if (dir_times_all_.count(current) != 0) return true;
    if (removed_all_.count(current) == 0) return false;
  }
}

std::chrono::milliseconds ChangeBatch::Remaining(std::chrono::steady_clock::time_point now,
                                                 const BatchTiming& timing) const {
  auto due = std::min(last_ + timing.settle, first_ + timing.limit);
  if (empty() || due <= now) return std::chrono::milliseconds(0);
  // Rounds up, as a wait cut to whole milliseconds would end before the batch is due.
  return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

ChangeBatch::Kind ChangeBatch::kind() const {
  bool arrival = rsync_temp_;
  bool local = local_;
  for (const std::string& path : removed_) {
    if (RemovalByCopy(path)) {
      arrival = true;
    } else {
      local = true;
    }
  }
  // rsync sets the times of a directory it made; so do tar and cp -a.
  // Without a copy under way, such a directory was made here.
  for (const std::string& dir : dirs_made_) {
    // Needs the final `arrival`, so it must follow the loop over the removals.
    if (!arrival || dir_times_all_.count(dir) == 0) local = true;
  }
  if (dir_times_ && !arrival) local = true;
  if (local) return Kind::kLocal;
  return arrival ? Kind::kArrival : Kind::kNothing;
}

void ChangeBatch::Clear() { *this = ChangeBatch(ui_rules_); }

}  // namespace nvx::hamon
