#include "hamon/serial_copies.h"

namespace nvx::hamon {

void SerialCopies::Request(const std::function<void(std::function<void()>)>& start_task,
                           std::function<void()> copy) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->copy = std::move(copy);
    if (state_->running) {
      state_->again = true;
      return;
    }
    state_->running = true;
  }
  start_task([state = state_] {
    for (;;) {
      std::function<void()> run;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        run = state->copy;
      }
      run();
      std::lock_guard<std::mutex> lock(state->mu);
      if (!state->again) {
        state->running = false;
        return;
      }
      state->again = false;
    }
  });
}

}  // namespace nvx::hamon
