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

bool ChangeBatch::Ignored(const std::string& path) const {
  if (!ui_rules_) return false;
  if (Contains(path, "menu.db~")) return true;
  return Contains(path, "nedb") && !EndsWith(path, "menu.db");
}

void ChangeBatch::Add(const FsEvent& event, std::chrono::steady_clock::time_point now) {
  if (events_++ == 0) first_ = now;
  last_ = now;
  if (event.Has(FsEvent::kCreate)) created_any_ = true;
  // Whatever file a copy from the peer touches, the copy is under way:
  // its temporary files, their moves into place and the directory times
  // it sets afterwards tell it.
  if (IsRsyncTempFile(event.path) || event.Has(FsEvent::kArrive) || event.Has(FsEvent::kDirTimes)) {
    arrival_ = true;
  }
  if (IsRsyncTempFile(event.path) || Ignored(event.path)) return;
  if (event.Has(FsEvent::kWrite) || event.Has(FsEvent::kRemove) || event.Has(FsEvent::kRename)) {
    copy_ = true;
  }
  if (event.Has(FsEvent::kCreate)) {
    if (ui_rules_ && EndsWith(event.path, "menu.db")) {
      AddOnce(menus_created_, event.path);
    } else {
      AddOnce(created_, event.path);
      copy_ = true;
    }
  }
}

std::chrono::milliseconds ChangeBatch::Remaining(std::chrono::steady_clock::time_point now,
                                                 const BatchTiming& timing) const {
  auto due = std::min(last_ + timing.settle, first_ + timing.limit);
  if (empty() || due <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

ChangeBatch::Kind ChangeBatch::kind() const {
  if (arrival_) return Kind::kArrival;
  return copy_ ? Kind::kLocal : Kind::kNothing;
}

void ChangeBatch::Clear() { *this = ChangeBatch(ui_rules_); }

}  // namespace nvx::hamon
