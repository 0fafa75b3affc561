// Copies of one directory, one at a time. A change seen while a copy runs
// asks for one more run after it, however many changes come: every change
// is copied, and two copies of the same tree never race (the second one's
// --delete would remove the first one's temporary files on the peer).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace nvx::hamon {

class SerialCopies {
 public:
  // Runs `copy` through a task of `start_task`, or, when a copy is under
  // way, once more after it.
  void Request(const std::function<void(std::function<void()>)>& start_task,
               std::function<void()> copy);

 private:
  struct State {
    std::mutex mu;
    bool running = false;
    bool again = false;
    std::function<void()> copy;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace nvx::hamon
