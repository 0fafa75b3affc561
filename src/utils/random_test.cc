/*
 * Checks the random helpers in two ways. A scripted byte source installed through ScopedSystem
 * makes results exact; without it, the tests check lengths, characters, ranges and that two
 * passwords differ.
 */
#include "utils/random.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "base/system.h"

namespace nvx {
namespace {

// Hands out the bytes it was given, in order.
class ScriptedRandom : public RandomSource {
 public:
  std::string Bytes(size_t n) override {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      // An exhausted queue gives zero bytes, so the caller still gets the n bytes it asked for.
      out += queued.empty() ? '\0' : queued.front();
      if (!queued.empty()) queued.pop_front();
    }
    return out;
  }
  void QueueUint64(uint64_t v) {
    char b[8];
    // Native byte order, matching the memcpy in RandomPositiveIntn, so the draw equals v on any
    // host.
    std::memcpy(b, &v, 8);
    queued.insert(queued.end(), b, b + 8);
  }
  std::deque<char> queued;
};

TEST(RandomStringTest, EveryByteValuePicksTheAlphabetEvenly) {
  ScriptedRandom random;
  ScopedSystem scope(System{nullptr, nullptr, nullptr, &random});
  for (int b = 0; b < 256; ++b) random.queued.push_back(static_cast<char>(b));
  std::string text = RandomString(256);
  ASSERT_EQ(text.size(), 256u);
  std::map<char, int> counts;
  for (char c : text) ++counts[c];
  ASSERT_EQ(counts.size(), 64u);
  for (const auto& [c, n] : counts) {
    EXPECT_NE(kRandomAlphabet.find(c), std::string_view::npos) << c;
    EXPECT_EQ(n, 4) << c;
  }
  EXPECT_EQ(text.substr(0, 3), "abc");
  // Byte 63 picks the last character, 9; byte 64 has its low six bits zero and starts again at a.
  EXPECT_EQ(text.substr(63, 2), "9a");
}

TEST(RandomStringTest, LengthsAndRealSource) {
  EXPECT_EQ(RandomString(0), "");
  EXPECT_EQ(RandomString(-1), "");
  std::string password = RandomString(16);
  ASSERT_EQ(password.size(), 16u);
  for (char c : password) EXPECT_NE(kRandomAlphabet.find(c), std::string_view::npos);
  EXPECT_NE(RandomString(16), password);
  EXPECT_EQ(RandomString(255).size(), 255u);
}

TEST(RandomPositiveIntnTest, StaysWithinOneToNMinusOne) {
  ScriptedRandom random;
  ScopedSystem scope(System{nullptr, nullptr, nullptr, &random});
  random.QueueUint64(0);
  EXPECT_EQ(RandomPositiveIntn(256), 1);
  random.QueueUint64(254);
  EXPECT_EQ(RandomPositiveIntn(256), 255);
  // The range is 255: draw 254 gave 1 + 254 = 255, and draw 255 wraps round to 1.
  random.QueueUint64(255);
  EXPECT_EQ(RandomPositiveIntn(256), 1);
  // A draw from the incomplete last block is thrown away.
  random.QueueUint64(UINT64_MAX);
  // UINT64_MAX is a multiple of 255, so the limit equals it and that draw alone is rejected; 7
  // then gives 8.
  random.QueueUint64(7);
  EXPECT_EQ(RandomPositiveIntn(256), 8);
  EXPECT_TRUE(random.queued.empty());

  EXPECT_EQ(RandomPositiveIntn(2), 1);
  EXPECT_EQ(RandomPositiveIntn(1), 0);
  EXPECT_EQ(RandomPositiveIntn(0), 0);
}

TEST(RandomPositiveIntnTest, RealSourceNeverGivesTheEnds) {
  std::map<int, int> seen;
  for (int i = 0; i < 20000; ++i) {
    int v = RandomPositiveIntn(256);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 255);
    ++seen[v];
  }
  // 20000 draws average about 78 per value, so a missing value means a gap, not chance.
  EXPECT_EQ(seen.size(), 255u);
}

}  // namespace
}  // namespace nvx
