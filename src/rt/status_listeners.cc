/*
 * Hands each status to bounded queues that their owners drain at their own pace. One mutex guards
 * the process-wide list and each queue has its own; the two are not held together, because offers
 * are made from a copy of the list.
 */
#include "rt/status_listeners.h"

#include <algorithm>
#include <vector>

namespace nvx {
namespace {

std::mutex listeners_mu;

// Allocated once and not destroyed, so the list stays usable while other static objects are torn
// down at exit. Callers hold listeners_mu for as long as they use the reference.
std::vector<std::shared_ptr<StatusQueue>>& Listeners() {
  static auto* listeners = new std::vector<std::shared_ptr<StatusQueue>>();
  return *listeners;
}

}  // namespace

bool StatusQueue::TryOffer(const HaStatus& status) {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.size() >= capacity_) return false;
  items_.push_back(status);
  return true;
}

std::optional<HaStatus> StatusQueue::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return std::nullopt;
  HaStatus front = std::move(items_.front());
  items_.pop_front();
  return front;
}

size_t StatusQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

void AddStatusListener(std::shared_ptr<StatusQueue> listener) {
  std::lock_guard<std::mutex> lock(listeners_mu);
  Listeners().push_back(std::move(listener));
}

void RemoveStatusListener(const std::shared_ptr<StatusQueue>& listener) {
  std::lock_guard<std::mutex> lock(listeners_mu);
  auto& all = Listeners();
  // Drops every registration of this queue, should it have been added twice; an unknown one is
  // ignored.
  all.erase(std::remove(all.begin(), all.end(), listener), all.end());
}

void OfferToStatusListeners(const HaStatus& status) {
  std::vector<std::shared_ptr<StatusQueue>> copy;
  {
    std::lock_guard<std::mutex> lock(listeners_mu);
    // The copied shared_ptrs keep the queues alive after the lock is released. A queue removed in
    // the meantime can therefore still receive this one status.
    copy = Listeners();
  }
  for (const auto& listener : copy) listener->TryOffer(status);
}

}  // namespace nvx
