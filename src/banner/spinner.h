// A one-line spinner: a frame in green followed by a text, redrawn in
// place at a fixed interval by a thread of its own until stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nvx::banner {

class Spinner {
 public:
  // Writes go to `out` under `mu`, which the owner also holds for its own
  // writes to the same stream.
  Spinner(std::ostream& out, std::mutex& mu, std::vector<std::string> frames,
          std::chrono::milliseconds interval, std::string suffix);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Draws the first frame at once, then keeps turning.
  void Start();
  // Stops turning and erases the line. Safe to call more than once.
  void Stop();

 private:
  void Draw(size_t frame);  // requires mu_ held
  void Loop();

  std::ostream& out_;
  std::mutex& mu_;
  const std::vector<std::string> frames_;
  const std::chrono::milliseconds interval_;
  const std::string suffix_;
  std::mutex state_mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nvx::banner
