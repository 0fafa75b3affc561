/*
 * Keeps the stop word and turns SIGINT or SIGTERM into it. The signals are first blocked, then a
 * detached thread collects one with sigwait and calls Set, which sleeping tasks notice between
 * their short steps.
 */
#include "hamon/stop_word.h"

#include <signal.h>

#include <algorithm>
#include <thread>

#include "base/system.h"

namespace nvx::hamon {
namespace {

// How late a sleeping task notices the stop word at most.
constexpr std::chrono::nanoseconds kSleepStep = std::chrono::milliseconds(250);

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void StopWord::Set(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (set_.load(std::memory_order_relaxed)) return;
  // The name is stored before the flag is released, so a task that sees the flag also finds the
  // name.
  name_ = name;
  set_.store(true, std::memory_order_release);
}

std::string StopWord::Name() const {
  std::lock_guard<std::mutex> lock(mu_);
  return name_;
}

bool StopWord::Sleep(std::chrono::nanoseconds d) const {
  while (d.count() > 0) {
    if (IsSet()) return true;
    // Five seconds become 20 steps of 250 ms; the last step is cut to what is left.
    std::chrono::nanoseconds step = std::min(d, kSleepStep);
    sys().clock->Sleep(step);
    d -= step;
  }
  return IsSet();
}

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalWatcher(StopWord& stop) {
  std::thread([&stop] {
    sigset_t set = StopSignals();
    int signal_number = 0;
    // A nonzero result is an error and not a signal, so the wait is repeated.
    while (sigwait(&set, &signal_number) != 0) {
    }
    stop.Set(signal_number == SIGINT ? "interrupt" : "terminated");
  }).detach();
}

}  // namespace nvx::hamon
