/*
 * Holds the clock at one instant and formats it under several time zones, so the expected text
 * depends on neither the machine's clock nor its zone.
 */
#include "utils/timestamp.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "base/system.h"

namespace nvx {
namespace {

class FixedClock : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : now_(t) {}
  std::chrono::system_clock::time_point Now() override { return now_; }
  std::chrono::steady_clock::time_point Steady() override { return {}; }
  void Sleep(std::chrono::nanoseconds) override {}

 private:
  std::chrono::system_clock::time_point now_;
};

// Sets TZ for the test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = ::getenv("TZ");
    // Keeps an unset TZ apart from an empty one, so the destructor knows whether to set or unset
    // it. The old value is copied because setenv may invalidate getenv's pointer.
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_;
  std::string old_;
};

TEST(NowRFC3339Test, CompactStampWithZone) {
  // 2 May 2024, 09:03:07 UTC.
  FixedClock clock(std::chrono::system_clock::from_time_t(1714640587));
  ScopedSystem scope(System{nullptr, nullptr, &clock, nullptr});
  // POSIX TZ offsets count westward, so "XST-8" lies east of UTC: 09:03:07 plus 8 hours is
  // 17:03:07.
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {
      {"UTC0", "2024-05-02T090307Z"},
      {"XST-8", "2024-05-02T170307-0800"},      // +08:00
      {"XST8", "2024-05-02T010307-0800"},       // -08:00
      {"XST-5:30", "2024-05-02T143307-0530"},   // +05:30
      {"XST9:45", "2024-05-01T231807-0945"},    // -09:45, the day before
  };
  for (const Case& c : cases) {
    // Restored at the end of each pass, before the next case sets its own zone.
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(NowRFC3339(), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace nvx
