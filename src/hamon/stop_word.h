// The daemon's stop word: empty while it runs, set once to the name of the
// signal that ends it. Every task's loop looks at it, and every sleep of a
// task wakes early when it is set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace nvx::hamon {

class StopWord {
 public:
  // Only the first call counts.
  void Set(const std::string& name);
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  // The signal's name; empty while running.
  std::string Name() const;

  // Sleeps through the clock seam for `d`, in short steps so that a set
  // stop word ends the sleep early. True when the stop word is set.
  bool Sleep(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  std::string name_;
  std::atomic<bool> set_{false};
};

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// it starts afterwards: call it before any other thread exists.
void BlockStopSignals();
// Starts the signal watcher: a detached task that waits for SIGINT or
// SIGTERM, sets the stop word to "interrupt" or "terminated", and ends.
void StartSignalWatcher(StopWord& stop);

}  // namespace nvx::hamon
