/*
 * Keeps a queue of actions, at most one per kind, and one task that empties it. Request adds to
 * the queue and starts a task if none is running; the task takes actions from the front until none
 * is left.
 */
#include "hamon/serial_copies.h"

#include <algorithm>

namespace nvx::hamon {

void SerialCopies::Request(const std::function<void(std::function<void()>)>& start_task,
                           std::function<void()> action, int kind) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    auto& waiting = state_->waiting;
    auto same = std::find_if(waiting.begin(), waiting.end(),
                             [kind](const auto& w) { return w.first == kind; });
    if (same != waiting.end()) {
      // The new action takes the old one's place in the queue.
      same->second = std::move(action);
    } else {
      waiting.emplace_back(kind, std::move(action));
    }
    if (state_->running) return;
    state_->running = true;
  }
  // The task shares ownership of the state, so it may outlive the SerialCopies object.
  start_task([state = state_] {
    for (;;) {
      std::function<void()> run;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        if (state->waiting.empty()) {
          // Cleared under the lock that found the queue empty, so a later Request starts a new
          // task and no action is stranded.
          state->running = false;
          return;
        }
        run = std::move(state->waiting.front().second);
        state->waiting.erase(state->waiting.begin());
      }
      // Run without the lock, since an action may itself call Request.
      run();
    }
  });
}

}  // namespace nvx::hamon
