// Copies of one directory (and the commands run around them), one at a
// time. A change seen while a copy runs asks for one more run after it,
// however many changes come: every change is copied, and two copies of the
// same tree never race (the second one's --delete would remove the first
// one's temporary files on the peer).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace nvx::hamon {

class SerialCopies {
 public:
  // Runs `action` through a task of `start_task`, or, when one is under
  // way, after it. Of the actions asked for meanwhile the latest of each
  // `kind` is kept, and they run in the order their kinds were first
  // asked for: a copy waiting is not dropped for a reload asked after it.
  void Request(const std::function<void(std::function<void()>)>& start_task,
               std::function<void()> action, int kind = 0);

 private:
  struct State {
    std::mutex mu;
    bool running = false;
    std::vector<std::pair<int, std::function<void()>>> waiting;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace nvx::hamon
