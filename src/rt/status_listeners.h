// Parties that want every HA status this process reads (the monitor
// daemon's metrics exporter). Each has a small queue; a status is offered
// without waiting, and a full queue misses it, so a slow listener never
// holds up the checks that read the status.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/ha_status.h"

namespace nvx {

class StatusQueue {
 public:
  explicit StatusQueue(size_t capacity) : capacity_(capacity) {}

  // Adds the status unless the queue is full; never waits.
  bool TryOffer(const HaStatus& status);
  // The oldest status, or nothing when empty; never waits.
  std::optional<HaStatus> TryTake();
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<HaStatus> items_;
};

// Registers a listener; every status parsed from now on is offered to it.
void AddStatusListener(std::shared_ptr<StatusQueue> listener);
// Unregisters it (for tests and orderly shutdown).
void RemoveStatusListener(const std::shared_ptr<StatusQueue>& listener);
// Offers the status to every listener, without waiting.
void OfferToStatusListeners(const HaStatus& status);

}  // namespace nvx
