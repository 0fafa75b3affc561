// The clock and the random source on the real kernel.
#include <sys/random.h>

#include <cerrno>
#include <thread>

#include "base/system.h"

namespace nvx {
namespace {

class WallClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::now();
  }
  void Sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

class GetRandom : public RandomSource {
 public:
  std::string Bytes(size_t n) override {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::getrandom(out.data() + done, n - done, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        // getrandom only fails on bad arguments; nothing sensible to return.
        std::abort();
      }
      done += static_cast<size_t>(got);
    }
    return out;
  }
};

}  // namespace

Clock& RealClock() {
  static WallClock clock;
  return clock;
}

RandomSource& KernelRandom() {
  static GetRandom random;
  return random;
}

}  // namespace nvx
