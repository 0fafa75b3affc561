/*
 * Checks the parsing of single state-log lines and the search for a quick MASTER, BACKUP, MASTER
 * run in whole logs. The fixture pins the time zone and the clock, so ages in seconds turn into
 * fixed local stamps: Line() formats them, and Check() writes them to a temporary file and has it
 * read with a window of 24 hours. The zone must be in force before any stamp is formatted or
 * parsed.
 */
#include "dbsync/vip_history.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "base/system.h"
#include "fixtures/fake_clock.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// The node's local time zone is two hours east of UTC throughout; the
// fake clock's now, 2024-05-02T09:00:00Z, reads 11:00:00 there.
class VipHistoryTest : public ::testing::Test {
 protected:
  // POSIX counts the offset westward, so "UTC-2" lies two hours east. tzset makes the C library
  // take up the TZ that tz_ has just set.
  VipHistoryTest() : tz_("TZ", "UTC-2") { ::tzset(); }
  ~VipHistoryTest() override { ::tzset(); }

  // A state-log line `ago` before now, in local time.
  static std::string Line(seconds ago, const std::string& state,
                          const std::string& vip = "198.51.100.100") {
    // A static method cannot use clock_, so it makes a fresh FakeClock; the ages are right only
    // while both start at the same now.
    std::time_t t = Clock::to_time_t(testing::FakeClock().Now() - ago);
    struct tm tm;
    ::localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(stamp) + ", " + vip + ", " + state + "\n";
  }

  Result<bool> Check(const std::string& log) {
    std::string path = dir_.Write("keepalived_status.log", log);
    return hasVipInstabilityInFile(path, std::chrono::hours(24));
  }

  testing::ScopedEnv tz_;
  testing::FakeClock clock_;
  // Declared after clock_ because it holds its address: members are destroyed in reverse order, so
  // the pointer never outlives the clock.
  ScopedSystem system_{{nullptr, nullptr, &clock_, nullptr}};
  testing::TempDir dir_;
};

TEST_F(VipHistoryTest, LineReadsLocalTimeAndState) {
  std::optional<kaEvent> e = parseKaLine("  2024-05-02 11:00:00, 198.51.100.100,  MASTER \r\n");
  ASSERT_TRUE(e);
  // 11:00:00 local less two hours is 09:00:00Z, the fake now; a parser reading UTC would be two
  // hours off.
  EXPECT_EQ(e->ts, clock_.Now());
  EXPECT_EQ(e->state, "MASTER");
  // Anything after the second comma is the state.
  e = parseKaLine("2024-05-02 10:59:59, fd00::100, BACKUP, extra");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ts, clock_.Now() - seconds(1));
  EXPECT_EQ(e->state, "BACKUP, extra");

  // In turn: one comma only, no comma, three parts without a time, a "T" where the format wants a
  // blank, and text left over after the seconds.
  for (const char* bad : {"2024-05-02 11:00:00, MASTER", "", "garbage, 198.51.100.100, MASTER",
                          "2024-05-02T11:00:00, vip, MASTER", "2024-05-02 11:00:00 x, vip, MASTER"}) {
    EXPECT_FALSE(parseKaLine(bad)) << bad;
  }
}

// Ages count back from now, so a run lasts first age minus last: 100 - 41 = 59 s is a flap, 100 -
// 40 = 60 s is not. The window ends at 86400 s. The VIP column is not compared, so another VIP's
// BACKUP makes MASTER, BACKUP, BACKUP, MASTER, which holds no matching triple.
TEST_F(VipHistoryTest, FlapWithinAMinuteOfTheLastDay) {
  struct Case {
    std::string name;
    std::string log;
    bool flap;
  } cases[] = {
      {"59 s first to third",
       Line(seconds(100), "MASTER") + Line(seconds(70), "BACKUP") + Line(seconds(41), "MASTER"), true},
      {"60 s first to third",
       Line(seconds(100), "MASTER") + Line(seconds(70), "BACKUP") + Line(seconds(40), "MASTER"), false},
      {"older than a day",
       Line(seconds(86500), "MASTER") + Line(seconds(86490), "BACKUP") + Line(seconds(86480), "MASTER"),
       false},
      // The first event fell out of the window: the rest is no run of three.
      {"straddling the window",
       Line(seconds(86410), "MASTER") + Line(seconds(86390), "BACKUP") + Line(seconds(86380), "MASTER"),
       false},
      {"FAULT between",
       Line(seconds(50), "MASTER") + Line(seconds(40), "FAULT") + Line(seconds(30), "BACKUP") +
           Line(seconds(20), "MASTER"),
       false},
      {"other VIP between",
       Line(seconds(50), "MASTER") + Line(seconds(40), "BACKUP", "fd00::100") +
           Line(seconds(30), "BACKUP") + Line(seconds(20), "MASTER"),
       false},
      {"unparsable line between is dropped",
       Line(seconds(50), "MASTER") + "not a state line\n" + Line(seconds(30), "BACKUP") +
           "2024-05-02 nonsense, x, FAULT\n" + Line(seconds(20), "MASTER"),
       true},
      {"states compared as they stand",
       Line(seconds(50), "master") + Line(seconds(30), "BACKUP") + Line(seconds(20), "MASTER"), false},
      {"a later run counts",
       Line(seconds(3000), "MASTER") + Line(seconds(2000), "BACKUP") + Line(seconds(50), "MASTER") +
           Line(seconds(30), "BACKUP") + Line(seconds(10), "MASTER"),
       true},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    Result<bool> flap = Check(c.log);
    ASSERT_TRUE(flap) << c.name << ": " << flap.error().message();
    EXPECT_EQ(*flap, c.flap) << c.name << "\n" << c.log;
  }
}

TEST_F(VipHistoryTest, OverlongLineEndsTheReadingButEarlierEventsCount) {
  std::string flap = Line(seconds(50), "MASTER") + Line(seconds(40), "BACKUP") + Line(seconds(30), "MASTER");
  // One byte over the limit, not counting the newline, which is cut off before the length is
  // compared.
  std::string overlong = std::string(64 * 1024 + 1, 'x') + "\n";
  Result<bool> r = Check(flap + overlong);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // What comes after it is never read.
  r = Check(Line(seconds(50), "MASTER") + overlong + Line(seconds(40), "BACKUP") + Line(seconds(30), "MASTER"));
  ASSERT_TRUE(r);
  // Only the first MASTER was kept, although BACKUP and MASTER follow within 20 s.
  EXPECT_FALSE(*r);
  // A line of exactly 64 KiB is still read over.
  r = Check(Line(seconds(50), "MASTER") + std::string(64 * 1024, 'x') + "\n" + Line(seconds(40), "BACKUP") +
            Line(seconds(30), "MASTER"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST_F(VipHistoryTest, MissingFileIsAnError) {
  // A false Result means failure here; a readable log without a flap gives a true Result that
  // holds false.
  EXPECT_FALSE(hasVipInstabilityInFile(dir_.Join("absent.log"), std::chrono::hours(24)));
}

}  // namespace
}  // namespace nvx
